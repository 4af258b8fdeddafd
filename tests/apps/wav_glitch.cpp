// Copies a recording into a 32-bit float WAV (RF64 when it outgrows RIFF)
// with bad samples placed at given times, as a float file with a glitch
// holds them: wav_glitch IN.wav OUT.wav SECONDS:KIND ..., KIND one of nan,
// inf, big (1e30) and hundred (100.0). For the long-run scripts and tests.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/sndread.h"
#include "core/wavwrite.h"

namespace {

bool kind_value(const char* kind, double* v)
{
    static const std::map<std::string, double> kinds = {
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"inf", std::numeric_limits<double>::infinity()},
        {"big", 1e30},
        {"hundred", 100.0},
    };
    const auto it = kinds.find(kind);
    if (it == kinds.end())
        return false;
    *v = it->second;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: wav_glitch IN.wav OUT.wav [SECONDS:KIND ...]\n");
        return 2;
    }
    audio_blocks in{};
    if (audio_blocks_open(argv[1], &in) != 0)
        return 1;
    std::map<int64_t, double> bad;  // sample index -> value
    for (int k = 3; k < argc; ++k) {
        const char* colon = std::strchr(argv[k], ':');
        double v = 0.0;
        char* end = nullptr;
        const double t = std::strtod(argv[k], &end);
        if (!colon || end != colon || !(t >= 0.0) || !kind_value(colon + 1, &v)) {
            std::fprintf(stderr, "wav_glitch: bad glitch '%s' (SECONDS:nan|inf|big|hundred)\n",
                         argv[k]);
            return 2;
        }
        bad[static_cast<int64_t>(std::llround(t * in.rate))] = v;
    }
    wav_format fmt;
    fmt.rate = in.rate;
    fmt.float32 = true;
    fmt.rf64 = !wav_fits_riff(fmt, static_cast<uint64_t>(in.count));
    wav_writer out;
    if (!wav_create(out, argv[2], fmt)) {
        std::fprintf(stderr, "wav_glitch: %s\n", out.error.c_str());
        return 1;
    }
    constexpr int64_t kBlock = 1 << 20;
    std::vector<double> x(kBlock);
    for (int64_t first = 0; first < in.count; first += kBlock) {
        const int64_t n = std::min(kBlock, in.count - first);
        if (audio_blocks_read(&in, first, n, x.data()) != 0) {
            std::fprintf(stderr, "wav_glitch: failed to read '%s'\n", argv[1]);
            return 1;
        }
        for (auto it = bad.lower_bound(first); it != bad.end() && it->first < first + n; ++it)
            x[static_cast<size_t>(it->first - first)] = it->second;
        if (!wav_append(out, x.data(), static_cast<size_t>(n))) {
            std::fprintf(stderr, "wav_glitch: %s\n", out.error.c_str());
            return 1;
        }
    }
    audio_blocks_close(&in);
    if (!wav_finish(out)) {
        std::fprintf(stderr, "wav_glitch: %s\n", out.error.c_str());
        return 1;
    }
    return 0;
}
