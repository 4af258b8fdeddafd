// libFuzzer target: the settings record of one decode call (kvdec_settings,
// as a caller of the decoder libraries fills it, any bits) with a short block
// of noise, through each library's protocol table: a decode returns -1 with
// a reason or the spots it found, never more than asked for, each inside the
// block and its protocol among those asked for.
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_decoders.h"
#include "fuzz_input.h"

namespace {

const double rates[] = {12000.0, 11025.0, 48000.0, 8000.0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Byte 0: library, rate and block length (1-4 s); byte 1: spots asked
    // for and the known list; then the record, starting from the defaults.
    if (size < 2)
        return 0;
    const fuzz_library& lib = fuzz_libraries[data[0] & 3];
    const double rate = rates[(data[0] >> 2) & 3];
    const int count = static_cast<int>(rate * (1 + ((data[0] >> 4) & 3)));
    const int max_spots = data[1] & 15;
    kvdec_settings s;
    kvdec_settings_default(&s);
    std::memcpy(&s, data + 2, std::min(size - 2, sizeof s));
    // A width or offset far beyond the block's rate (a spread of 2.3 MHz on
    // 2 s at 48 kHz) makes the spectrogram take minutes: the decoders do not
    // bound them yet. Here they stay within the rate.
    for (double* v : {&s.freq, &s.tol, &s.spread_width, &s.pi4_freq, &s.pi4_tol})
        if (std::isfinite(*v) && std::fabs(*v) > rate)
            *v = std::fmod(*v, rate);

    std::vector<float> x(static_cast<size_t>(count));
    uint32_t r = 12345;
    for (float& v : x) {
        r = r * 1103515245u + 12345u;
        v = static_cast<float>((r >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    }
    kvdec_decoder* d = kvdec_create(lib.mask, lib.table());
    fuzz_check(d != nullptr);
    if (data[1] & 16)
        fuzz_check(kvdec_set_known(d, "DL1ABC G4JNT PA3FXB") >= 0);
    kvdec_spot spots[16];
    const int n = kvdec_decode(d, x.data(), count, rate, &s, spots, max_spots);
    fuzz_check(n >= -1 && n <= max_spots);
    fuzz_check((n == -1) == (kvdec_error(d)[0] != '\0'));
    const double seconds = count / rate;
    for (int k = 0; k < n; ++k) {
        fuzz_check((spots[k].protocol & s.protocols & lib.mask) == spots[k].protocol);
        fuzz_check(std::isfinite(spots[k].start) && spots[k].start > -seconds &&
                   spots[k].start < seconds);
        fuzz_check(std::memchr(spots[k].call, '\0', sizeof spots[k].call) != nullptr);
    }
    kvdec_destroy(d);
    return 0;
}
