#pragma once
// Whole-recording spectra and narrow complex basebands cut from them.
//
// One FFT over the recording, a rectangular cut of the bins around a centre
// frequency, one small inverse FFT: that mixes down, low-pass filters and
// decimates in one step. One spectrum serves any number of extractions.
//
// The module also owns the FFTW planner lock of this binary: every FFTW plan
// in the system is made and destroyed between kv_fftw_lock() and
// kv_fftw_unlock(); fftw_execute runs outside it. kv_plan_* below do that.
//
// All functions return 0 on success and -1 on failure, print nothing, and
// leave their output record zeroed on failure.
#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/kvoom.h"

// Spectrum of a recording; owned by the caller, released by kv_spectrum_free.
// Bin k lies at k * rate_in / n Hz (I/Q: bins above n/2 are negative
// frequencies); the bin width rate_in / n equals rate_out / n_out.
struct kv_spectrum {
    fftw_complex* bins;  // unnormalised forward transform, nbins values (fftw_malloc)
    int64_t n;           // FFT length, >= the sample count (zero-padded), 7-smooth
    int64_t nbins;       // n/2 + 1 (real input) or n (I/Q)
    int32_t is_iq;       // 0 = real input, 1 = complex I/Q input
    int32_t rate_in;     // recording rate, Hz
    int32_t rate_out;    // baseband rate the sizes were chosen for, Hz
    int64_t n_out;       // inverse-FFT length: n * rate_out / rate_in exactly, 7-smooth
    int64_t count_out;   // meaningful baseband samples: floor(count * rate_out / rate_in)
};

// Complex baseband; owned by the caller, released by kv_baseband_free.
struct kv_fold;

struct kv_baseband {
    fftw_complex* iq;  // n_out samples (fftw_malloc); those past count are padding
    int64_t count;     // valid samples: min(n_out, count_out)
    double rate;       // Hz (= rate_out)
    double center;     // audio Hz at 0 Hz of the baseband: the centre bin's frequency
    // Repeated frames combined (core/kvfold.h): chip energies are the fold's
    // sums over its frames; null for the baseband as it stands. Not owned.
    const kv_fold* fold;
};

// FFT length *n_out_of_in >= count (at least one step) and baseband length
// *n_out_of_out, in the exact ratio rate_in : rate_out, both 7-smooth.
// Searches at most 100,000 multiples of the reduced ratio; fails for
// rate_out 0 (and for non-positive rate_in, negative rate_out or count).
int choose_sizes(int64_t count, int32_t rate_in, int32_t rate_out, int64_t* n_out_of_in,
                 int64_t* n_out_of_out);

// Spectrum of count real samples x (x may be null when count is 0).
int kv_spectrum_real(const double* x, int64_t count, int32_t rate_in, int32_t rate_out,
                     kv_spectrum* spectrum);
// Spectrum of count complex samples (i[k], q[k]).
int kv_spectrum_iq(const double* i, const double* q, int64_t count, int32_t rate_in,
                   int32_t rate_out, kv_spectrum* spectrum);
// Frees bins (if any) and zeroes the record; null is a no-op.
void kv_spectrum_free(kv_spectrum* spectrum);

// 0 when a spectrum of count samples (I/Q when is_iq) can be made now; -1
// when no sizes fit (FFTW's int lengths, 7-smooth lengths in the ratio of
// the rates); -2 when its arrays, FFTW's own work memory and extra_bytes
// more exceed the machine's memory or cannot be had at this moment. FFTW
// aborts the process when its own allocation fails, so the spectra are sized
// against this before FFTW sees them.
int kv_spectrum_fits(int64_t count, int32_t rate_in, int32_t rate_out, int32_t is_iq,
                     int64_t extra_bytes);

// Baseband at spectrum->rate_out around the bin nearest center_hz (halves
// away from zero). A real spectrum contributes only bins 0 .. n/2: nothing
// folds back from negative frequencies or from above Nyquist. An I/Q spectrum
// wraps around. A real tone of amplitude A at the centre gives magnitude A/2,
// an I/Q tone A. The spectrum is only read (safe from several threads).
int kv_baseband_extract(const kv_spectrum* spectrum, kv_baseband* baseband, double center_hz);
// Spectrum and extraction in one call; the temporary spectrum is freed.
int kv_baseband_real(const double* x, int64_t count, int32_t rate_in, int32_t rate_out,
                     kv_baseband* baseband, double center_hz);
int kv_baseband_iq(const double* i, const double* q, int64_t count, int32_t rate_in,
                   int32_t rate_out, kv_baseband* baseband, double center_hz);
// Frees iq (if any) and zeroes the record; null is a no-op.
void kv_baseband_free(kv_baseband* baseband);

// The planner lock. The first lock makes FFTW's planner thread-safe.
void kv_fftw_lock();
void kv_fftw_unlock();

// ---- RAII helpers for FFTW users -------------------------------------------

// Scoped planner lock.
struct kv_fftw_guard {
    kv_fftw_guard() { kv_fftw_lock(); }
    ~kv_fftw_guard() { kv_fftw_unlock(); }
    kv_fftw_guard(const kv_fftw_guard&) = delete;
    kv_fftw_guard& operator=(const kv_fftw_guard&) = delete;
};

// Buffer from fftw_malloc, released with fftw_free: kv_fftw_buf<double>,
// kv_fftw_buf<fftw_complex>. Null when the allocation failed.
struct kv_fftw_free_deleter {
    void operator()(void* p) const { fftw_free(p); }
};
template <class T>
using kv_fftw_buf = std::unique_ptr<T[], kv_fftw_free_deleter>;

// n values of T, uninitialised (zeroed with zero = true); null on failure or
// when n is not positive or too large for size_t.
template <class T>
kv_fftw_buf<T> kv_fftw_alloc(int64_t n, bool zero = false)
{
    static_assert(std::is_trivial_v<T>);
    if (n <= 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T))
        return nullptr;
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    void* p = fftw_malloc(bytes);
    if (!p)
        kv_note_oom();
    if (p && zero)
        std::memset(p, 0, bytes);
    return kv_fftw_buf<T>(static_cast<T*>(p));
}

// A plan destroyed under the planner lock.
struct kv_plan_deleter {
    void operator()(fftw_plan p) const;
};
using kv_plan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, kv_plan_deleter>;

// FFTW_ESTIMATE plans made under the planner lock; null when FFTW refuses.
// sign: FFTW_FORWARD (-1) or FFTW_BACKWARD (+1). In place when in == out.
kv_plan kv_plan_dft_1d(int n, fftw_complex* in, fftw_complex* out, int sign);
kv_plan kv_plan_dft_r2c_1d(int n, double* in, fftw_complex* out);
