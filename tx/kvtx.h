#pragma once
// Transmitter: a short sequence of steps (frames, carrier, pauses, CW) expanded
// once into segments and rendered to float samples on demand.
//
// Threads: kvtx_render runs on the audio callback thread while another thread
// calls kvtx_status, kvtx_stop and kvtx_set_level; the words they share are
// atomics. kvtx_start and kvtx_destroy must not overlap a render of the same
// transmitter.
#include <atomic>
#include <cstdint>
#include <vector>

#include "kvl_step.h"
#include "kvtx_records.h"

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
    kvl_tx_settings settings{};            // copy from the last kvtx_start (level follows set_level)
    kvl_step steps[KVTX_MAX_STEPS]{};      // copies of the steps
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
    std::atomic<int32_t> done{1};          // a new transmitter renders silence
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
    double t0;     // step start, seconds
    double unit;   // seconds per Morse unit (1.2 / wpm)
    double tone;   // Hz
    int step;      // step index
};

// Walks the step's text (at most 32 characters): total units (> 0), or -1 when
// the text cannot be sent or the callback failed. callback may be null.
int cw_walk(const kvl_step* step, cw_callback callback, void* context);
// Appends one CW segment (context is a cw_context); 0, or -1 without memory.
int cw_emit(void* context, int key, double start, double length);

// Appends a segment starting at sample floor(seconds x rate + 0.5); the array
// grows to 512, then doubles. 0, or -1 when it cannot grow (nothing changes).
int add_seg(kvtx_transmitter* tx, int step, int symbol, double seconds, float level, float freq);

// Fills the defaults: rate 48000, tone 1500, level 0.5, ramp 0.005. Null: nothing.
// (libkvcore exports it as kvl_tx_settings_default.)
void kvtx_settings_default(kvl_tx_settings* settings);

kvtx_transmitter* kvtx_create();              // null when out of memory
void kvtx_destroy(kvtx_transmitter* tx);      // null is fine
// Checks and prepares the sequence (steps are copied): 0, or -1 with kvtx_error set.
int kvtx_start(kvtx_transmitter* tx, const kvl_tx_settings* settings, const kvl_step* steps,
               int nsteps);
// Fills out[0..n-1] (zeros after the end); returns how many belong to the sequence.
int kvtx_render(kvtx_transmitter* tx, float* out, int n);
void kvtx_stop(kvtx_transmitter* tx);                   // ramp down at the next sample
int kvtx_set_level(kvtx_transmitter* tx, double level); // 0, or -1 unless 0 < level <= 1
void kvtx_status(const kvtx_transmitter* tx, kvl_tx_report* report);
const char* kvtx_error(const kvtx_transmitter* tx);     // "no transmitter" for null
int kvtx_rate(const kvtx_transmitter* tx);              // 0 until a successful start
double kvtx_step_seconds(const kvl_step* step);         // -1 for an invalid step
