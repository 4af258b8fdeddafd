#pragma once
// KAVRO decode pass: the protocol step of the pipeline (kvpipe.h) in
// libkavro, first for KVS and then for KVL. This module also defines
// kv_pipe_variant for the KAVRO deliverables.
//
// Per frame type: score-map candidates (plain pair sums, no scoring table)
// -> skip tests (overlap with a decoded frame, dominated by a stronger
// examined candidate) -> refinement -> seven chip shifts, best score first ->
// LLRs, belief propagation then ordered statistics -> checks (CRC, OSD
// margin, plausibility, known list, OFF chips) -> spot, unless a duplicate.
#include "core/kvpipe.h"

// Appends the spots of frame type `type` (0 KVS, 1 KVL) to spots[held..]:
// at most max_spots in all; spots already there take part in the overlap
// (same protocol) and duplicate (any protocol) tests. drift_range in Hz/s as
// the pipeline computed it. Returns the new number of spots. Diagnostics
// with params->diag.
int run_kavro(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
              int type, kv_spot* spots, int held, double drift_range, int max_spots);
