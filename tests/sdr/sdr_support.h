#pragma once
// What the SDR tests share: the kvfile module on SoapySDR's search path, and
// kavrosim I/Q recordings written as the module plays them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/sim_recording.h"

namespace sdrtest {

// Set before any SoapySDR call of the process (and inherited by the programs
// it runs): the module folder of the build.
[[maybe_unused]] inline const int kPluginPath = setenv("SOAPY_SDR_PLUGIN_PATH", KV_SDR_MODULES, 1);

// An I/Q recording of the signals (offsets from the centre) at rate Hz, as
// 32-bit float, in the test's working folder.
inline std::string iq_file(const std::string& name, const std::vector<kvsim::Signal>& signals,
                           double seconds, int rate, bool noise = true, uint64_t seed = 7)
{
    const kvsim::Recording rec =
        simrec::render(simrec::config(rate, seconds, true, seed, noise), signals);
    std::string err;
    EXPECT_TRUE(kvsim::write(name, rec, true, false, &err)) << err;
    return name;
}

}  // namespace sdrtest
