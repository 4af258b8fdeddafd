#pragma once
// Resampling of a whole block by FFT: forward transform of the n input
// samples, the low bins copied into a spectrum of m = llround(rate_out x n /
// rate_in) bins, inverse transform. A brick-wall low-pass at the lower Nyquist.
#include <cstdint>

// result receives a new array of *count doubles, owned by the caller and
// released with std::free. Equal rates give an exact copy. Returns 0, or -1
// (nothing allocated, *result null) when n <= 1, m <= 1 or memory runs out.
int resample_to_rate(const double* samples, int64_t n, int rate_in, int rate_out, double** result,
                     int64_t* count);
