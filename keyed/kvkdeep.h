#pragma once
// Deep search of keyed frames (239 chips: a leading ON chip, then 119 pairs
// sent ON OFF or OFF ON, as OPERA and KVS frames are): a matched filter for
// the frames of known callsigns.
//
// For every start position and frequency column of the spectrogram the 119
// chip-pair differences d_k = power(chip 2k+2) - power(chip 2k+1) are formed
// once; each known callsign's +-1 template T then gives
//     Z = sum T_k d_k / sqrt(sum d_k^2),
// close to N(0, 1) on noise. Local maxima of Z above a threshold set from an
// accepted number of false alarms per run are the hits; each hit is refined
// in time, frequency and drift on the baseband itself.
//
// When the template of a frame is 17 Walsh codewords (kvkwalsh.h: an OPERA
// frame), sum T_k d_k is the sum of 17 group correlations: the eight correlations of every group
// are computed once per position and each callsign adds up 17 of them.
#include <complex>
#include <cstdint>
#include <vector>

#include "core/kvbb.h"
#include "core/kvsync.h"

enum { KVK_PAIRS = 119, KVK_CHIPS = 239 };

// One known frame (kvk_known_from_chips; OPERA: kvc_known_init).
struct kvk_known {
    char call[7];              // label: 6 characters, space-padded, NUL
    char bare[7];              // the callsign without spaces, NUL-terminated
    uint8_t chips[KVK_CHIPS];  // its frame, 1 = ON
    int8_t tmpl[KVK_PAIRS];    // symbol i: +1 when chip 2i+2 is ON (coded 1), else -1
};

// One deep-search hit.
struct kvk_hit {
    int32_t known;  // index of the callsign in the known array
    int64_t pos;    // frame start, spectrogram positions (may be negative)
    int64_t bin;    // absolute column of the spectrogram
    double t;       // frame start, s from the block start = pos * step / rate
    double f;       // Hz from the baseband centre
    double z;       // matched-filter statistic
};

// Z whose one-sided Gaussian tail is false_alarms / trials (false_alarms <= 0
// counts as 1e-6, trials below 1 as 1).
double kvk_deep_threshold(double trials, double false_alarms);

// Searches starts in [start_lo, start_hi] s (at most outside_max of a frame
// outside the recording; negative: none; above 0.5: half a frame) and columns
// within +-tol Hz for the known callsigns. Writes at most max_hits hits, Z
// highest first (one per callsign within half a frame and 3 / chip Hz).
// Returns their number, 0 when there is nothing to search, -1 when memory
// runs out. threshold_out (may be null) receives the Z threshold used.
int kvk_deep_search(const kv_spec* spec, const kvk_known* known, int known_count, int max_hits,
                    kvk_hit* hits, double* threshold_out, double start_lo, double start_hi,
                    double tol, double outside_max, double false_alarms);

// Scores the hypothesis (sample_position, freq, drift) of a known frame on
// the baseband; replaces best when at least min_chips chips were measured
// and its Z is strictly higher than best->score.
void kvk_try_deep(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                  int64_t sample_position, int min_chips, kv_hyp* best, double freq, double drift);

// Refines a hit on the baseband (time and frequency, drift up to drift_range
// Hz/s, then a finer step); 0 with the best hypothesis and its soft values in
// refined_out, -1 when no hypothesis had enough chips inside the recording.
int kvk_deep_refine(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                    const kvk_hit* hit, kv_hyp* refined_out, double drift_range,
                    double outside_max);

// Strict order of hits: Z highest first; equal Z by callsign index, start, column.
bool kvk_cmp_hit(const kvk_hit& a, const kvk_hit& b);

// ---- matched filter at the map's noise scale ---------------------------------
//
// The power map is normalised to its noise floor, so on noise each difference
// d_k is a difference of two unit exponentials: Laplace, variance 2. Dividing
// by that known scale instead of the data's own energy,
//     Z = sum T_k d_k / sqrt(2 n)        (n pairs inside the recording),
// is the matched filter: the signal no longer inflates the denominator, which
// is worth about 3 dB near the threshold. Its tail is that of a sum of n
// Laplace variables, heavier than the Gaussian, and the threshold follows it.
// Because the scale is no longer the data's own, any strong energy change in
// a column (another frame, keyed CW, a carrier switching, static crashes)
// correlates with a wrong template; the consistency guard keeps only cells
// whose residual scatter after the template fit matches a keyed carrier:
//     r = (sum d^2 - (sum T d)^2 / n) / (n - 1)
//     r <= guard x (2 + 2g + g^2),  g = max(sum T d / n, 0)
// (2 + 2g: noise with a carrier of chip energy g in half the chips; g^2: the
// chip-to-chip scatter of a Rayleigh-faded carrier).

