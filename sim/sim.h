#pragma once
// Recording simulator: beacon frames rendered through the transmitter, passed
// through a channel (drift, fading, spread) and mixed with seeded white noise.
//
// SNR convention (the one the decoders report): SNR = 10 log10(P / (N0 x 2500 Hz)),
// P the signal power averaged over the whole frame (OPERA: carrier power x
// 120/239), N0 the one-sided noise power density of the recorded noise.
// carrier_on_snr selects P = carrier power while keyed instead.
//
// Noise: real audio, N(0, noise_rms^2) per sample, white over 0..rate/2, so
// N0 = 2 noise_rms^2 / rate; a carrier of amplitude A has power A^2 / 2.
// I/Q: N(0, noise_rms^2) on each rail, complex noise over -rate/2..rate/2,
// N0 = 2 noise_rms^2 / rate as well; a carrier A e^(jwt) has power A^2.
// Fading and spread multiply the signal by a unit-mean-power complex Gaussian
// process, so the SNR above is that of the unfaded signal.
//
// Rendering: each frame is rendered by the transmitter (real ramps, FSK phase
// continuity) twice, the second copy a quarter cycle ahead, which gives the
// exact complex envelope; that is shifted to the carrier with the drift and a
// random phase. Frequency at frame time t: freq_hz + drift_hz_s x t.
//
// Determinism: the generators are written out below (splitmix64 seeding
// xoshiro256**, Box-Muller); the same seed gives the same samples and bytes.
// Noise, and the phases and fading of signal i, come from separate streams of
// the seed, so adding a signal does not change the noise.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tx/kvtx.h"

