#pragma once
// On/off-keyed frame search on a complex baseband (kvbb.h):
//   - the chip-rate spectrogram: one FFT per time position, one chip long,
//     zero-padded, positions a sixteenth of a chip apart where the chip allows;
//     power normalised by a robust per-bin noise floor (1.0 = noise);
//   - the candidate search: the frame's chip-pair pattern slid over that map,
//     local maxima kept by a robust z-score;
//   - chip energies measured on the baseband for a (start, frequency, drift)
//     hypothesis, soft pair values, the refinement grid and chip shifts;
//   - the SNR of a decoded frame, carrier-on, in dB referred to 2500 Hz.
//
// Frame layout seen by this module: chip 0, then `pairs` chip pairs
// (chips 2i+1, 2i+2); chip 0 belongs to no pair.
//
// Nothing here prints. Records that own memory are zeroed on entry and on failure.
#include <cstdint>

#include "core/kvbb.h"

constexpr int KV_MAX_PAIRS = 160;                   // KVL: 160 coded bits
constexpr int KV_MAX_CHIPS = 2 * KV_MAX_PAIRS + 1;  // 321

// Scoring functions a protocol may supply (null table: plain sums).
struct kv_spec;

struct kv_code_ops {
    // diffs: `pairs` rows of width floats, row i = pair i's contrast at each
    // column for one start; adds each column's score to out[0..width-1].
    // scratch1, scratch2: work arrays of width floats.
    void (*score_row)(const float* diffs, int width, float* out, float* scratch1, float* scratch2);
    // Score of one frame hypothesis from its `pairs` soft values.
    double (*frame_metric)(const float* soft);
    // Optional: the scores of the starts first .. first + count - 1 at the
    // columns col0 .. col0 + width - 1 of spec's map, added to map (count rows
    // of width), each equal to what score_row gives on that start's
    // difference rows; the protocol shares work between starts. 0, or -1 when
    // memory ran out. Null: score_row start by start.
    int (*score_starts)(const kv_spec* spec, int64_t first, int64_t count, int col0, int width,
                        float* map);
};

// Chip-rate spectrogram; owned by the decode pass, released by kv_spectrogram_free.
// Position x is the window starting at baseband sample x * step; chip k of a
// frame starting at position s is at position s + k * ppc. Column b of a row
// is the frequency (b - half) * df.
struct kv_spec {
    double chip;             // chip length, s
    double rate;             // baseband rate, Hz
    int32_t spc;             // samples per chip (exact), >= 4
    int32_t ppc;             // positions per chip: 16 or 32, or spc when it does not divide
    int32_t step;            // samples between positions: spc / ppc
    int32_t nfft;            // FFT length: 4 or 8 spc (spc <= 512), else 2 or 4 spc
    double df;               // bin width, Hz = rate / nfft
    int32_t nbins;           // 2 half + 1
    int32_t half;            // bins kept each side of 0 Hz
    int64_t npos;            // time positions
    float* power;            // npos x nbins, row per position; normalised power
    float* noise;            // nbins raw-power noise floor, never <= 0
    int32_t spread;          // spread-mode half-width in bins, 0 = off
    double rescale;          // spread-mode noise rescale, 1 otherwise
    double spread_factor;    // independent bins per value: (2 spread + 1) / (nfft / spc), or 1
    int32_t pairs;           // chip pairs of the frame pattern (119 by default, <= 160)
    int32_t frame_chips;     // 2 pairs + 1
    const kv_code_ops* ops;  // may be null
};

// One candidate of the score map.
struct kv_cand {
    int64_t pos;   // position of the frame start; negative: began before the recording
    int32_t bin;   // column of the peak
    double t;      // frame start, s = pos * step / rate
    double f;      // Hz from the baseband centre = (bin - half) * df
    double score;  // pattern statistic at the peak
    double z;      // (score - median) / sigma of the map
};

// A frame hypothesis and what was measured for it.
struct kv_hyp {
    int64_t start;                 // baseband sample of chip 0; may be negative
    double freq;                   // Hz from the baseband centre, at the frame's middle
    double drift;                  // Hz/s
    double score;                  // frame_metric of soft, or sum of |soft|
    double noise;                  // raw-power noise floor used for soft
    int32_t chips;                 // chips wholly inside the recording
    double rescale;                // the spectrogram's rescale
    double spread_factor;          // the spectrogram's spread_factor
    int32_t frame_chips;           // energies held
    float energies[KV_MAX_CHIPS];  // chip energy, -1 = outside the recording
    float soft[KV_MAX_PAIRS];      // (second - first) / noise * rescale, 0 if not measured
};

// ---- spectrogram and candidates ---------------------------------------------

