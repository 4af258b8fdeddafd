// libFuzzer target: the WAV reader on arbitrary bytes held in memory.
#include "core/wavread.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wav_audio a;
    const int32_t status = fuzz_read(data, size, wav_read_stream, &a);
    if (status == 1)
        return 0;
    if (status != 0) {
        fuzz_check(status == -1 && !a.samples && a.count == 0 && a.rate == 0 && a.channels == 0 &&
                   a.bits == 0);
        return 0;
    }
    // Whole frames of the input only; every sample a mean of values in -1..+1.
    fuzz_check(a.samples && a.count >= 1 && a.channels >= 1);
    fuzz_check(a.bits == 8 || a.bits == 16 || a.bits == 24 || a.bits == 32);
    fuzz_check(static_cast<uint64_t>(a.count) * static_cast<uint64_t>(a.channels) * (a.bits / 8) <=
               size);
    for (int64_t k = 0; k < a.count; ++k)
        fuzz_check(a.samples[k] >= -1.0 && a.samples[k] < 1.0);
    wav_free(&a);
    fuzz_check(!a.samples && a.count == 0);
    return 0;
}
