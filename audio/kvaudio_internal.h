#pragma once
// What only the audio module and its tests use: the object behind an audio
// handle, the capture set-up and the PortAudio callbacks. Callers use kvaudio.h.
//
// Threads: in_cb (PortAudio's input thread) is the only producer of the ring;
// the program's thread reads it. The count W is published with release order
// after each block and read with acquire order before a copy, so every sample
// below W is complete. out_cb (PortAudio's output thread) renders the
// transmitter. The callbacks allocate nothing, lock nothing, print nothing.
#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/kvaudio.h"

enum { KVA_ERR_LEN = 200, KVA_MAX_PUSH_CHANNELS = 16 };

// The object behind an audio handle (created zeroed). Fields marked [in] are
// written by the capture producer (in_cb, or kva_push on the caller's thread),
// [out] by out_cb; the atomics are what the program's thread reads meanwhile.
struct kva_audio {
    // capture; set up before the stream starts, freed after it has stopped
    int32_t running = 0;              // capture running (device or push mode)
    int32_t rate_in = 0;              // R, device rate in Hz
    int32_t decim = 0;                // D
    int32_t rate = 0;                 // C = R / D, capture rate in Hz
    int32_t ntaps = 0;                // T
    std::unique_ptr<float[]> taps;    // T taps, unity gain at 0 Hz
    std::unique_ptr<float[]> hist;    // [in] T mono input values, cyclic
    int32_t hist_pos = 0;             // [in] next history slot
    int32_t phase = 0;                // [in] input frames since the last capture sample
    std::unique_ptr<float[]> ring;    // [in] N capture samples; sample k at index k mod N
                                      // (I/Q: N pairs, I at 2 (k mod N), Q after it)
    int32_t iq = 0;                   // 0 mono; 1 I/Q (left I); 2 I/Q swapped (left Q)
    int64_t ring_len = 0;             // N
    std::atomic<int64_t> written{0};  // [in] W, capture samples written since the start

    // 100 ms block statistics
    double blk_peak = 0.0;                // [in] running peak (absolute value)
    double blk_sum = 0.0;                 // [in] running sum of squares
    int32_t blk_count = 0;                // [in] samples in the block
    int32_t blk_len = 0;                  // C / 10
    std::atomic<double> peak_db{-120.0};  // [in] peak of the last completed block, dBFS
    std::atomic<double> rms_db{-120.0};   // [in] rms of the last completed block, dBFS
    std::atomic<int32_t> overruns{0};     // [in] callbacks flagged with an input overflow

    double in_latency = 0.0;  // seconds, from the stream information
    int32_t in_channels = 0;  // channels per frame of the input stream
    PaStream* in_stream = nullptr;

    // output
    kvtx_transmitter* tx = nullptr;  // being played; owned by the caller
    int32_t out_channels = 0;
    double when = 0.0;                      // requested UTC start time in seconds, 0 = at once
    std::atomic<int32_t> started{0};        // [out] 1 once the first sample is scheduled
    double out_latency = 0.0;               // seconds, from the stream information
    std::atomic<double> start_time{0.0};    // [out] UTC converter time of the first sample
    std::atomic<int64_t> out_callbacks{0};  // [out] completed output callbacks
    PaStream* out_stream = nullptr;

    char err[KVA_ERR_LEN] = {};
};

// Prepares the capture buffers for device rate R and a ring of S seconds:
// D = max(1, R / 11025), C = R / D, T = 16 D + 1 Blackman-windowed sinc taps
// cut off at 0.4 C (one tap of 1 below 22050 Hz), N = max(C, C S). Statistics
// and counters are cleared. 0, or -1 when out of memory (nothing allocated).
int setup_capture(kva_audio* a, int rate, double seconds);
// Mixes F frames of K interleaved channels to mono, filters, decimates and
// stores them; then publishes the new W. Producer side only.
void feed(kva_audio* a, const float* samples, long frames, int channels);
// I/Q: N = max(R, R S) complex samples at the device rate (no filter, no
// decimation); swap: the left channel is Q. 0, or -1 when out of memory.
int setup_capture_iq(kva_audio* a, int rate, double seconds, bool swap);
// Stores F frames of K >= 2 interleaved channels (the first two are the pair)
// as complex samples, in the order set up; then publishes the new W. Any
// producer of complex samples (sound card, file, receiver) comes here.
void feed_iq(kva_audio* a, const float* samples, long frames, int channels);
// PortAudio callbacks; user data is the kva_audio.
int in_cb(const void* input, void* output, unsigned long frames,
          const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user);
int out_cb(const void* input, void* output, unsigned long frames,
           const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user);
