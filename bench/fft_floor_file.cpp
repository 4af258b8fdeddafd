// The FFT floor (fft_floor.h) of a WAV recording as a whole program, so that
// a decoder's whole run (reading the file included) can be timed against it:
// reads FILE as classicd does (the tree's WAV reader) and makes the floor's
// transforms once, or RUNS times; prints the fastest pass in seconds.
//
// Usage: fft_floor_file FILE.wav [runs (1)]
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/wavread.h"
#include "fft_floor.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE.wav [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    wav_audio a{};
    if (runs < 1 || wav_read(argv[1], &a) != 0)
        return 1;
    const double s = fft_floor_seconds(a.samples, a.count, a.rate, runs);
    wav_free(&a);
    if (!std::isfinite(s))
        return 1;
    std::printf("floor %.3f s\n", s);
    return 0;
}