namespace kvsim {

struct Signal {
    kvl_step step{};            // the frame (KVL_STEP_FRAME), e.g. from opera_step(); a
                                // carrier or CW step is accepted too. step.tone is ignored.
    double snr_db = -10.0;      // dB in 2500 Hz, convention above
    double freq_hz = 1500.0;    // carrier (symbol 0 tone + offset for FSK is the step's business);
                                // for I/Q output: offset from the centre, may be negative
    double start_s = 0.0;       // frame start in the file; may be < 0 or run past the end
    double drift_hz_s = 0.0;    // linear drift from the frame start
    double fading_bw_hz = 0.0;  // Rayleigh fading bandwidth, 0 = none
    double spread_hz = 0.0;     // frequency spread (rain scatter) width, 0 = none
    // Carrier phase at the frame start, radians; NaN draws it at random (the
    // draw is made either way, so the fading streams do not move).
    double phase_rad = std::numeric_limits<double>::quiet_NaN();
};

// One signal sent n times, period_s apart from the start of one frame to the
// start of the next (>= the frame for frames that do not overlap). Drift
// continues across the repeats (frame k starts at freq_hz + drift_hz_s x k
// period_s). The 1-based repeat numbers in skip stay silent (a beacon that
// was not heard in those periods). coherent: one phase-stable carrier, frame
// k's phase where a continuous carrier starting with phase 0 would be;
// otherwise each frame has its own random phase. Repeats left silent are not
// in the result.
std::vector<Signal> repeat_signal(const Signal& s, int n, double period_s,
                                  const std::vector<int>& skip, bool coherent);

struct Config {
    int rate = 12000;       // output sample rate, Hz (8000..384000)
    double seconds = 60.0;  // file length (0 < seconds <= 86400)
    bool iq = false;        // stereo I/Q (left I, right Q) instead of real audio
    uint64_t seed = 1;      // noise, carrier phases, fading: same seed, same file
    bool carrier_on_snr = false;
    bool noise = true;  // false: signals only (noise-free)
    double noise_rms =
        0.05;  // noise sample RMS in full-scale units (real: per sample; I/Q: per rail)
    bool keep_parts = false;  // also keep the noise-free signal sum (Recording::sx, sq)
    // Static crashes (impulsive atmospheric noise): bursts of white Gaussian
    // noise at Poisson times, each starting at a power crash_db above the
    // noise (times an exponential factor of mean 1) and decaying with the time
    // constant crash_ms. From their own streams of the seed; part of the noise
    // (not in sx, sq; absent with noise = false).
    double crash_rate = 0.0;  // bursts per second, 0 = none (0..100)
    double crash_db = 30.0;   // mean starting power over the noise power, dB (-20..80)
    double crash_ms = 10.0;   // decay time constant, ms (0.1..1000)
    // render_to_file: "YYYY-MM-DDTHH:MM:SS" writes a broadcast-WAV bext chunk
    // with that origination date and time; empty: none.
    std::string origination;
};

// What render made of one signal.
struct Placed {
    double amplitude = 0.0;       // carrier peak amplitude, full-scale units
    double carrier_power = 0.0;   // while keyed: A^2 / 2 (real) or A^2 (I/Q)
    double keyed_fraction = 0.0;  // average power / carrier power (OPERA 120/239, FSK 1)
    double phase = 0.0;           // random carrier phase at the frame start, radians
    int64_t first = 0;            // file sample of the frame's first sample (may be < 0)
    int64_t samples = 0;          // frame length in samples, final ramp included
    double seconds = 0.0;         // step duration (kvtx_step_seconds)
};

// A rendered recording; samples in full-scale units (+-1 = 16-bit full scale).
struct Recording {
    int rate = 0;
    bool iq = false;
    std::vector<double> x;       // real audio, or I for I/Q
    std::vector<double> q;       // Q for I/Q, empty otherwise
    double n0 = 0.0;             // one-sided noise power density used, per Hz
    std::vector<double> sx;      // with keep_parts: the signals without noise (real, or I)
    std::vector<double> sq;      // with keep_parts and I/Q: Q of the signals
    std::vector<Placed> placed;  // one per signal, in order
};

// The OPERA frame step for a callsign in sub-mode mode (0.5 .. 32). Returns
// false (and leaves step cleared) for a callsign the encoder refuses.
bool opera_step(const std::string& call, double mode, kvl_step& step);

// The KAVRO frame step: KVS (239 chips) for an empty locator, else KVL (321
// chips, label "CALL LOCATOR"); 0.128 s chips. false (step cleared) for a
// callsign or locator the encoder refuses.
bool kavro_step(const std::string& call, const std::string& locator, kvl_step& step);

// The PI4 frame step of a message of 1 to 8 characters of the PI4 alphabet
// (lower case accepted): 146 symbols of 1/6 s, tones 234.375 Hz apart with
// symbol 0 at -117.1875 Hz from freq_hz. false (step cleared) otherwise.
bool pi4_step(const std::string& message, kvl_step& step);

// Checks a configuration and its signals as render() does, without rendering.
// placed (may be null) receives the placement of each signal.
bool check(const Config& cfg, const std::vector<Signal>& signals, std::vector<Placed>* placed,
           std::string* err);

// Renders the recording. Returns false with a message in err on bad input.
bool render(const Config& cfg, const std::vector<Signal>& signals, Recording& out,
            std::string* err);

// Writes a recording as 16-bit PCM WAV (mono or stereo I/Q), or float32 I/Q;
// rf64 selects the RF64/ds64 container. Returns false with a message in err.
bool write(const std::string& path, const Recording& rec, bool float32, bool rf64,
           std::string* err);

// Renders and writes block by block (memory stays bounded for long files);
// the same bytes as render() then write(). placed may be null; clipped (may
// be null) receives the number of 16-bit samples clamped to full scale. On
// failure no file is left behind.
bool render_to_file(const Config& cfg, const std::vector<Signal>& signals, const std::string& path,
                    bool float32, bool rf64, std::vector<Placed>* placed, uint64_t* clipped,
                    std::string* err);

// Signal power for an SNR under the convention above: P = 10^(snr/10) x N0 x 2500.
double snr_power(double snr_db, double n0);

// Seeded generator: splitmix64 fills the state of xoshiro256** from (seed,
// stream); gauss() is Box-Muller, both values of a pair used in turn.
struct Rng {
    uint64_t s[4];
    bool have_spare = false;
    double spare = 0.0;

    Rng(uint64_t seed, uint64_t stream);
    uint64_t next();
    double uniform();  // [0, 1), 53 bits
    double gauss();    // N(0, 1)
};

}  // namespace kvsim
