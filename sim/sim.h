#pragma once
// Recording simulator: beacon frames rendered through the transmitter, passed
// through a channel (drift, fading, spread) and mixed with seeded white noise.
//
// SNR convention (the one the decoders report): SNR = 10 log10(P / (N0 x 2500 Hz)),
// P the signal power averaged over the whole frame (OPERA: carrier power x
// 120/239), N0 the one-sided noise power density of the recorded noise.
// carrier_on_snr selects P = carrier power while keyed instead.
#include <cstdint>
#include <string>
#include <vector>

#include "kvtx.h"

namespace kvsim {

struct Signal {
    kvl_step step{};            // the frame (KVL_STEP_FRAME), e.g. from opera_step()
    double snr_db = -10.0;      // dB in 2500 Hz, convention above
    double freq_hz = 1500.0;    // carrier (symbol 0 tone + offset for FSK is the step's business);
                                // for I/Q output: offset from the centre, may be negative
    double start_s = 0.0;       // frame start in the file; may be < 0 or run past the end
    double drift_hz_s = 0.0;    // linear drift from the frame start
    double fading_bw_hz = 0.0;  // Rayleigh fading bandwidth, 0 = none
    double spread_hz = 0.0;     // frequency spread (rain scatter) width, 0 = none
};

struct Config {
    int rate = 12000;           // output sample rate, Hz
    double seconds = 60.0;      // file length
    bool iq = false;            // stereo I/Q (left I, right Q) instead of real audio
    uint64_t seed = 1;          // noise, carrier phases, fading: same seed, same file
    bool carrier_on_snr = false;
    bool noise = true;          // false: signals only (noise-free)
    double noise_rms = 0.05;    // noise sample RMS in full-scale units (real: per sample; I/Q: per rail)
};

// A rendered recording; samples in full-scale units (+-1 = 16-bit full scale).
struct Recording {
    int rate = 0;
    bool iq = false;
    std::vector<double> x;      // real audio, or I for I/Q
    std::vector<double> q;      // Q for I/Q, empty otherwise
    double n0 = 0.0;            // one-sided noise power density used, per Hz
};

// The OPERA frame step for a callsign in sub-mode mode (0.5 .. 32). Returns
// false (and leaves step cleared) for a callsign the encoder refuses.
bool opera_step(const std::string& call, double mode, kvl_step& step);

// Renders the recording. Returns false with a message in err on bad input.
bool render(const Config& cfg, const std::vector<Signal>& signals, Recording& out, std::string* err);

// Writes a recording as 16-bit PCM WAV (mono or stereo I/Q), or float32 I/Q;
// rf64 selects the RF64/ds64 container. Returns false with a message in err.
bool write(const std::string& path, const Recording& rec, bool float32, bool rf64, std::string* err);

}  // namespace kvsim
