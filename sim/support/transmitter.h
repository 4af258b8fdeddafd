#pragma once
// Shared by the transmitter, audio and simulator tests: an owning transmitter
// handle, settings, a started sequence and timed steps.
#include <memory>
#include <vector>

#include "tx/kvtx.h"

namespace txsupport {

struct TxDeleter {
    void operator()(kvtx_transmitter* tx) const { kvtx_destroy(tx); }
};
using TxPtr = std::unique_ptr<kvtx_transmitter, TxDeleter>;

inline TxPtr make_tx() { return TxPtr(kvtx_create()); }

// The library defaults with these fields replaced.
inline kvl_tx_settings settings(int rate, double ramp, double level, double tone)
{
    kvl_tx_settings s{};
    kvtx_settings_default(&s);
    s.rate = rate;
    s.ramp = ramp;
    s.level = level;
    s.tone = tone;
    return s;
}

// A transmitter started on the given sequence (null when the start fails).
inline TxPtr start(const kvl_tx_settings& s, const std::vector<kvl_step>& steps)
{
    TxPtr tx = make_tx();
    if (!tx || kvtx_start(tx.get(), &s, steps.data(), (int)steps.size()) != 0)
        return nullptr;
    return tx;
}

// A step of kind (carrier, pause) lasting seconds; tone 0 is the settings' tone.
inline kvl_step timed_step(int kind, double seconds, int hold = 0, double tone = 0.0)
{
    kvl_step s{};
    s.kind = kind;
    s.seconds = seconds;
    s.hold = hold;
    s.tone = tone;
    return s;
}

}  // namespace txsupport
