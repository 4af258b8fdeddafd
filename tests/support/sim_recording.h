#pragma once
// Simulated recordings for GoogleTest programs: rendering, OPERA and KAVRO frames
// whose failures are reported as test failures (an empty recording or a
// cleared step is returned then).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace simrec {

inline kvsim::Recording render(const kvsim::Config& cfg, const std::vector<kvsim::Signal>& signals)
{
    kvsim::Recording rec;
    std::string err;
    EXPECT_TRUE(kvsim::render(cfg, signals, rec, &err)) << err;
    return rec;
}

// seconds of 12 kHz real audio (or of I/Q, or at another rate) with noise
// from seed unless noise is false.
inline kvsim::Recording render(const std::vector<kvsim::Signal>& signals, double seconds,
                               uint64_t seed, bool iq = false, int rate = 12000, bool noise = true)
{
    return render(config(rate, seconds, iq, seed, noise), signals);
}

// Renders the signals straight into a WAV file at path (a bext chunk when
// cfg.origination is set).
inline void render_file(const kvsim::Config& cfg, const std::vector<kvsim::Signal>& signals,
                        const std::string& path)
{
    std::vector<kvsim::Placed> placed;
    uint64_t clipped = 0;
    std::string err;
    EXPECT_TRUE(kvsim::render_to_file(cfg, signals, path, false, false, &placed, &clipped, &err))
        << err;
}

inline kvsim::Signal opera(const std::string& call, double mode, double snr_db, double freq_hz,
                           double start_s, double drift_hz_s = 0.0)
{
    bool ok = false;
    const kvsim::Signal s = opera_signal(call, mode, snr_db, freq_hz, start_s, drift_hz_s, &ok);
    EXPECT_TRUE(ok) << "no OPERA frame for " << call;
    return s;
}

inline kvsim::Signal kavro(const std::string& call, const std::string& locator, double snr_db,
                           double freq_hz, double start_s, double drift_hz_s = 0.0)
{
    bool ok = false;
    const kvsim::Signal s = kavro_signal(call, locator, snr_db, freq_hz, start_s, drift_hz_s, &ok);
    EXPECT_TRUE(ok) << "no KAVRO frame for " << call << " " << locator;
    return s;
}

}  // namespace simrec
