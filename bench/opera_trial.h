#pragma once
// One simulated recording of the OPERA sweeps (sensitivity, loss_table):
// 45 s at 12 kHz in Op05 (the frame plus 15 s in slower sub-modes: 76 s in
// Op1, 137 s in Op2), one frame of a random plausible callsign starting 0-10 s in,
// at 1500 +- 150 Hz with a drift of up to +-0.02 Hz/s, in white noise; and
// decoder settings given on the command line as key=value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "opera/kvcdeep.h"
#include "opera_calls.h"
#include "sim/sim.h"

namespace opera_trial {

constexpr int kRate = 12000;
constexpr int kKnown = 16;  // size of the -c list of the deep runs
constexpr int kFrameChips = 239;

// Recording length for a sub-mode: 45 s in Op05, the frame plus 15 s beyond.
inline double seconds_for(double mode)
{
    return mode <= 0.5 ? 45.0 : kFrameChips * 0.256 * mode + 15.0;
}

struct Trial {
    std::string call;  // sent callsign (also with signal off: the list holds it)
    kvsim::Signal s;   // its start, frequency and drift
    double mid = 0.0;  // carrier at the middle of the frame, Hz
    kvsim::Recording rec;
    std::vector<kvk_known> known;  // kKnown records, the sent call first
};

// The recording of seed; without signal the same draws, noise only.
inline Trial make(double snr, bool signal, uint64_t seed, double mode = 0.5)
{
    Trial t;
    kvsim::Rng rng(seed, 7);
    t.call = random_call(rng);
    t.known.resize(kKnown);
    kvc_known_init(t.call.c_str(), &t.known[0]);
    for (int k = 1; k < kKnown; ++k)
        kvc_known_init(random_call(rng).c_str(), &t.known[k]);

    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seconds = seconds_for(mode);
    cfg.seed = seed;
    std::vector<kvsim::Signal> sig;
    t.s.snr_db = snr;
    t.s.start_s = 10.0 * rng.uniform();
    t.s.freq_hz = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    t.s.drift_hz_s = 0.04 * (rng.uniform() - 0.5);
    if (signal) {
        kvsim::opera_step(t.call, mode, t.s.step);
        sig.push_back(t.s);
    }
    std::string err;
    if (!kvsim::render(cfg, sig, t.rec, &err)) {
        std::fprintf(stderr, "opera_trial: %s\n", err.c_str());
        std::exit(1);
    }
    // The drifting carrier sits at its mean frequency over the frame.
    t.mid = t.s.freq_hz + t.s.drift_hz_s * 0.5 * kFrameChips * 0.256 * mode;
    return t;
}

// Decoder settings: key=value, the kv_params field it sets.
struct Setting {
    const char* key;
    double* (*d)(kv_params&);
    int32_t* (*i)(kv_params&);
};
#define KV_D(field) [](kv_params& p) { return &p.field; }, nullptr
#define KV_I(field) nullptr, [](kv_params& p) { return &p.field; }
inline const Setting kSettings[] = {
    {"mode", KV_D(mode)},
    {"sigma", KV_D(cand_sigma)},
    {"refine", KV_I(refine_max)},
    {"depth", KV_I(opera.list_depth)},
    {"lead", KV_D(opera.lead_min)},
    {"off", KV_D(opera.off_limit)},
    {"plausible", KV_I(plausible_only)},
    {"osd", KV_I(opera.blind_osd)},
    {"margin", KV_D(opera.osd_margin)},
    {"slope", KV_D(opera.osd_loss_per_z)},
    {"z0", KV_D(opera.osd_z0)},
    {"offvar", KV_D(opera.osd_off_var)},
    {"llr", KV_I(opera.soft_llr)},
    {"workers", KV_I(threads)},  // the decoder's own threads
};
#undef KV_D
#undef KV_I

// Applies "key=value"; false for an unknown key.
inline bool apply(kv_params& p, const char* arg)
{
    const char* eq = std::strchr(arg, '=');
    if (!eq)
        return false;
    const std::string key(arg, eq);
    for (const Setting& s : kSettings)
        if (key == s.key) {
            if (s.d)
                *s.d(p) = std::atof(eq + 1);
            if (s.i)
                *s.i(p) = std::atoi(eq + 1);
            return true;
        }
    return false;
}

inline std::string keys()
{
    std::string k;
    for (const Setting& s : kSettings)
        k += std::string(k.empty() ? "" : ", ") + s.key;
    return k;
}

}  // namespace opera_trial
