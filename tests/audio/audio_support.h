#pragma once
// Helpers of the audio tests: carrier and pause steps, a started transmitter,
// an owning audio handle and the UTC clock.
#include <ctime>
#include <memory>
#include <vector>

#include "kvaudio.h"
#include "kvtx.h"

namespace kvtest {

inline kvl_step carrier(double seconds, double tone = 0.0)
{
    kvl_step s{};
    s.kind = KVL_STEP_CARRIER;
    s.seconds = seconds;
    s.tone = tone;
    return s;
}

inline kvl_step pause(double seconds)
{
    kvl_step s{};
    s.kind = KVL_STEP_PAUSE;
    s.seconds = seconds;
    s.hold = 1;
    return s;
}

struct TxDeleter {
    void operator()(kvtx_transmitter* tx) const { kvtx_destroy(tx); }
};
using TxPtr = std::unique_ptr<kvtx_transmitter, TxDeleter>;

// A transmitter with the sequence started at rate Hz, tone 1000 Hz, the given
// level and 5 ms ramps; null when the start fails.
inline TxPtr started_tx(const std::vector<kvl_step>& steps, int rate = 48000, double level = 0.5)
{
    TxPtr tx(kvtx_create());
    kvl_tx_settings set{};
    kvl_tx_settings_default(&set);
    set.rate = rate;
    set.tone = 1000.0;
    set.level = level;
    if (!tx || kvtx_start(tx.get(), &set, steps.data(), int(steps.size())) != 0)
        return nullptr;
    return tx;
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
