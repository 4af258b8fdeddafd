#include "pi4/pi4demod.h"

#include <cmath>
#include <numbers>

#include "pi4/pi4enc.h"
#include "pi4/pi4sync.h"

// The phase is carried by a rotating phasor, from one sincos per tone: over
// a symbol's 2000 steps its rounding stays near 1e-13.
void pi4_tone_energies(const float* x, double f0, double* e)
{
    constexpr int TONES = 4;
    double wr[TONES], wi[TONES], zr[TONES], zi[TONES], ar[TONES] = {}, ai[TONES] = {};
    for (int k = 0; k < TONES; ++k) {
        const double dphi = (f0 + k * PI4_SPACING_HZ) * 2.0 * std::numbers::pi / PI4_RATE;
        wr[k] = std::cos(dphi);
        wi[k] = -std::sin(dphi);
        zr[k] = wr[k];
        zi[k] = wi[k];
    }
    for (int m = 0; m < PI4_SYMBOL_SAMPLES; ++m) {
        const double v = x[m];
        for (int k = 0; k < TONES; ++k) {
            ar[k] += v * zr[k];
            ai[k] += v * zi[k];
            const double r = zr[k] * wr[k] - zi[k] * wi[k];
            zi[k] = zr[k] * wi[k] + zi[k] * wr[k];
            zr[k] = r;
        }
    }
    for (int k = 0; k < TONES; ++k)
        e[k] = ar[k] * ar[k] + ai[k] * ai[k];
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
        double e[4];
        pi4_tone_energies(x, f0, e);  // four chains side by side cost about what one does
        metrics[j] = static_cast<float>(15.0 * (e[u0 + 2] - e[u0]));
    }
    return 0;
}