enum kvk_deep_form : int32_t {
    KVK_DEEP_OWN_SCALE = 0,    // Z = sum T d / sqrt(sum d^2), Gaussian threshold
    KVK_DEEP_NOISE_SCALE = 1,  // Z = sum T d / sqrt(2 n), Laplace-sum threshold, guard
};

constexpr double KVK_DEEP_GUARD = 1.25;  // default guard limit (noise-scale form)
// With the guard on, a map cell is also dropped when the same callsign's Z
// 2 / chip Hz to either side (the second null of a chip's spectrum, where a
// keyed carrier leaves nothing) exceeds KVK_DEEP_SIDE x its own: key clicks
// of CW, static crashes and switching transients are wide, a beacon narrow.
constexpr double KVK_DEEP_SIDE = 0.5;

// How kvk_deep_search_opts and kvk_deep_refine_opts score.
struct kvk_deep_opts {
    int32_t form = KVK_DEEP_NOISE_SCALE;
    double guard = KVK_DEEP_GUARD;  // <= 0: no consistency guard
    // Pre-detection (coherent mode): > 0 returns the best local maxima with Z
    // >= pre_z (at most max_hits, guard applied, no selection by callsign and
    // place) instead of those above the false-alarm threshold.
    double pre_z = 0.0;
    // Worker threads (0 = one per core): the starts are searched in fixed
    // runs, so the hits do not depend on it.
    int32_t threads = 1;
};

// Local maxima of a smooth two-dimensional noise field above a high level z
// are not a fixed share of its cells: their number grows as z^2 times the
// tail (the Euler characteristic of the excursion set). Per cell of the trial
// count the expected number of maxima above z is KVK_DEEP_PEAKS z^2 tail(z),
// the factor measured on noise-only searches (bench/deep_noise).
constexpr double KVK_DEEP_PEAKS = 0.177;

// Weight of the chip-pair differences that start at map row r (row r + ppc
// minus row r), for the noise-scale form: min(1, sqrt(KVK_ROW_DEAD x 2 / v)),
// v the variance of those differences across the whole band, robustly
// (v = 2 (median |d| / ln 2)^2, exact for Laplace noise), pooled with the
// pairs one chip before and after. A beacon fills a few columns and leaves v
// at the noise's 2 (the estimate scatters by about 20 %, hence the dead zone);
// key clicks, static crashes and switching transients raise every column of
// their chips, and those differences count for less. 1 for rows without a
// partner. scratch holds 3 x nbins floats.
constexpr double KVK_ROW_DEAD = 1.5;
float kvk_row_weight(const kv_spec* spec, int64_t r, float* scratch);

// The noise-scale statistic of a measured hypothesis (its soft values, the row
// weights of the map rows its pairs start on): sum T w soft / sqrt(2 n).
// *pairs_out (may be null) receives n.
double kvk_deep_weighted_z(const kv_spec* spec, const kvk_known* known, const kv_hyp* hyp,
                           int* pairs_out);

// P(sum of n independent standard Laplace variables > s); n >= 1.
double kvk_laplace_sum_tail(int n, double s);
// Z (noise-scale form, n pairs) at which trials x KVK_DEEP_PEAKS z^2 x the
// Laplace-sum tail of z sqrt(2n) equals false_alarms (<= 0: 1e-6): the
// expected number of noise maxima above it per search.
double kvk_deep_threshold_noise(double trials, double false_alarms, int n);
// The consistency guard above for n pair differences with sum T d = sum_td and
// sum d^2 = sum_dd (noise units). true when it passes (limit <= 0, n < 2: always).
bool kvk_deep_consistent(double sum_td, double sum_dd, int n, double limit);

