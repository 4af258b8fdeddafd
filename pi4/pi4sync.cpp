/*
 * Finds the start time, frequency and polarity of a frame by correlating symbol spectra with the
 * sync pattern. pi4_sync turns its limits into a grid of start positions and bins, runs
 * pi4_symbol_fft once per position and keeps one row of differences for it, then sums 146 rows per
 * start with the signs from pi4_sync_weights. The transform object reuses its buffers, so a
 * spectrum has to be used up before the next run.
 */
#include "pi4/pi4sync.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/kvbb.h"
#include "pi4/pi4enc.h"

pi4_symbol_fft::pi4_symbol_fft()
    : in_(kv_fftw_alloc<double>(PI4_SYNC_FFT, true)),
      out_(kv_fftw_alloc<fftw_complex>(PI4_SYNC_FFT / 2 + 1))
{
    // Without both buffers plan_ stays null; ok() must be checked before run(), which uses them
    // untested.
    if (in_ && out_)
        plan_ = kv_plan_dft_r2c_1d(PI4_SYNC_FFT, in_.get(), out_.get());
}

const fftw_complex* pi4_symbol_fft::run(const double* x)
{
    std::memcpy(in_.get(), x, sizeof(double) * PI4_SYMBOL_SAMPLES);
    std::memset(in_.get() + PI4_SYMBOL_SAMPLES, 0,
                sizeof(double) * (PI4_SYNC_FFT - PI4_SYMBOL_SAMPLES));
    fftw_execute(plan_.get());
    return out_.get();
}

const int8_t* pi4_sync_weights()
{
    static const std::array<int8_t, PI4_SYMBOLS> w = [] {
        std::array<int8_t, PI4_SYMBOLS> v{};
        for (int j = 0; j < PI4_SYMBOLS; ++j)
            v[j] = PI4_SYNCVEC[j] ? 1 : -1;
        return v;
    }();
    return w.data();
}

int pi4_sync(const double* samples, int64_t n, double* dt, double* f0, double* quality,
             int* polarity, double f_center, double f_range, double t_range, double t_step)
{
    if (!samples || n <= 0)
        return -1;
    // Limits are applied in double: a huge or NaN argument must not wrap in a cast.
    const double want_step = std::round(t_step * PI4_RATE);
    // A NaN step fails both comparisons and becomes 1.
    int step = want_step >= PI4_SYMBOL_SAMPLES ? PI4_SYMBOL_SAMPLES
               : want_step >= 1                ? static_cast<int>(want_step)
                                               : 1;
    // Symbols must fall on grid points: 600 samples are lowered to 500, giving q = 4 rows per
    // symbol. The loop ends at 1 at the latest.
    while (PI4_SYMBOL_SAMPLES % step != 0)
        --step;
    const int64_t q = PI4_SYMBOL_SAMPLES / step;
    if (std::isnan(t_range))
        return -1;
    // Starts beyond the data never fit a frame, and an interval of less than
    // -step samples tests none, so the span is clipped to that range.
    const double span =
        std::clamp(t_range * PI4_RATE, -static_cast<double>(step), static_cast<double>(n));
    const int64_t nstarts = std::llround(span) / step + 1;
    if (nstarts < 1)
        return -1;
    // With q = 4 and 25 starts, 4 x 145 + 25 = 605 rows cover the last symbol of the last start.
    const int64_t need = q * (PI4_SYMBOLS - 1) + nstarts;
    int64_t have = n >= PI4_SYMBOL_SAMPLES ? (n - PI4_SYMBOL_SAMPLES) / step + 1 : 0;
    have = std::min(have, need);
    // Row 145 q must exist for one frame to fit: 292000 samples at step 500 give 581 rows, just
    // enough.
    if (have <= q * (PI4_SYMBOLS - 1))
        return -1;

    const double want_lo = std::round((f_center - f_range) / PI4_BIN_HZ);
    const double want_hi = std::round((f_center + f_range) / PI4_BIN_HZ);
    if (std::isnan(want_lo) || std::isnan(want_hi))
        return -1;
    // The upper limit keeps tone 3 inside the spectrum: 3615 + 480 = 4095.
    const double lo = std::max(0.0, want_lo),
                 hi = std::min(static_cast<double>(PI4_MAX_BIN), want_hi);
    if (hi < lo)
        return -1;
    const int blo = static_cast<int>(lo), bhi = static_cast<int>(hi);
    const int nb = bhi - blo + 1;

    // Every spectrum is reduced once to its per-bin sync term
    // max(P1, P3) - max(P0, P2) for the tested tone-0 bins; the correlation
    // below only sums these, so all start times and bins share one FFT each.
    std::unique_ptr<double[]> diff(new (std::nothrow) double[static_cast<size_t>(have) * nb]);
    if (!diff)
        return -1;
    pi4_symbol_fft fft;
    if (!fft.ok())
        return -1;
    for (int64_t g = 0; g < have; ++g) {
        const fftw_complex* out = fft.run(samples + g * step);
        double* d = diff.get() + g * nb;
        for (int k = 0; k < nb; ++k) {
            const int b = blo + k;
            const double p0 = pi4_power(out[b]);
            const double p1 = pi4_power(out[b + PI4_TONE_BINS]);
            const double p2 = pi4_power(out[b + 2 * PI4_TONE_BINS]);
            const double p3 = pi4_power(out[b + 3 * PI4_TONE_BINS]);
            // Positive when tone 1 or 3 is strongest, negative when tone 0 or 2 is.
            d[k] = std::max(p1, p3) - std::max(p0, p2);
        }
    }

    const int8_t* w = pi4_sync_weights();
    std::vector<double> s(static_cast<size_t>(nb));
    double best = -1.0;
    int64_t best_t = 0;
    int best_b = 0, best_pol = 1;
    for (int64_t t = 0; t < nstarts && t + (PI4_SYMBOLS - 1) * q < have; ++t) {
        std::fill(s.begin(), s.end(), 0.0);
        for (int j = 0; j < PI4_SYMBOLS; ++j) {
            const double wj = w[j];
            // Symbol j of a frame starting at row t lies j * q rows later.
            const double* d = diff.get() + (t + j * q) * nb;
            for (int k = 0; k < nb; ++k)
                s[k] += wj * d[k];
        }
        for (int k = 0; k < nb; ++k) {
            // The absolute value lets an inverted pattern match as well; the sign of the sum then
            // gives the polarity.
            const double stat = 2.0 * std::fabs(s[k]);
            // A strict comparison keeps the earliest start and lowest bin on ties. Silence scores
            // 0 and still beats -1, while NaN sums never win and end in the failure return below.
            if (stat > best) {
                best = stat;
                best_t = t;
                best_b = blo + k;
                best_pol = s[k] >= 0 ? 1 : -1;
            }
        }
    }
    if (best < 0)
        return -1;
    *dt = static_cast<double>(best_t * step) / PI4_RATE;
    *f0 = best_b * PI4_BIN_HZ;
    *quality = best;
    *polarity = best_pol;
    return 0;
}
