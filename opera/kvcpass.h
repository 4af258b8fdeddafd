#pragma once
// OPERA decode pass: the OPERA row of the protocol table (kvpipe.h).
//
// Blind phase: score-map candidates -> refinement -> seven chip shifts ->
// one pooled list of frames -> checks (CRC, plausibility, known list, CRC
// twins, ambiguity, OFF chips, duplicates). Deep phase: matched filter for
// the known callsigns the blind phase missed (keyed/kvkphase.h), with a test that
// drops a hit which is only a weaker copy of a spot already held.
#include <cstdint>

#include "core/kvpipe.h"

// The OPERA row: its pass, its frame for other passes' rival tests, the form
// of its known callsigns.
extern const kv_protocol KVC_PROTOCOL;

// Writes at most max_spots spots (unsorted) for frames starting in
// [start_lo, start_hi] s; drift_range in Hz/s. Returns their number, or -1
// when its work arrays cannot be allocated. Diagnostics with params->diag.
// table (may be null) gives the KVS frames of the known callsigns as rivals.
int run_classic(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
                kv_spot* spots, int max_spots, double drift_range, double start_lo, double start_hi,
                const kv_protocol_table* table = nullptr);

// What became of one blind candidate (kvc_blind_candidate).
enum kvc_blind_outcome {
    KVC_BLIND_DECODED = 0,  // a spot was written
    KVC_BLIND_NO_REFINE,    // refinement failed (too few chips inside)
    KVC_BLIND_NO_SHIFT,     // no chip shift had enough chips inside
    KVC_BLIND_NONE_VALID,   // no examined list entry was a valid frame
    KVC_BLIND_TWIN,         // refused: a CRC twin too close behind
    KVC_BLIND_AMBIGUOUS,    // refused: two valid callsigns in the list
    KVC_BLIND_OFF,          // refused: OFF chips hold another signal
    KVC_BLIND_NO_MEMORY,    // the pool could not be allocated
};

// Optional record of the decisions of one candidate, for loss tables: where
// the sent frame (truth, when given) was in the pooled list.
struct kvc_blind_trace {
    const uint8_t* truth;    // in: codeword index of each of the 17 groups, or null
    int outcome;             // KVC_BLIND_*
    kv_hyp refined;          // the refined hypothesis
    int kept;                // chip shifts kept
    int shift_of[7];         // their shifts, chips
    int64_t shift_start[7];  // their starts, baseband samples
    int tried;               // pool entries examined
    int truth_index;         // pool index of the sent frame, -1 when not among the examined
    int truth_shift;         // its shift (chips), when found at all
    int truth_rank_full;     // its index in the pool at the longest lists, -1 when not there
    char call[7];            // the accepted (or refused) callsign, space-padded, or empty
    char other[7];           // the twin or the other valid callsign, or empty
    double lead;             // twin lead of the accepted entry (1e30 none)
    double osd_lead;         // metric lead of the decode over another callsign's frame
    double osd_far_lead;     // the same over frames differing in more groups than a twin
    char refused[7];         // the best ordered-statistics callsign when its loss was too large
};

// The blind decode of one candidate: refinement, chip shifts, pooled list,
// validity, twin lead, ambiguity, OFF test. spec carries the OPERA frame
// description (kv_spec_frame with 119 pairs and kvc_code_ops); num numbers the
// diagnostics. first_here: no earlier refined candidate overlaps this one
// (3 / chip, one frame); only then may a frame beyond the list decode. On
// KVC_BLIND_DECODED *spot holds the spot (the caller does the duplicate test
// and prints the candidate line). trace may be null.
int kvc_blind_candidate(const kv_baseband* baseband, const kv_spec* spec, const kv_params* params,
                        double drift_range, const kv_cand* cand, int num, int first_here,
                        kv_spot* spot, kvc_blind_trace* trace);