// kvk_deep_search with a choice of statistic (kvk_deep_search is the own-scale
// form without guard); opts null: the defaults.
int kvk_deep_search_opts(const kv_spec* spec, const kvk_known* known, int known_count, int max_hits,
                         kvk_hit* hits, double* threshold_out, double start_lo, double start_hi,
                         double tol, double outside_max, double false_alarms,
                         const kvk_deep_opts* opts);
// kvk_deep_refine scoring with the statistic of opts (null: defaults). The
// refined score is that statistic; *consistent_out (may be null) receives the
// guard's verdict on the refined soft values.
int kvk_deep_refine_opts(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                         const kvk_hit* hit, kv_hyp* refined_out, double drift_range,
                         double outside_max, const kvk_deep_opts* opts, bool* consistent_out);

// ---- coherent mode ------------------------------------------------------------
//
// For phase-stable carriers (ground wave, GPS-locked beacons) the ON chips of a
// frame add up in amplitude, not only in energy. The map is searched first at
// a low level (the best KVK_COHERENT_CANDS maxima of the noise-scale statistic
// with Z >= KVK_COHERENT_PRE_Z, guard applied); at each, the complex amplitudes
// of the 239 chips are measured on the baseband with one continuous phase
// reference, a quadratic phase is removed for each drift of a grid, and an FFT
// over the chips resolves the frequency to 1/4 of 1 / frame length within one
// map bin. The statistic C = |sum of the ON chips|^2 / (ON chips x noise) is
// exponential with mean 1 on noise; its threshold holds the false-alarm budget
// over all candidates, frequencies and drifts. The same sum over the OFF chips
// must stay noise: a steady carrier fills both.

constexpr double KVK_COHERENT_PRE_Z = 3.0;
constexpr int KVK_COHERENT_CANDS = 1024;
constexpr double KVK_COHERENT_DRIFT = 0.025;  // Hz/s searched in Op05 (x 1 / mode^2 in OpN)
constexpr double KVK_COHERENT_OFF = 8.0;      // OFF-chip limit: max(this, 0.1 x C); e^-8 on noise
// OFF chips along the ON chips' phase (kvk_coherent::off_along): limit.
constexpr double KVK_COHERENT_ALONG = 2.5;
constexpr double KVK_COHERENT_SIDE = 12.0;  // limit 2 / chip away: max(this, 0.5 x C)
// Coherent hits need a quiet band: the mean chip weight at least this. Key
// clicks and crashes come with a phase of their own that a coherent sum
// follows; a beacon's band is quiet where coherent gain is worth having.
constexpr double KVK_COHERENT_QUIET = 0.8;

struct kvk_coherent {
    double z;       // C of the best frequency and drift
    double off;     // the same sum over the OFF chips there
    int64_t start;  // baseband sample of the frame start
    double freq;    // Hz from the baseband centre, at the frame's middle
    double drift;   // Hz/s
    int cells;      // frequencies x drifts tried
    double quiet;   // mean chip weight (1 / the band's noise level of its map row); 1 = quiet
    // The OFF chips' sum along the phase of the ON chips' sum, in standard
    // deviations of its noise: N(0, 1) under the frame alone, large and
    // positive when a carrier of the same phase (another station's frame at
    // the same frequency, a keyed carrier) fills OFF chips too.
    double off_along;
};

// Drift range of the coherent search for a spectrogram (chip length) and the
// pass's drift range: min(drift_range, KVK_COHERENT_DRIFT / (chip / 0.128)^2).
double kvk_coherent_drift(const kv_spec* spec, double drift_range);
// C threshold: trials x (1 + C) x e^-C = false_alarms (<= 0: 1e-6), trials =
// candidates x cells per candidate.
double kvk_coherent_threshold(double trials, double false_alarms);
// FFT buffer and plan of the coherent test, made once for many tests (one
// per thread); null members when memory or FFTW failed.
struct kvk_coherent_work {
    kvk_coherent_work();
    kv_fftw_buf<fftw_complex> buf;
    kv_plan plan;
    const float* levels_of = nullptr;  // the map whose row levels are kept
    std::vector<double> levels;        // noise level of every row of that map
};

