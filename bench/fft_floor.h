#pragma once
// The FFT floor of one narrow-band decode: the transforms every decode of a
// recording has to make, with FFTW as the decoder makes them (FFTW_ESTIMATE
// plans made and destroyed each time, under the planner lock):
//   - the whole-window forward FFT of the real recording (7-smooth length);
//   - the inverse FFT of the cut baseband bins;
//   - the chip spectrogram: one zero-padded FFT per position, a sixteenth of a
//     chip apart, and the squared magnitudes of the kept bins.
// No noise floor, no search: whatever a decode costs beyond this is the
// decoder's own. The decode's speed goals are ratios to this time.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kvbb.h"

// Baseband width and chip of the decode (Op05 at 1500 +- 200 Hz: 500 Hz).
struct fft_floor_shape {
    int32_t rate_out = 500;
    double chip_s = 0.128;
    double tol_hz = 200.0;
};

// One pass of the floor over count samples at rate Hz; returns a checksum
// (so that nothing is optimised away), NaN when a plan or buffer failed.
inline double fft_floor_run(const double* x, int64_t count, int32_t rate,
                            const fft_floor_shape& shape = {})
{
    int64_t n = 0, m = 0;
    if (choose_sizes(count, rate, shape.rate_out, &n, &m) != 0)
        return NAN;
    double check = 0.0;
    // Whole-window forward transform.
    kv_fftw_buf<fftw_complex> bins = kv_fftw_alloc<fftw_complex>(n / 2 + 1);
    {
        kv_fftw_buf<double> in = kv_fftw_alloc<double>(n);
        if (!in || !bins)
            return NAN;
        std::copy(x, x + count, in.get());
        std::fill(in.get() + count, in.get() + n, 0.0);
        kv_plan plan = kv_plan_dft_r2c_1d(static_cast<int>(n), in.get(), bins.get());
        if (!plan)
            return NAN;
        fftw_execute(plan.get());
    }
    // Baseband: the bins around the carrier, one inverse transform.
    kv_fftw_buf<fftw_complex> bb = kv_fftw_alloc<fftw_complex>(m, true);
    if (!bb)
        return NAN;
    {
        const int64_t k0 = static_cast<int64_t>(std::llround(1500.0 * n / rate));
        const double scale = 1.0 / static_cast<double>(n);
        for (int64_t d = -(m / 2); d <= m - m / 2 - 1; ++d) {
            const int64_t j = k0 + d, idx = d < 0 ? d + m : d;
            if (j < 0 || j > n / 2)
                continue;
            bb[idx][0] = bins[j][0] * scale;
            bb[idx][1] = bins[j][1] * scale;
        }
        kv_plan plan = kv_plan_dft_1d(static_cast<int>(m), bb.get(), bb.get(), FFTW_BACKWARD);
        if (!plan)
            return NAN;
        fftw_execute(plan.get());
    }
    bins.reset();
    // Chip spectrogram.
    const int64_t count_out = std::min(m, count * shape.rate_out / rate);
    const int spc = static_cast<int>(std::lround(shape.chip_s * shape.rate_out));
    const int step = spc % 16 == 0 ? spc / 16 : 1;
    const int nfft = spc * (spc <= 512 ? 4 : 2);
    const double df = static_cast<double>(shape.rate_out) / nfft;
    int half = static_cast<int>(std::ceil((2.0 / shape.chip_s + shape.tol_hz) / df)) +
               (spc <= 512 ? 32 : 16);
    half = std::min(half, (nfft - 1) / 2);
    const int nbins = 2 * half + 1;
    const int64_t npos = count_out < spc ? 0 : (count_out - spc) / step + 1;
    std::vector<float> power(static_cast<size_t>(npos) * nbins);
    kv_fftw_buf<fftw_complex> in = kv_fftw_alloc<fftw_complex>(nfft, true);
    kv_fftw_buf<fftw_complex> out = kv_fftw_alloc<fftw_complex>(nfft);
    if (!in || !out)
        return NAN;
    {
        kv_plan plan = kv_plan_dft_1d(nfft, in.get(), out.get(), FFTW_FORWARD);
        if (!plan)
            return NAN;
        for (int64_t p = 0; p < npos; ++p) {
            std::memcpy(in.get(), bb.get() + p * step, sizeof(fftw_complex) * spc);
            fftw_execute(plan.get());
            float* row = power.data() + p * nbins;
            for (int j = -half; j <= half; ++j) {
                const fftw_complex& c = out[j < 0 ? j + nfft : j];
                row[j + half] = static_cast<float>(c[0] * c[0] + c[1] * c[1]);
            }
        }
    }
    for (size_t i = 0; i < power.size(); i += 4099)
        check += power[i];
    return check;
}

// Seconds of the fastest of `runs` passes of the floor.
inline double fft_floor_seconds(const double* x, int64_t count, int32_t rate, int runs = 3)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        volatile double sink = fft_floor_run(x, count, rate);
        (void)sink;
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}
