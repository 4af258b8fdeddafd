#pragma once
// PI4 frame synchronisation at 12 000 Hz: symbol spectra (2000 samples padded
// to 8192 points, 1.46484375 Hz bins, tones 160 bins apart) on a grid of start
// times, correlated with the sync vector over all start times and tone-0 bins.
#include <fftw3.h>

#include <cstdint>

#include "core/kvbb.h"

inline constexpr int PI4_RATE = 12000;           // working sample rate, Hz
inline constexpr int PI4_SYMBOL_SAMPLES = 2000;  // 1/6 s
inline constexpr int64_t PI4_FRAME_SAMPLES = 146 * 2000;
inline constexpr int PI4_SYNC_FFT = 8192;
inline constexpr double PI4_BIN_HZ = 12000.0 / 8192.0;  // 1.46484375 Hz
inline constexpr int PI4_TONE_BINS = 160;               // 234.375 Hz
inline constexpr int PI4_MAX_BIN = 3615;                // tone 3 stays below bin 4096
inline constexpr double PI4_SPACING_HZ = 234.375;
inline constexpr double PI4_OFFSET_HZ = -117.1875;  // tone 0 relative to the nominal frequency

// Spectra of single symbols: 2000 samples zero-padded to 8192 points, one
// r2c plan (made under the planner lock) for every call of run().
class pi4_symbol_fft {
public:
    pi4_symbol_fft();
    bool ok() const { return plan_ != nullptr; }  // false: buffers or plan failed
    // The 4097 bins of the spectrum of x[0..1999]; valid until the next run.
    const fftw_complex* run(const double* x);

private:
    kv_fftw_buf<double> in_;
    kv_fftw_buf<fftw_complex> out_;
    kv_plan plan_;
};

inline double pi4_power(const fftw_complex& c) { return c[0] * c[0] + c[1] * c[1]; }

// Sync weights w_j = +1 / -1 for sync bit 1 / 0; built once, safe from any thread.
const int8_t* pi4_sync_weights();

// samples: n doubles at 12 000 Hz from the start of the search interval.
// Searches start times 0 .. t_range s in steps of t_step (adjusted to divide
// one symbol) and tone-0 frequencies f_center +- f_range Hz. Outputs the best
// start dt (s), tone-0 frequency f0 (Hz), its statistic and polarity (+1, or
// -1 for an inverted sync pattern). Returns 0, or -1 when nothing could be
// tested (audio shorter than a frame, no bin) or memory ran out.
int pi4_sync(const double* samples, int64_t n, double* dt, double* f0, double* quality,
             int* polarity, double f_center, double f_range, double t_range, double t_step);

// pi4_sync on `threads` worker threads (0 = one per core, 1 = the calling
// thread; the result does not depend on it), and in z (when not null) the
// statistic of the best position over the spread of the statistic among all
// positions tested (its standard deviation in noise, from the median of |s|);
// +infinity when fewer than 256 positions were tested; and in share (when not
// null) the statistic over the sum of the best position's |max(P1, P3) -
// max(P0, P2)|: near 1 for a strong frame, about 0.5 for noise, and low where
// a strong frame's symbols meet the sync pattern shifted.
int pi4_sync_z(const double* samples, int64_t n, double* dt, double* f0, double* quality,
               int* polarity, double* z, double* share, double f_center, double f_range,
               double t_range, double t_step, int threads);
