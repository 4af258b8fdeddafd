#pragma once
// Long recordings decoded in overlapping windows, read block by block, so that
// memory does not grow with the length of the file. Each window is decoded by
// the same entry as a whole file; a frame belongs to the window in whose first
// step it starts, and the windows overlap by more than a frame, so every frame
// lies whole inside the window that reports it. Spots of neighbouring windows
// are merged with the pipeline's duplicate rule.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/kvpipe.h"

struct window_plan {
    int64_t window = 0;  // samples per window
    int64_t step = 0;    // samples from one window's start to the next
};

// The windows for count samples at rate in sub-mode mode. minutes > 0 asks for
// windows of that length (never less than two overlaps), 0 for the whole file
// at once, < 0 chooses: windows of max(20 min at 12 kHz, 6 frames) of samples
// once the recording holds more than one and a half of them. False when the
// whole file is to be decoded at once.
bool plan_windows(int64_t count, int rate, double mode, double minutes, window_plan* plan);

// Reads samples first .. first + n - 1 into x (and into q for I/Q).
using block_reader = std::function<bool(int64_t first, int64_t n, double* x, double* q)>;
// Decodes one window of n samples with the window's parameters.
using window_decoder = std::function<int(const double* x, const double* q, int64_t n,
                                         const kv_params* params, kv_spot* spots, int max_spots)>;

// Told after each window: windows done, and of how many.
using window_done = std::function<void(int done, int total)>;

// Decodes every window of the plan and returns the merged spots, their start
// times from the start of the file, sorted by start. The start and end limits
// of params count from the start of the file. false when a read fails or a
// window cannot be processed; spots then hold what the windows before it
// found.
bool decode_windows(const window_plan& plan, int64_t count, int rate, bool iq,
                    const kv_params* params, const block_reader& read, const window_decoder& decode,
                    std::vector<kv_spot>* spots, const window_done& done = {});
