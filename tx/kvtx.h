#pragma once
// Transmitter: a short sequence of steps (frames, carrier, pauses, CW) expanded
// once into segments and rendered to float samples on demand.
//
// Threads: kvtx_render runs on the audio callback thread while another thread
// calls kvtx_status, kvtx_stop and kvtx_set_level; the words they share are
// atomics. kvtx_start and kvtx_destroy must not overlap a render of the same
// transmitter.
#include <cstdint>

#include "tx/kvl_step.h"
#include "tx/kvtx_records.h"

// The transmitter object; its layout is in kvtx_internal.h.
struct kvtx_transmitter;

// Fills the defaults: rate 48000, tone 1500, level 0.5, ramp 0.005. Null: nothing.
// (libkvcore exports it as kvl_tx_settings_default.)
void kvtx_settings_default(kvl_tx_settings* settings);

kvtx_transmitter* kvtx_create();          // null when out of memory
void kvtx_destroy(kvtx_transmitter* tx);  // null is fine
// Checks and prepares the sequence (steps are copied): 0, or -1 with kvtx_error set.
int kvtx_start(kvtx_transmitter* tx, const kvl_tx_settings* settings, const kvl_step* steps,
               int nsteps);
// Fills out[0..n-1] (zeros after the end); returns how many belong to the sequence.
int kvtx_render(kvtx_transmitter* tx, float* out, int n);
void kvtx_stop(kvtx_transmitter* tx);                    // ramp down at the next sample
int kvtx_set_level(kvtx_transmitter* tx, double level);  // 0, or -1 unless 0 < level <= 1
void kvtx_status(const kvtx_transmitter* tx, kvl_tx_report* report);
const char* kvtx_error(const kvtx_transmitter* tx);  // "no transmitter" for null
// A failure met outside (the C boundary's guard): the text, and the
// transmitter left idle as after a refused start. Null is fine.
void kvtx_fail(kvtx_transmitter* tx, const char* text);
int kvtx_rate(const kvtx_transmitter* tx);       // 0 until a successful start
double kvtx_step_seconds(const kvl_step* step);  // -1 for an invalid step
