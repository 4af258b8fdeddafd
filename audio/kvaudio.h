#pragma once
// Sound-card capture and playback through PortAudio.
//
// Capture: one device (or samples pushed by the caller) is mixed to mono,
// low-pass filtered and decimated by D to the capture rate C = R / D (about
// 11025-12000 Hz), and kept in a ring of the last N capture samples. Output:
// a prepared transmitter is rendered from the output callback, optionally
// starting at a given UTC time.
//
// Threads: PortAudio's input thread is the only producer of the ring and the
// program's thread reads it; PortAudio's output thread renders the
// transmitter (kvaudio_internal.h has the details).
#include <cstdint>

#include "audio/kvaudio_records.h"
#include "tx/kvtx.h"

// The audio object; its layout and callbacks are in kvaudio_internal.h.
struct kva_audio;

int kva_available();                                       // 1: sound-card support is built in
int kva_device_count();                                    // 0 when PortAudio is unusable
int kva_device_info(int index, kvl_audio_device* device);  // 0, or -1
kva_audio* kva_create();                                   // null when out of memory
void kva_destroy(kva_audio* a);                            // null is fine
// device: index, KVL_AUDIO_DEFAULT or KVL_AUDIO_NONE; rate <= 0: the device's
// default; seconds <= 0: 60. 0, or -1 with kva_error set.
int kva_start_input(kva_audio* a, int device, int rate, double seconds);
// Push mode only: frames accepted, or -1.
int kva_push(kva_audio* a, const float* samples, int frames, int channels);
// Copies the newest min(count, W, N) capture samples, oldest first. While a
// device stream runs, at most N - min(C, N / 2): the producer keeps writing
// during the copy, and that slack keeps it off the samples being copied.
int kva_last(kva_audio* a, float* dst, int count);
// I/Q capture (see libkvcore.h: kvl_audio_start_input_iq and the rest).
int kva_start_input_iq(kva_audio* a, int device, int rate, double seconds, int swap);
int kva_push_iq(kva_audio* a, const float* frames, int count);
int kva_last_iq(kva_audio* a, float* dst, int count);
void kva_input_stats(kva_audio* a, kvl_audio_stats* stats);
void kva_stop_input(kva_audio* a);
int kva_start_output(kva_audio* a, int device, kvtx_transmitter* tx);
// when: UTC start time in seconds, 0 = at once. 0, or -1 with kva_error set.
int kva_start_output_at(kva_audio* a, int device, kvtx_transmitter* tx, double when);
int kva_output_active(kva_audio* a);      // 1 while the output stream is active
double kva_output_started(kva_audio* a);  // UTC converter time of the first sample, 0 before
double kva_output_latency(kva_audio* a);  // seconds, 0 before a stream was opened
void kva_stop_output(kva_audio* a);
const char* kva_error(const kva_audio* a);      // "no audio" for null
void kva_fail(kva_audio* a, const char* text);  // sets the error text; null is fine
