#pragma once
// Helpers of the audio tests: carrier and pause steps, a started transmitter,
// an owning audio handle and the UTC clock.
#include <ctime>
#include <memory>
#include <vector>

#include "audio/kvaudio_internal.h"
#include "sim/support/transmitter.h"
#include "tx/kvtx.h"

namespace kvtest {

inline kvl_step carrier(double seconds, double tone = 0.0)
{
    return txsupport::timed_step(KVL_STEP_CARRIER, seconds, 0, tone);
}

// Silence with the transmitter kept keyed.
inline kvl_step pause(double seconds) { return txsupport::timed_step(KVL_STEP_PAUSE, seconds, 1); }

using txsupport::TxPtr;

// A transmitter with the sequence started at rate Hz, tone 1000 Hz, the given
// level and 5 ms ramps; null when the start fails.
inline TxPtr started_tx(const std::vector<kvl_step>& steps, int rate = 48000, double level = 0.5)
{
    return txsupport::start(txsupport::settings(rate, 0.005, level, 1000.0), steps);
}

struct AudioDeleter {
    void operator()(kva_audio* a) const { kva_destroy(a); }
};
using AudioPtr = std::unique_ptr<kva_audio, AudioDeleter>;

inline double utc_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace kvtest
