#pragma once
// Settings and signals of simulated recordings, shared by the tests and the
// benchmarks (no test framework needed; sim_recording.h adds the checked
// rendering the tests use).
#include <cstdint>
#include <string>

#include "sim/sim.h"
#include "sim/support/transmitter.h"

namespace simrec {

// The settings of one recording; the rest stays at the simulator's defaults
// (noise RMS 0.05, no noise-free parts kept).
inline kvsim::Config config(int rate, double seconds, bool iq, uint64_t seed, bool noise = true)
{
    kvsim::Config cfg;
    cfg.rate = rate;
    cfg.seconds = seconds;
    cfg.iq = iq;
    cfg.seed = seed;
    cfg.noise = noise;
    return cfg;
}

// step at snr_db (dB in 2500 Hz) and freq_hz (an offset from the centre for
// I/Q) from start_s in the file, drifting drift_hz_s.
inline kvsim::Signal signal(const kvl_step& step, double snr_db, double freq_hz,
                            double start_s = 0.0, double drift_hz_s = 0.0)
{
    kvsim::Signal s;
    s.step = step;
    s.snr_db = snr_db;
    s.freq_hz = freq_hz;
    s.start_s = start_s;
    s.drift_hz_s = drift_hz_s;
    return s;
}

// An unkeyed carrier of `seconds` from the start of the recording.
inline kvsim::Signal carrier(double snr_db, double freq_hz, double seconds)
{
    return signal(txsupport::timed_step(KVL_STEP_CARRIER, seconds), snr_db, freq_hz);
}

// The OPERA frame of call in sub-mode mode; *ok (when given) tells whether
// the encoder took the callsign (the step stays cleared when it did not).
inline kvsim::Signal opera_signal(const std::string& call, double mode, double snr_db,
                                  double freq_hz, double start_s, double drift_hz_s = 0.0,
                                  bool* ok = nullptr)
{
    kvl_step step{};
    const bool encoded = kvsim::opera_step(call, mode, step);
    if (ok)
        *ok = encoded;
    return signal(step, snr_db, freq_hz, start_s, drift_hz_s);
}

// The KAVRO frame of call: KVS for an empty locator, else KVL; *ok as above.
inline kvsim::Signal kavro_signal(const std::string& call, const std::string& locator,
                                  double snr_db, double freq_hz, double start_s,
                                  double drift_hz_s = 0.0, bool* ok = nullptr)
{
    kvl_step step{};
    const bool encoded = kvsim::kavro_step(call, locator, step);
    if (ok)
        *ok = encoded;
    return signal(step, snr_db, freq_hz, start_s, drift_hz_s);
}

}  // namespace simrec
