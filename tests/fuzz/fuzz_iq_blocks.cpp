// libFuzzer target: the I/Q framing as the wideband decode reads it, block by
// block (iq_blocks_*), on arbitrary bytes as a file; every span within the
// samples that iq_read loads gives the same I and Q values.
#include <algorithm>
#include <vector>

#include "core/iqread.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_file file(data, size);
    if (!*file.path())
        return 0;
    iq_audio a{};
    const int32_t whole = iq_read(file.path(), &a);
    fuzz_check(whole == 0 || whole == -1);
    iq_blocks b{};
    const int32_t opened = iq_blocks_open(file.path(), &b);
    fuzz_check(opened == 0 || opened == -1);
    if (opened != 0) {
        fuzz_check(!b.file && b.count == 0);
        iq_free(&a);
        return 0;
    }
    // The rate as the header states it (a rate the decoders cannot serve is
    // theirs to refuse).
    fuzz_check(b.count >= 0);
    fuzz_check(b.bits == 8 || b.bits == 16 || b.bits == 24 || b.bits == 32);
    const int64_t step = 1 + data[0] % 89;
    std::vector<double> i(static_cast<size_t>(step)), q(i.size());
    const int64_t common = whole == 0 ? std::min(a.count, b.count) : 0;
    if (whole == 0)
        fuzz_check(a.rate == b.rate && a.bits == b.bits);
    for (int64_t first = 0; first < common && first < 4096; first += step) {
        const int64_t n = std::min(step, common - first);
        fuzz_check(iq_blocks_read(&b, first, n, i.data(), q.data()) == 0);
        for (int64_t k = 0; k < n; ++k)
            fuzz_check(fuzz_same(i[static_cast<size_t>(k)], a.i[first + k]) &&
                       fuzz_same(q[static_cast<size_t>(k)], a.q[first + k]));
    }
    fuzz_check(iq_blocks_read(&b, b.count, 1, i.data(), q.data()) == -1);
    iq_blocks_close(&b);
    iq_blocks_close(&b);
    iq_free(&a);
    return 0;
}
