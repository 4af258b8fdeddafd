#include "pi4/pi4demod.h"

#include <cmath>
#include <numbers>

#include "pi4/pi4enc.h"
#include "pi4/pi4sync.h"

double pi4_tone_energy(const float* x, double freq)
{
    const double dphi = freq * 2.0 * std::numbers::pi / PI4_RATE;
    double phase = 0.0, re = 0.0, im = 0.0;
    for (int m = 0; m < PI4_SYMBOL_SAMPLES; ++m) {
        phase += dphi;
        re += x[m] * std::cos(phase);
        im -= x[m] * std::sin(phase);
    }
    return re * re + im * im;
}

int pi4_symbol_metrics(const float* samples, int64_t n, int polarity, float* metrics, double t,
                       double f0)
{
    // A start at or past the end (also NaN) cannot fit; checked before the
    // rounding so that a huge t does not wrap.
    if (!samples || n < 0 || !(t * PI4_RATE < static_cast<double>(n)))
        return -1;
    const double start = std::round(t * PI4_RATE);
    const int64_t s0 = start > 0 ? static_cast<int64_t>(start) : 0;
    if (s0 + PI4_FRAME_SAMPLES > n)
        return -1;
    for (int j = 0; j < PI4_SYMBOLS; ++j) {
        const int v = PI4_SYNCVEC[j];
        const int u0 = polarity >= 0 ? v : 1 - v;  // tone of coded bit 0; bit 1 is two higher
        const float* x = samples + s0 + static_cast<int64_t>(j) * PI4_SYMBOL_SAMPLES;
        const double e0 = pi4_tone_energy(x, u0 * PI4_SPACING_HZ + f0);
        const double e1 = pi4_tone_energy(x, (u0 + 2) * PI4_SPACING_HZ + f0);
        metrics[j] = static_cast<float>(15.0 * (e1 - e0));
    }
    return 0;
}
