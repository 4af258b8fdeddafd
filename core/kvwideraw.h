#pragma once
// Wideband decode of the raw passes (PI4) on an I/Q block: the band is scanned
// for keyed tones at the pass's symbol length, neighbouring tones become one
// tile, and each tile is cut from one spectrum of the block as a real audio
// signal (the tile's band alone, no image) for the raw pass.
#include <cstdint>

#include "core/kvpipe.h"

// Tiles of one raw wideband decode at most (the scan's hits are grouped into them).
constexpr int KV_RAW_TILES_MAX = 64;

// I/Q block of count samples at rate Hz; params->freq +- params->tol is the
// band (offsets from the centre). At most scan_max scan hits above
// scan_sigma. Spots sorted by dt, their freq offsets from the centre; their
// number, or -1 when the block could not be processed.
int kv_decode_wide_raw(const kv_protocol_table* table, const double* i, const double* q,
                       int64_t count, int rate, const kv_params* params, int scan_max,
                       double scan_sigma, kv_spot* spots, int max_spots, int threads);
