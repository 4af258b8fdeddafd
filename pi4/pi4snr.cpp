#include "pi4/pi4snr.h"

#include <algorithm>
#include <cmath>

#include "pi4/pi4demod.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4sync.h"

namespace {
constexpr double NO_ESTIMATE = -99.0;
constexpr double NOISE_BW_HZ = 2500.0;
}  // namespace

double pi4_estimate_snr(const float* samples, int64_t n, double t, double f0)
{
    return pi4_estimate_snr_symbols(samples, n, t, f0, nullptr);
}

double pi4_estimate_snr_symbols(const float* samples, int64_t n, double t, double f0,
                                const uint8_t* symbols)
{
    // The start is checked before rounding: a NaN or huge t must not wrap.
    if (!samples || n < 0 || !(t * PI4_RATE < static_cast<double>(n)) || !std::isfinite(f0))
        return NO_ESTIMATE;
    const double start = std::round(t * PI4_RATE);
    if (start < 0)
        return NO_ESTIMATE;
    const int64_t s0 = static_cast<int64_t>(start);
    if (s0 + PI4_FRAME_SAMPLES > n)
        return NO_ESTIMATE;
    double S = 0.0, N = 0.0;
    for (int j = 0; j < PI4_SYMBOLS; ++j) {
        const float* x = samples + s0 + static_cast<int64_t>(j) * PI4_SYMBOL_SAMPLES;
        double p[4];
        pi4_tone_energies(x, f0, p);
        const int top = symbols
                            ? symbols[j] & 3
                            : static_cast<int>(std::max_element(p, p + 4) - p);  // first maximum
        S += p[top];
        N += (p[0] + p[1] + p[2] + p[3] - p[top]) / 3.0;
    }
    S /= PI4_SYMBOLS;
    N /= PI4_SYMBOLS;
    if (N >= S || N <= 0)
        return NO_ESTIMATE;
    // Tone power over the noise power in 2500 Hz: a tone of power P gives an
    // energy of P x 2000^2 / 2, white noise of variance v one of v x 2000,
    // and its one-sided density is 2 v / 12 000 per Hz.
    const double symbol2 = static_cast<double>(PI4_SYMBOL_SAMPLES) * PI4_SYMBOL_SAMPLES;
    const double ratio =
        (2.0 * (S - N) / symbol2) /
        ((2.0 * N / (static_cast<double>(PI4_SYMBOL_SAMPLES) * PI4_RATE)) * NOISE_BW_HZ);
    if (!(ratio > 0))
        return NO_ESTIMATE;
    return 10.0 * std::log10(ratio);
}
