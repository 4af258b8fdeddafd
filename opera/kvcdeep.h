#pragma once
// OPERA records for the deep search of keyed frames (keyed/kvkdeep.h): a
// callsign's OPERA frame as a known-frame record.
#include "keyed/kvkdeep.h"
#include "opera/kvcenc.h"

// Builds the record of a callsign text: its OPERA chips, the normalised
// callsign as label; -1 (record zeroed) if it cannot be encoded.
int kvc_known_init(const char* text, kvk_known* known);

// The OPERA list decoder as the deep search's source of blind rival frames
// (kvkdeep.h): the valid frames of the list of depth entries and of the
// ordered-statistics frames of order osd, those of known[0..count) left out.
struct kvc_blind_ctx {
    const kvk_known* known = nullptr;
    int count = 0;
    int depth = 32;
    int osd = 2;
};
// Valid OPERA frames: every 28-bit packed callsign.
constexpr double KVC_CODEWORDS = 268435456.0;
kvk_blind_source kvc_blind_source(kvc_blind_ctx* ctx);
