#pragma once
// Simulated PI4 recordings and the codec-level receive chain (resample,
// synchronise, demodulate, Fano) shared by the PI4 tests and benchmarks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pi4/pi4dec.h"
#include "pi4/pi4demod.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4resample.h"
#include "pi4/pi4sync.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"
#include "tx/kvtx.h"

namespace pi4test {

// The frame step as the PI4 producer fills it; invert_sync flips the sync
// bit of every symbol (a receiver that sees the pattern upside down).
inline kvl_step frame_step(const char* message, bool invert_sync = false)
{
    kvl_step s{};
    s.kind = KVL_STEP_FRAME;
    s.proto = 8;
    s.count = PI4_SYMBOLS;
    s.symbol_seconds = 1.0 / 6.0;
    s.spacing = PI4_SPACING_HZ;
    s.offset = PI4_OFFSET_HZ;
    std::snprintf(s.text, sizeof s.text, "%s", message);
    pi4_make_symbols(message, s.symbols);
    if (invert_sync)
        for (int j = 0; j < PI4_SYMBOLS; ++j)
            s.symbols[j] ^= 1;
    return s;
}

// One frame at the nominal frequency nominal_hz, starting at start_s.
inline kvsim::Recording record(const char* message, int rate, double seconds, double start_s,
                               double nominal_hz, double snr_db, uint64_t seed,
                               bool invert_sync = false, bool noise = true)
{
    const kvsim::Config cfg = simrec::config(rate, seconds, false, seed, noise);
    const kvsim::Signal sig =
        simrec::signal(frame_step(message, invert_sync), snr_db, nominal_hz, start_s);
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, {sig}, rec, &err)) {
        std::fprintf(stderr, "render: %s\n", err.c_str());
        std::abort();
    }
    return rec;
}

// The samples at 12 000 Hz (a copy when the rate is already right).
inline std::vector<double> at_12k(const std::vector<double>& x, int rate)
{
    double* out = nullptr;
    int64_t n = 0;
    if (resample_to_rate(x.data(), static_cast<int64_t>(x.size()), rate, PI4_RATE, &out, &n) != 0)
        return {};
    std::vector<double> y(out, out + n);
    std::free(out);
    return y;
}

struct Result {
    bool synced = false;
    bool decoded = false;
    double dt = 0, f0 = 0, quality = 0;
    int polarity = 0;
    uint32_t fano_metric = 0;
    std::string message;
};

// Codec-level receive: sync over start times 0..t_range s and tone-0
// frequencies around nominal_hz - 117.1875 +- tol, then metrics and Fano.
inline Result receive(const std::vector<double>& x12k, double nominal_hz, double tol,
                      double t_range)
{
    Result r;
    if (pi4_sync(x12k.data(), static_cast<int64_t>(x12k.size()), &r.dt, &r.f0, &r.quality,
                 &r.polarity, nominal_hz + PI4_OFFSET_HZ, tol, t_range, 1.0 / 60.0) != 0)
        return r;
    r.synced = true;
    std::vector<float> xf(x12k.begin(), x12k.end());
    float metrics[PI4_SYMBOLS];
    if (pi4_symbol_metrics(xf.data(), static_cast<int64_t>(xf.size()), r.polarity, metrics, r.dt,
                           r.f0) != 0)
        return r;
    char msg[PI4_MESSAGE_LEN + 1];
    if (pi4_decode_message(metrics, msg, &r.fano_metric) == 0) {
        r.decoded = true;
        r.message = msg;
    }
    return r;
}

}  // namespace pi4test
