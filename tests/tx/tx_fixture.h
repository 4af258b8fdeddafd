/*
 * Builds settings and sequence steps for the transmitter tests, renders whole sequences and models
 * the expected envelope. Steps start zeroed, so a field a builder does not set stays 0, and they
 * are not validated, which lets tests build bad ones on purpose. render_all drives a started
 * transmitter to its end, and rise and fall give the ramp shapes its output is compared with.
 */
#pragma once
// Small builders for transmitter tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/support/transmitter.h"
#include "tx/kvtx_internal.h"

namespace txtest {

using txsupport::make_tx;
using txsupport::start;
using txsupport::TxPtr;

inline kvl_tx_settings settings(int rate = 8000, double ramp = 0.005, double level = 0.5,
                                double tone = 1000.0)
{
    return txsupport::settings(rate, ramp, level, tone);
}

inline kvl_step carrier(double seconds, int kind = KVL_STEP_CARRIER, int hold = 0)
{
    return txsupport::timed_step(kind, seconds, hold);
}

inline kvl_step pause(double seconds, int hold = 0)
{
    return carrier(seconds, KVL_STEP_PAUSE, hold);
}

inline kvl_step frame(const std::vector<int>& symbols, double symbol_seconds, double spacing = 0.0,
                      double offset = 0.0)
{
    kvl_step s{};
    s.kind = KVL_STEP_FRAME;
    s.count = (int)symbols.size();
    s.symbol_seconds = symbol_seconds;
    s.spacing = spacing;
    s.offset = offset;
    // Symbols beyond the array are dropped, but count keeps the full number.
    for (size_t i = 0; i < symbols.size() && i < sizeof s.symbols; ++i)
        s.symbols[i] = (uint8_t)symbols[i];
    return s;
}

inline kvl_step cw(const char* text, double wpm = 0.0)
{
    kvl_step s{};
    s.kind = KVL_STEP_CW;
    s.wpm = wpm;
    // May fill all 32 bytes without a NUL: the transmitter must cope.
    std::memcpy(s.text, text, std::min(std::strlen(text), sizeof s.text));
    return s;
}

// Renders until the transmitter returns 0, in blocks of the given sizes (cycled).
inline std::vector<float> render_all(kvtx_transmitter* tx, const std::vector<int>& blocks = {4096})
{
    std::vector<float> out;
    std::vector<float> buf;
    for (size_t b = 0;; ++b) {
        const int n = blocks[b % blocks.size()];
        // Ones expose samples that kvtx_render leaves unwritten after the end.
        buf.assign(n, 1.f);
        const int got = kvtx_render(tx, buf.data(), n);
        for (int i = got; i < n; ++i)
            if (buf[i] != 0.f)
                return {};  // samples after the end must be zero
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        // A short block marks the end. A sequence ending exactly on a block edge takes one more
        // call, which returns 0.
        if (got < n)
            return out;
    }
}

// Raised-cosine ramp over x = 0 to 1, so rise(0.5) = 0.5; fall is 1 - rise.
inline double rise(double x) { return x < 1.0 ? 0.5 * (1.0 - std::cos(M_PI * x)) : 1.0; }
inline double fall(double x) { return x < 1.0 ? 0.5 * (1.0 + std::cos(M_PI * x)) : 0.0; }

}  // namespace txtest
