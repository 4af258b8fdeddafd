#pragma once
// OPERA decode pass: the protocol step of the pipeline (kvpipe.h) in the
// OPERA deliverables. This module also defines kv_pipe_variant for them.
//
// Blind phase: score-map candidates -> refinement -> seven chip shifts ->
// one pooled list of frames -> checks (CRC, plausibility, known list, CRC
// twins, ambiguity, OFF chips, duplicates). Deep phase: matched filter for
// the known callsigns the blind phase missed (kvcdeep.h), with a test that
// drops a hit which is only a weaker copy of a spot already held.
#include "kvpipe.h"

// Writes at most max_spots spots (unsorted) for frames starting in
// [start_lo, start_hi] s; drift_range in Hz/s. Returns their number, or -1
// when its work arrays cannot be allocated. Diagnostics with params->diag.
int run_classic(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
                kv_spot* spots, int max_spots, double drift_range, double start_lo,
                double start_hi);
