#pragma once
// Simulated recordings for the spectrogram, refinement and scan tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"

namespace dsp_sim {

// An Op05 OPERA frame.
inline kvsim::Signal opera(double snr_db, double freq, double start_s, double drift = 0.0,
                           const char* call = "PA3XYZ") {
    kvsim::Signal s;
    EXPECT_TRUE(kvsim::opera_step(call, 0.5, s.step));
    s.snr_db = snr_db;
    s.freq_hz = freq;
    s.start_s = start_s;
    s.drift_hz_s = drift;
    return s;
}

// An unkeyed carrier from the start of the recording.
inline kvsim::Signal carrier(double snr_db, double freq, double seconds) {
    kvsim::Signal s;
    s.step.kind = KVL_STEP_CARRIER;
    s.step.seconds = seconds;
    s.snr_db = snr_db;
    s.freq_hz = freq;
    return s;
}

inline kvsim::Recording render(const std::vector<kvsim::Signal>& sig, double seconds,
                               uint64_t seed, bool iq = false, int rate = 12000,
                               bool noise = true) {
    kvsim::Config cfg;
    cfg.rate = rate;
    cfg.seconds = seconds;
    cfg.iq = iq;
    cfg.seed = seed;
    cfg.noise = noise;
    kvsim::Recording rec;
    std::string err;
    EXPECT_TRUE(kvsim::render(cfg, sig, rec, &err)) << err;
    return rec;
}

}  // namespace dsp_sim
