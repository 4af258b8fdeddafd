#pragma once
// The coherent test (kvkdeep.h) on a fold of repeated frames (core/kvfold.h):
// for a phase-stable carrier the frames of one beacon add up in amplitude, not
// only in energy.
//
// Each frame j of the fold (weight > 0) is measured as one frame is, its chip
// amplitudes against a phase reference at its own middle, Delta_j s after
// frame 0's, and the sum of its ON chips at each small frequency offset is
// S_j (steps of 1 / (1024 chips), within KVK_FOLD_COH_BINS of the hit).
// A continuous carrier at f + nu drifting by d reaches frame j with the phase
// phi + 2 pi (f + nu) Delta_j + pi d Delta_j^2: a constant and a linear ramp
// from the small frequency error nu (plus a quadratic one from the drift).
// The test searches nu on a grid fine enough for the whole span of the frames
// (a quarter of 1 / span) and d on a small grid, and sums
//     C = |sum_j w_j S_j e^(-j (2 pi (f + nu) Delta_j + pi d Delta_j^2))|^2
//         / sum_j w_j^2 Var(S_j),
// w_j the square root of the fold's weight (amplitude for energy). C is
// exponential with mean 1 on noise, as the single frame's; every frequency
// and drift of the grid is counted into the false-alarm budget
// (kvk_coherent_candidates). Frames of unrelated phase line up only in part,
// by chance, and are left to the energy fold.
//
// Candidates: the map of the energy fold holds such a frame at a Z that its
// many noise maxima outdo, but the carrier itself is a line. An ON/OFF keyed
// carrier whose phase runs on holds half its amplitude at the carrier
// frequency, so the block's spectrum, resolved to 1 / (2 x its length), shows
// it far above the noise when the frames together are strong enough for this
// test. At each of the strongest lines the fold's frames are mixed down with
// one phase reference for all (which lines their phases up), summed chip by
// chip at every map position, and each known frame's ON-chip sum is taken at
// every start: its best starts are the candidates. The hypotheses scanned
// (lines x frames x starts) are counted into the budget with the cells the
// test then tries at each candidate.
#include "keyed/kvkdeep.h"

// Drift searched across the frames of a fold, Hz/s: a phase-stable beacon's
// (the line itself needs the carrier within about 1 / length^2).
constexpr double KVK_FOLD_COH_DRIFT = 2e-5;
constexpr int KVK_FOLD_COH_MAX_DRIFTS = 4;  // drift steps each side of 0 at most
// The period of a fold is known to a spectrogram position or two, which the
// frames' chips no longer share after a few periods: both searches also slip
// frame j by j x s x spc / 32 samples, s = -KVK_FOLD_COH_SLIP .. KVK_FOLD_COH_SLIP.
constexpr int KVK_FOLD_COH_SLIP = 6;
constexpr int KVK_FOLD_COH_BINS = 2;    // 1 / (1024 chips) steps each side of a line tested
constexpr int KVK_FOLD_COH_LINES = 4;   // strongest lines of the band tried
constexpr int KVK_FOLD_COH_STARTS = 2;  // best starts kept per line and known frame
constexpr int KVK_FOLD_COH_KNOWN = 64;  // known frames used at most
// Lead (in C) a fold's hit keeps over every rival frame (kvk_rival_coherent_fold).
constexpr double KVK_FOLD_COH_LEAD = 6.0;

// kvk_coherent_test of a hit on baseband->fold (frame 0 at the hit, the
// fields of out for the frames together: start and freq of frame 0); -1 as
// there, or when fewer than two frames could be measured. drift_range 0
// searches no drift.
int kvk_coherent_fold_test(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                           const kvk_hit* hit, double drift_range, double outside_max,
                           kvk_coherent* out, kvk_coherent_work* work);
// Frequencies x drifts x slips the test above tries on this fold.
int kvk_coherent_fold_cells(const kv_baseband* baseband, const kv_spec* spec, double drift_range);

// The coherent mode's candidates (at most max_hits) and the trials its
// threshold counts: on a fold those above, else the best maxima of the map
// (kvk_deep_search_opts with pre, the other arguments as there) and
// max_hits x the test's cells.
int kvk_coherent_candidates(const kv_baseband* baseband, const kv_spec* spec,
                            const kvk_known* known, int known_count, int max_hits, kvk_hit* hits,
                            double start_lo, double start_hi, double tol, double outside_max,
                            double false_alarms, const kvk_deep_opts* pre, double drift_range,
                            double* trials);

// kvk_rival_coherent on a fold: the frames' chips at the hit's frequency and
// its best slip, one frame either side, added with one phase reference; the
// hit's template there against every rival at every quarter chip (itself too,
// beyond KVK_RIVAL_NEAR chips and a period), both as |ON sum|^2 / ON chips
// over the chips' noise; own is the hit's less KVK_FOLD_COH_LEAD.
int kvk_rival_coherent_fold(const kv_baseband* baseband, const kv_spec* spec,
                            const kvk_known* hit_known, const kvk_coherent* coh,
                            const kvk_known* const* rivals, int rival_count, kvk_rival* out);
