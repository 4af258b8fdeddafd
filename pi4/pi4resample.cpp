/*
 * Resamples a block by moving its low-frequency bins into a spectrum of another length.
 * resample_to_rate either copies the input or runs the forward and inverse passes through
 * transform; the outputs are set only on success, after null and 0 were stored at the start.
 */
#include "pi4/pi4resample.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/kvbb.h"

namespace {

// In-place complex transform of length n; false when FFTW refuses the plan.
bool transform(fftw_complex* a, int64_t n, int sign)
{
    // The array already holds its data when the plan is made, so the planning mode must be one
    // that leaves it untouched, such as FFTW_ESTIMATE.
    kv_plan p = kv_plan_dft_1d(static_cast<int>(n), a, a, sign);
    if (!p)
        return false;
    fftw_execute(p.get());
    return true;
}

}  // namespace

int resample_to_rate(const double* samples, int64_t n, int rate_in, int rate_out, double** result,
                     int64_t* count)
{
    *result = nullptr;
    *count = 0;
    if (n < 0 || (n > 0 && !samples))
        return -1;
    // Comes before the length test, so blocks of 0 or 1 samples are copied too.
    if (rate_in == rate_out) {
        double* out =
            static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(n > 0 ? n : 1)));
        if (!out)
            return -1;
        if (n > 0)
            std::memcpy(out, samples, sizeof(double) * static_cast<size_t>(n));
        *result = out;
        *count = n;
        return 0;
    }
    if (rate_in <= 0 || rate_out <= 0)
        return -1;
    // Example: 48000 samples from 48000 to 12000 Hz give m = 12000.
    const int64_t m =
        std::llround(static_cast<double>(rate_out) * static_cast<double>(n) / rate_in);
    // FFTW takes int lengths.
    if (n <= 1 || m <= 1 || n > INT32_MAX || m > INT32_MAX)
        return -1;

    kv_fftw_buf<fftw_complex> a = kv_fftw_alloc<fftw_complex>(n);
    kv_fftw_buf<fftw_complex> b = kv_fftw_alloc<fftw_complex>(m, true);
    double* out = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(m)));
    // Frees out on the early returns below; release() hands it to the caller.
    std::unique_ptr<double, decltype(&std::free)> hold(out, &std::free);
    if (!a || !b || !out)
        return -1;
    for (int64_t i = 0; i < n; ++i) {
        a[i][0] = samples[i];
        a[i][1] = 0.0;
    }
    if (!transform(a.get(), n, FFTW_FORWARD))
        return -1;

    // Bins 0..h keep their index; h - 1 negative-frequency bins go to the top.
    const int64_t h = std::min(n, m) / 2;
    for (int64_t k = 0; k <= h; ++k) {
        b[k][0] = a[k][0];
        b[k][1] = a[k][1];
    }
    for (int64_t k = 1; k < h; ++k) {
        b[m - k][0] = a[n - k][0];
        b[m - k][1] = a[n - k][1];
    }
    a.reset();
    if (!transform(b.get(), m, FFTW_BACKWARD))
        return -1;
    // FFTW does not normalise: a constant 1 becomes n in bin 0, hence the division by n and not m.
    const double scale = 1.0 / static_cast<double>(n);
    for (int64_t i = 0; i < m; ++i)
        out[i] = b[i][0] * scale;

    *result = hold.release();
    *count = m;
    return 0;
}