// Coherent test of a map hit; 0 and out, or -1 (spread mode, too few chips
// inside the recording, memory). work may be null (one is made for the call).
int kvk_coherent_test(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                      const kvk_hit* hit, double drift_range, double outside_max, kvk_coherent* out,
                      kvk_coherent_work* work = nullptr);
// Frequencies x drifts kvk_coherent_test tries on this spectrogram.
int kvk_coherent_cells(const kv_spec* spec, double drift_range);
// The test's parts, shared with its form on repeated frames (kvkcoh.h): the
// amplitude of one chip of spc samples against a phase reference that starts
// at ph and turns by step per sample, and the noise level of map row r across
// the band (a chip weighs 1 / level); scratch holds spec->nbins values.
std::complex<double> kvk_chip_sum(const fftw_complex* x, int spc, std::complex<double> ph,
                                  std::complex<double> step);
double kvk_row_level(const kv_spec* spec, int64_t r, float* scratch);

// The coherent test over drifts of +-span Hz/s given directly (steps of
// 1 / T^2, T the frame's length, at most KVK_COHERENT_STEPS each way), not
// bounded by KVK_COHERENT_DRIFT: the deep phase's search of drifting carriers
// (0.05 Hz/s turns the phase of an Op05 frame's ends by 37 rad).
constexpr double KVK_COHERENT_SPAN = 0.05;  // Hz/s, any mode
constexpr int KVK_COHERENT_STEPS = 128;
// min(drift_range, KVK_COHERENT_SPAN); 0 for no drift range.
double kvk_coherent_span(double drift_range);

// Drifts of +-range Hz/s tried over a coherent stretch of T s: steps of
// 1 / T^2 leave a phase error within pi / 8 at its ends, at most max_steps
// each way (wider steps past that).
struct kvk_drift_steps {
    int n;        // drifts each side of 0
    double step;  // Hz/s
};
kvk_drift_steps kvk_drift_grid(double T, double range, int max_steps);
int kvk_coherent_test_span(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                           const kvk_hit* hit, double span, double outside_max, kvk_coherent* out,
                           kvk_coherent_work* work);
// Frequencies x drifts kvk_coherent_test_span tries.
int kvk_coherent_cells_span(const kv_spec* spec, double span);

// ---- rival frames -------------------------------------------------------------
//
// A hit of the noise-scale or coherent form is some signal's energy under one
// template. Another frame may explain that energy better: a listed callsign's
// frame, found with a wrong template some chips off where its own fell short,
// or a KVS frame of a listed callsign under its OPERA template. The chips of
// one frame either way of the hit are measured at its frequency and drift, and
// every rival frame is scored at every quarter-chip offset there with the hit's own
// statistic (the noise-scale Z, or the coherent C at the hit's phase
// reference). The hit's template is a rival too, more than KVK_RIVAL_NEAR
// chips from its place.

constexpr int KVK_RIVAL_NEAR = 4;
constexpr int KVK_RIVAL_SUB = 4;  // rival starts per chip

struct kvk_rival {
    double own;   // the hit's template at its place, on the same measurements
    double best;  // the best rival (-1e30 when none could be scored)
    int index;    // rivals[index], -1 for none
    int offset;   // its start: offset + sub / KVK_RIVAL_SUB chips from the hit's
    int sub;
};

// Rivals of a noise-scale hit refined as hyp (frequency, drift, start): 0, or
// -1 (no chips measured, memory).
int kvk_rival_noise(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                    const kv_hyp* hyp, const kvk_known* const* rivals, int rival_count,
                    kvk_rival* out);
// Rivals of a coherent hit; 0, or -1 (spread mode, no chips, memory).
int kvk_rival_coherent(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                       const kvk_coherent* coh, const kvk_known* const* rivals, int rival_count,
                       kvk_rival* out);

