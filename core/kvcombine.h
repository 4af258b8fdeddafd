#pragma once
// The combining stage of the pipeline: after the single-frame passes of a
// block, the periods at which a frame repeats are found in its spectrogram
// (core/kvfold.h), and the keyed passes run again on each period's fold.
//
// A combined spot is kept only when no single-frame spot of that message
// (callsign and locator) is held, and one per message; its dt is the start of
// the last frame combined, its freq the carrier there, its snr that of one
// frame (the combined contrast less the fold's gain) and its frames the
// number of frames whose evidence weighed at least a quarter of the best.
// The block's start and end windows apply to that last frame.
#include "core/kvpipe.h"

// Periods tried per block (each a pass over a fold), the back-to-back
// period of the 239-chip frames among them; one more, KVL's back-to-back
// period, when KVL is decoded.
constexpr int KV_COMBINE_PERIODS = 4;

// Appends the combined spots of block after spots[0 .. n) (capacity
// max_spots); the new count. Without params->combine >= 2, in spread mode or
// when memory runs out the spots stay as they are.
int kv_combine(const kv_block* block, kv_spot* spots, int n, int max_spots);
