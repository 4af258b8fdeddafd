#pragma once
// OPERA deep search: a matched filter for the frames of known callsigns.
//
// For every start position and frequency column of the spectrogram the 119
// chip-pair differences d_k = power(chip 2k+2) - power(chip 2k+1) are formed
// once; each known callsign's +-1 template T then gives
//     Z = sum T_k d_k / sqrt(sum d_k^2),
// close to N(0, 1) on noise. Local maxima of Z above a threshold set from an
// accepted number of false alarms per run are the hits; each hit is refined
// in time, frequency and drift on the baseband itself.
//
// Since the template of a frame is its 17 Walsh codewords, sum T_k d_k is the
// sum of 17 group correlations: the eight correlations of every group are
// computed once per position and each callsign adds up 17 of them.
#include <cstdint>

#include "kvcenc.h"
#include "kvsync.h"

// One known callsign, made by kvc_known_init.
struct kvc_known {
    char call[7];              // normalised: 6 characters, space-padded, NUL
    char bare[7];              // the same without spaces, NUL-terminated
    uint8_t chips[KVC_CHIPS];  // its OPERA frame, 1 = ON
    int8_t tmpl[KVC_CODED];    // symbol i: +1 when chip 2i+2 is ON (coded 1), else -1
};

// One deep-search hit.
struct kvc_hit {
    int32_t known;  // index of the callsign in the known array
    int64_t pos;    // frame start, spectrogram positions (may be negative)
    int64_t bin;    // absolute column of the spectrogram
    double t;       // frame start, s from the block start = pos * step / rate
    double f;       // Hz from the baseband centre
    double z;       // matched-filter statistic
};

// Builds the record of a callsign text; -1 (record zeroed) if it cannot be encoded.
int kvc_known_init(const char* text, kvc_known* known);

// Z whose one-sided Gaussian tail is false_alarms / trials (false_alarms <= 0
// counts as 1e-6, trials below 1 as 1).
double kvc_deep_threshold(double trials, double false_alarms);

// Searches starts in [start_lo, start_hi] s (at most outside_max of a frame
// outside the recording; negative: none; above 0.5: half a frame) and columns
// within +-tol Hz for the known callsigns. Writes at most max_hits hits, Z
// highest first (one per callsign within half a frame and 3 / chip Hz).
// Returns their number, 0 when there is nothing to search, -1 when memory
// runs out. threshold_out (may be null) receives the Z threshold used.
int kvc_deep_search(const kv_spec* spec, const kvc_known* known, int known_count, int max_hits,
                    kvc_hit* hits, double* threshold_out, double start_lo, double start_hi,
                    double tol, double outside_max, double false_alarms);

// Scores the hypothesis (sample_position, freq, drift) of a known frame on
// the baseband; replaces best when at least min_chips chips were measured
// and its Z is strictly higher than best->score.
void try_deep(const kv_baseband* baseband, const kv_spec* spec, const kvc_known* known,
              int64_t sample_position, int min_chips, kv_hyp* best, double freq, double drift);

// Refines a hit on the baseband (time and frequency, drift up to drift_range
// Hz/s, then a finer step); 0 with the best hypothesis and its soft values in
// refined_out, -1 when no hypothesis had enough chips inside the recording.
int kvc_deep_refine(const kv_baseband* baseband, const kv_spec* spec, const kvc_known* known,
                    const kvc_hit* hit, kv_hyp* refined_out, double drift_range,
                    double outside_max);

// Strict order of hits: Z highest first; equal Z by callsign index, start, column.
bool cmp_hit(const kvc_hit& a, const kvc_hit& b);