// ---- energy the frame leaves unexplained --------------------------------------
//
// Under a known frame at its place its OFF chips hold noise only, at the known
// level (1 in noise units; exponential, variance 1), and its pair differences
// scatter about g T_k by 2 + 2g (noise in both chips, noise times the carrier
// of chip energy g in the ON chip). A rival signal there (another station's
// frame, a KAVRO frame, a steady or keyed carrier) puts energy into the OFF
// chips and raises the scatter: on the noise-scale statistic it widens the
// noise the threshold was set for, by the square root of the scatter's excess
// over the frame's own. Both tests remove hits only, so the false-alarm
// budget of the search still holds.
//   off_z = sum over the OFF chips of (e - 1 - leak) / sqrt(n_off)   ~ N(0, 1)
//   (leak: KVK_RIVAL_LEAK of the ON chips' mean excess, what a frame's own
//   chips leave in their neighbours through timing and drift errors)
//   scale = max(1, (r - 2g) / 2), r the residual scatter after the template fit
// A hit stands when off_z <= KVK_RIVAL_OFF_Z and its statistic over
// sqrt(scale) still reaches the threshold.

constexpr double KVK_RIVAL_LEAK = 0.05;  // as the blind pass's OFF test allows
// OFF-chip limit: about 2 % of real frames near the threshold refused.
constexpr double KVK_RIVAL_OFF_Z = 1.6;

struct kvk_unexplained {
    double off_z;   // OFF-chip energy over the known noise, in its standard deviations
    double scale;   // noise-scale widening: >= 1
    int off_chips;  // OFF chips measured
    int pairs;      // pairs with both chips measured
};

// The two measures of a refined hypothesis of a known frame (energies in
// hyp->energies, noise floor hyp->noise): 0, or -1 with fewer than two pairs
// or OFF chips measured (out then holds off_z 0 and scale 1).
int kvk_unexplained_of(const kvk_known* known, const kv_hyp* hyp, kvk_unexplained* out);

// A record for a frame given by its chips (239, 1 = ON; chips 2i + 1 and 2i + 2
// a pair, as OPERA and KVS frames are); call is kept as its label (at most 6
// characters used). 0, or -1 for null arguments.
int kvk_known_from_chips(const char* call, const uint8_t* chips, kvk_known* known);

// ---- blind rival frames -------------------------------------------------------
//
// Another station's frame at a hit's place is any valid frame of the
// protocol, not only a listed one: the pass's blind decoder offers its best
// valid frames on the soft values of each start that covers at least half
// the hit's pairs (the measurements of kvk_rival_noise, only the chips
// inside the hit's frame: a rival must explain its energy), and the hit's
// template stands against each with the noise-scale statistic Z there, at
// the noise level of those measurements (median of the chip differences).
// With Gaussian noise of that level the log likelihood ratio of a frame at
// its best-fitting chip energy against noise is Z^2 / 2. The hit is one of
// known_count frames at a place its search gave; a blind rival is one of
// `codewords` frames at any of the S = 965 starts tried. With the same prior
// weight for each class the rival takes the hit when
//     Z_rival^2 - Z_hit^2 > 2 ln(codewords x S / known_count)     (the margin):
// the best of codewords x S chance frames reaches about Z^2 = 2 ln(codewords
// x S) on noise, so a real listed frame loses to a chance codeword as rarely
// as noise beats the margin. Starts whose unconstrained best frame (bound)
// cannot reach it are not decoded.

struct kvk_blind_source {
    // Writes up to max valid frames other than those of the listed callsigns
    // found on 119 soft values (pair differences, positive: sent OFF ON);
    // returns their number.
    int (*frames)(const float* soft, void* ctx, kvk_known* out, int max) = nullptr;
    // The highest sum T soft any frame of the protocol can reach there.
    double (*bound)(const float* soft, void* ctx) = nullptr;
    void* ctx = nullptr;
    double codewords = 0.0;  // valid frames of the protocol
};

constexpr int KVK_BLIND_PER_START = 8;  // frames asked for at one start

struct kvk_blind {
    double own;     // the hit's Z on the same measurements
    double best;    // the best blind frame's Z (-1e30 when none)
    double margin;  // 2 ln(codewords x starts / known_count)
    int offset;     // its start: offset + sub / KVK_RIVAL_SUB chips from the hit's
    int sub;
    int decoded;   // starts decoded (past the bound)
    char call[7];  // its callsign ("" for none)
};

// Blind rivals of a noise-scale hit refined as hyp: 0, or -1 (no chips
// measured, memory, no source). true from kvk_blind_better when one takes it.
int kvk_rival_blind(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                    const kv_hyp* hyp, int known_count, const kvk_blind_source* source,
                    kvk_blind* out);
bool kvk_blind_better(const kvk_blind* b);
