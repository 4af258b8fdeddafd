#pragma once
// Simulated recordings for the spectrogram, refinement and scan tests.
#include "support/sim_recording.h"

namespace dsp_sim {

using simrec::carrier;
using simrec::render;

// An Op05 OPERA frame.
inline kvsim::Signal opera(double snr_db, double freq, double start_s, double drift = 0.0,
                           const char* call = "PA3XYZ")
{
    return simrec::opera(call, 0.5, snr_db, freq, start_s, drift);
}

}  // namespace dsp_sim
