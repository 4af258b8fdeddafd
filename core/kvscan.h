#pragma once
// Wideband keying scan: ranks frequencies whose power jumps from chip to chip
// the way an on/off-keyed carrier does. Never decodes.
//
// Geometry for a chip of c s at R Hz: windows of n = round(c R) samples,
// zero-padded to 2n (bins of R / 2n Hz), a quarter chip apart (window i
// starts at round(i c R / 4)), so windows i and i + 4 are one chip apart.
#include <cstdint>

// One scan result.
struct kv_hit {
    double freq;  // Hz: audio frequency (real input) or offset from the centre (I/Q)
    double z;     // robust z-score of the bin's jump statistic
};

// Scans count samples of x (and q for I/Q; null for a real signal) at rate
// Hz over f_lo .. f_hi Hz. A bin is a hit at z >= z_min when it is a local
// maximum (left neighbour not greater, right strictly smaller); hits are
// ranked by z and kept sep_hz apart, at most max_hits. var_ratio > 0 also
// requires that keying depth (variance / squared mean of the power). jumps:
// the sliding window in chip-to-chip jumps (at least 16). nbins_out (may be
// null) receives the number of bins scanned. verbose prints one diagnostic
// line on standard error. Returns the number of hits, or -1 for a chip of
// 7 samples or less, fewer than 32 windows, fewer than 5 bins, or no memory.
int kv_scan_w(const double* x, const double* q, int64_t count, int rate, int max_hits, kv_hit* hits,
              double chip_s, double f_lo, double f_hi, double z_min, double sep_hz,
              double var_ratio, int64_t* nbins_out, int jumps, int verbose);
// kv_scan_w with no variance test and the 238 jumps of a 239-chip frame.
int kv_scan(const double* x, const double* q, int64_t count, int rate, int max_hits, kv_hit* hits,
            double chip_s, double f_lo, double f_hi, double z_min, double sep_hz,
            int64_t* nbins_out, int verbose);

// What a scan looks for (kv_scan_options_default: Op05 chip, z 6, 30 Hz apart,
// no variance test, the 238 jumps of a frame, quiet, one thread). The band
// f_lo .. f_hi is the caller's to set.
struct kv_scan_options {
    double chip_s;     // chip length, s                                [0.128]
    double f_lo;       // lowest frequency scanned, Hz                  [0]
    double f_hi;       // highest frequency scanned, Hz                 [0]
    double z_min;      // hit threshold, robust sigmas                  [6]
    double sep_hz;     // least spacing between hits, Hz                [30]
    double var_ratio;  // keying depth required; <= 0 = no test         [0]
    int32_t jumps;     // sliding window in chip-to-chip jumps (>= 16)  [238]
    int32_t verbose;   // one diagnostic line on standard error         [0]
    int32_t threads;   // worker threads; 0 = one per core, 1 = calling thread [1]
};

void kv_scan_options_default(kv_scan_options* options);

// kv_scan_w with its settings in a record, on options->threads threads.
// Windows and bins are shared out in chunks, each computed whole by one
// thread with one FFT plan for all, so hits, z values and the diagnostic line
// do not depend on the thread count. Memory beyond the power map, per thread:
// the FFT buffers, 64 n bytes (0.8 MB at 100 kHz and Op05), and 6 bytes per
// window.
int kv_scan_run(const double* x, const double* q, int64_t count, int rate,
                const kv_scan_options* options, kv_hit* hits, int max_hits, int64_t* nbins_out);