// Spectrogram of a baseband for chips of chip_s seconds, over +-tol_hz, with
// spread mode over spread_hz (0 = clean carrier). Starts with 119 pairs and
// no ops. -1 (record zeroed) for a chip that is not a whole number of samples
// or shorter than 4, a baseband shorter than one chip, no bins, or no memory.
int kv_spectrogram(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                   double spread_hz);
// The same on `threads` worker threads (0 = one per core, 1 = the calling
// thread): the rows and the noise floor in fixed chunks, the same record for
// every count.
int kv_spectrogram_threads(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                           double spread_hz, int threads);
// The same on a finer grid: time_fine = 2 doubles the positions per chip (32,
// or every sample when 32 does not divide the chip), freq_fine = 2 the zero
// padding (8, or 4 above 512 samples per chip); both 1 is
// kv_spectrogram_threads. -1 for other values.
int kv_spectrogram_grid(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                        double spread_hz, int threads, int time_fine, int freq_fine);
// Frame geometry: pairs (clamped to 0..160), frame_chips = 2 pairs + 1, ops.
void kv_spec_frame(kv_spec* spec, int pairs, const kv_code_ops* ops);
// Frees power and noise and zeroes the whole record; null is a no-op.
void kv_spectrogram_free(kv_spec* spec);

// Candidates with frame starts in [t_min, t_max] s, at most edge (0..0.5) of
// the frame outside the recording, within +-tol_hz, z >= z_min; best first,
// neighbours within 7 chips and 2/chip Hz suppressed. Returns the number
// written (0..max_out) or -1 when memory ran out. median_out and sigma_out
// (may be null) receive the map's robust statistics when a map was built.
int kv_find_candidates(const kv_spec* spec, int max_out, kv_cand* out, double* median_out,
                       double* sigma_out, double t_min, double t_max, double tol_hz, double edge,
                       double z_min);

// The same on `threads` worker threads (0 = one per core, 1 = the calling
// thread alone): the map is scored and searched in fixed runs of starts, so
// the candidates do not depend on the thread count.
int kv_find_candidates_threads(const kv_spec* spec, int max_out, kv_cand* out, double* median_out,
                               double* sigma_out, double t_min, double t_max, double tol_hz,
                               double edge, double z_min, int threads);

// Median of n >= 1 floats (mean of the two middle ones for even n); scratch
// holds n floats and is overwritten.
float median_of(const float* values, int64_t n, float* scratch);

// ---- chip energies and refinement -------------------------------------------

// Energies |sum x e^(-j w n)|^2 of nchips chips of spc samples from sample
// start, at freq (Hz from the centre, valid at the frame's middle) with drift
// (Hz/s); -1 for a chip not wholly inside the baseband. Returns the number of
// chips measured.
int kv_chip_energies(const kv_baseband* baseband, int spc, int nchips, int64_t start, float* out,
                     double freq, double drift);
// The same with the spectrogram's spc and frame_chips; in spread mode the
// energies of the 2 spread + 1 bins around freq are summed.
int kv_chip_energies_sp(const kv_baseband* baseband, const kv_spec* spec, int64_t start, float* out,
                        double freq, double drift);
// Soft value of pair i from chips 2i+1, 2i+2; 0 when either is unmeasured.
void energies_to_soft(const float* energies, int npairs, float* soft, double noise, double rescale);
// Scores one hypothesis; replaces best when it has >= min_chips chips inside
// and a strictly higher score.
void try_hyp(const kv_baseband* baseband, const kv_spec* spec, int64_t start, int min_chips,
             kv_hyp* best, double freq, double drift);
// The spectrogram's noise floor at the bin nearest freq (clamped to the map).
double kv_noise_at(const kv_spec* spec, double freq);
// Best hypothesis on the fixed grid around cand: time and frequency, drift up
// to drift_max Hz/s (0 = none), then a finer time and frequency step.
// -1 when no hypothesis had ceil(frame_chips (1 - edge)) chips inside.
int kv_refine(const kv_baseband* baseband, const kv_spec* spec, const kv_cand* cand, kv_hyp* out,
              double drift_max, double edge);
// hyp moved by shift chips and re-scored into out (hyp's noise). -1 when too
// few chips are inside: out then holds the new start and energies, not the score.
int kv_fit_shift(const kv_baseband* baseband, const kv_spec* spec, const kv_hyp* hyp, int shift,
                 kv_hyp* out, double edge);

// ---- SNR ---------------------------------------------------------------------

// Carrier-on SNR in dB (2500 Hz) from the mean energies of ON and OFF chips
// of the decoded pattern (one byte per chip, non-zero = ON); -99 if none.
double kv_estimate_snr(const kv_hyp* hyp, const uint8_t* pattern, double chip_s);
// Carrier-on SNR with the noise measured on the baseband beside the carrier
// in stretches that stay keyed; falls back to kv_estimate_snr in spread mode,
// for spc <= 15, or with fewer than 200 noise values.
double kv_estimate_snr_bb(const kv_baseband* baseband, const kv_spec* spec, const kv_hyp* hyp,
                          const uint8_t* pattern, double chip_s);
