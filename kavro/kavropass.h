#pragma once
// KAVRO decode pass: the KVS and KVL rows of the protocol table (kvpipe.h),
// one pass for both, first KVS and then KVL.
//
// Per frame type: score-map candidates (plain pair sums, no scoring table)
// -> skip tests (overlap with a decoded frame, dominated by a stronger
// examined candidate) -> refinement -> seven chip shifts, best score first ->
// LLRs, belief propagation then ordered statistics -> checks (CRC, OSD
// margin, plausibility, known list, OFF chips) -> spot, unless a duplicate.
#include "core/kvpipe.h"

extern const kv_protocol KAVRO_KVS_PROTOCOL;  // its frame is also an OPERA pass's rival
extern const kv_protocol KAVRO_KVL_PROTOCOL;

// Appends the spots of frame type `type` (0 KVS, 1 KVL) to spots[held..]:
// at most max_spots in all; spots already there take part in the overlap
// (same protocol) and duplicate (any protocol) tests. drift_range in Hz/s as
// the pipeline computed it. Returns the new number of spots. Diagnostics
// with params->diag. table (may be null) gives the OPERA frames of the known
// callsigns, rivals of the KVS deep hits.
int run_kavro(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
              int type, kv_spot* spots, int held, double drift_range, int max_spots,
              const kv_protocol_table* table = nullptr);
