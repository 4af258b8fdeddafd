#pragma once
// Beacons taking turns on one frequency: a single-frame blind decode whose
// window straddles the frames of other callsigns, or one of them misaligned,
// is a codeword forced onto their chips.
#include "core/kvpipe.h"

// Drops the blind single-frame spots of spots[0..n) that another held
// callsign's frame, placed anywhere across their window, explains better;
// the number kept (the kept spots in their order).
int kv_drop_straddling(const kv_block* block, kv_spot* spots, int n);
