#pragma once
// OPERA records for the deep search of keyed frames (keyed/kvkdeep.h): a
// callsign's OPERA frame as a known-frame record.
#include "keyed/kvkdeep.h"
#include "opera/kvcenc.h"

// Builds the record of a callsign text: its OPERA chips, the normalised
// callsign as label; -1 (record zeroed) if it cannot be encoded.
int kvc_known_init(const char* text, kvk_known* known);
