#pragma once
// What only the transmitter itself, its tests and the simulator use: the
// object behind a handle, its segments, and the CW and segment helpers the
// sequence expansion is built from. Callers use kvtx.h.
#include <atomic>
#include <cstdint>
#include <vector>

#include "tx/kvtx.h"

// A piece of constant target envelope and frequency; lasts until the next one.
struct kvtx_segment {
    int64_t start;   // first sample, from the start of the sequence
    float level;     // target envelope, 0 or 1
    float freq;      // Hz
    int16_t step;    // step that made it
    int16_t symbol;  // symbol within a frame step, -1 for carrier, pause, CW
};

enum { KVTX_MAX_STEPS = 64, KVTX_ERR_LEN = 160 };

// The object behind a transmitter handle. Fields marked [render] belong to the
// render thread; the atomics are read by kvtx_status from another thread.
struct kvtx_transmitter {
    kvl_tx_settings settings{};        // copy from the last kvtx_start (level follows set_level)
    kvl_step steps[KVTX_MAX_STEPS]{};  // copies of the steps
    int32_t nsteps = 0;
    int32_t step_count[KVTX_MAX_STEPS]{};  // frame symbol count per step, 0 for other kinds
    std::vector<kvtx_segment> segs;        // length and capacity are the vector's own
    int64_t total = 0;                     // samples up to the end of the last step
    int64_t ramp = 1;                      // samples per ramp, >= 1
    int64_t end = 0;                       // total + ramp
    std::atomic<int64_t> pos{0};           // [render] next sample number
    std::atomic<int32_t> seg{0};           // [render] current segment index, only moves forward
    double phase = 0.0;                    // [render] oscillator phase, radians
    double env_last = 0.0;                 // [render] envelope of the last rendered sample
    double env_from = 0.0;                 // [render] envelope where the running ramp began
    std::atomic<int32_t> stop_req{0};      // set by kvtx_stop
    std::atomic<int64_t> stop_pos{-1};     // [render] -1 = no stop under way
    double env_stop = 0.0;                 // [render] envelope at the stop
    std::atomic<float> target_level{0.f};  // set by kvtx_set_level
    float cur_level = 0.f;                 // [render] smoothed level
    double smooth = 0.0;                   // per-sample smoothing coefficient (10 ms)
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> done{1};  // a new transmitter renders silence
    char err[KVTX_ERR_LEN]{};
};

// Morse codes of A..Z and 0..9 ("." and "-"); "/" is "-..-.".
extern const char* const az[26];
extern const char* const d09[10];

// callback(context, key, start, length): key 1 down, 0 up; start and length in
// units from the step start. Non-zero aborts the walk.
using cw_callback = int (*)(void* context, int key, double start, double length);

// Context of cw_emit: where and how one CW step is appended.
struct cw_context {
    kvtx_transmitter* tx;
    double t0;    // step start, seconds
    double unit;  // seconds per Morse unit (1.2 / wpm)
    double tone;  // Hz
    int step;     // step index
};

// Walks the step's text (at most 32 characters): total units (> 0), or -1 when
// the text cannot be sent or the callback failed. callback may be null.
int cw_walk(const kvl_step* step, cw_callback callback, void* context);
// Appends one CW segment (context is a cw_context); 0, or -1 without memory.
int cw_emit(void* context, int key, double start, double length);

// Appends a segment starting at sample floor(seconds x rate + 0.5); the array
// grows to 512, then doubles. 0, or -1 when it cannot grow (nothing changes).
int add_seg(kvtx_transmitter* tx, int step, int symbol, double seconds, float level, float freq);
