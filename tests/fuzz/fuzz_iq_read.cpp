// libFuzzer target: the I/Q reader on arbitrary bytes held in memory.
#include "core/iqread.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    iq_audio a;
    const int32_t status = fuzz_read(data, size, iq_read_stream, &a);
    if (status == 1)
        return 0;
    if (status != 0) {
        fuzz_check(status == -1 && !a.i && !a.q && a.count == 0 && a.rate == 0 && a.bits == 0);
        return 0;
    }
    fuzz_check(a.i && a.q && a.count >= 1);
    fuzz_check(a.bits == 8 || a.bits == 16 || a.bits == 24 || a.bits == 32);
    fuzz_check(static_cast<uint64_t>(a.count) * 2 * (a.bits / 8) <= size);
    // Integer samples lie in -1..+1; 32-bit ones may be floats of any value.
    for (int64_t k = 0; k < a.count; ++k) {
        volatile double touch = a.i[k] + a.q[k];  // every sample is read
        (void)touch;
        if (a.bits < 32)
            fuzz_check(a.i[k] >= -1.0 && a.i[k] < 1.0 && a.q[k] >= -1.0 && a.q[k] < 1.0);
    }
    iq_free(&a);
    fuzz_check(!a.i && !a.q && a.count == 0);
    return 0;
}
