#pragma once
// Simulated KAVRO recordings decoded through the pipeline entries with the
// KAVRO pass, for the pass tests: frames, blocks, parameters, and the check
// of every diagnostic line against the pipeline's and the pass's formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/kavropass.h"
#include "proto/kvproto.h"
#include "support/pipe_decode.h"
#include "support/sim_recording.h"

namespace kavropass_test {

using pipetest::Decode;
using pipetest::find;

struct Frame {
    const char* call;
    const char* locator;  // "" for KVS
    double snr_db;
    double freq;
    double start;
    double drift_hz_s = 0.0;
};

struct Block {
    double seconds = 45.0;
    int rate = 12000;
    bool iq = false;
    uint64_t seed = 1;
};

inline constexpr double kChip = 0.128;  // Op05, s

inline int frame_chips(const Frame& f) { return f.locator[0] ? 321 : 239; }
inline int proto_of(const Frame& f) { return f.locator[0] ? KV_PROTO_KVL : KV_PROTO_KVS; }
// The carrier at the middle of the frame, where the pass reports it.
inline double mid_freq(const Frame& f)
{
    return f.freq + f.drift_hz_s * 0.5 * frame_chips(f) * kChip;
}

inline kvsim::Signal frame_signal(const Frame& f)
{
    return simrec::kavro(f.call, f.locator, f.snr_db, f.freq, f.start, f.drift_hz_s);
}

inline kvsim::Recording record(const Block& b, const std::vector<kvsim::Signal>& signals)
{
    return simrec::render(signals, b.seconds, b.seed, b.iq, b.rate);
}

inline kvsim::Recording record(const Block& b, const std::vector<Frame>& frames)
{
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(frame_signal(f));
    return record(b, sig);
}

inline kv_params kavro_params()
{
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_KVS | KV_PROTO_KVL;
    return p;
}

inline void expect_well_formed_diag(const std::string& diag)
{
    static const char* const FORMATS[] = {
        "kavrod: recording too short or invalid for Op%g\n",
        "Baseband: %.0f Hz around %.2f Hz, chip %.3f s = %d samples, bins %.3f Hz, %ld positions "
        "x %d bins, drift search +/-%.3f Hz/s%s\n",
        "Spread mode: energy summed over %d bins = %.1f Hz, noise rescale %.2f\n",
        "Scan: %d frequenc%s above %.1f sigma\n",
        "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n",
        "%s score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
        "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz drift=%+.4f Hz/s chips=%d/%d : %s %s (%s, SNR "
        "%.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
        "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz : %s\n",
    };
    pipetest::expect_lines_of(diag, FORMATS, pipetest::DEEP_FORMATS);
}

inline Decode decode(const kvsim::Recording& rec, const kv_params& p, int max_spots = 64)
{
    Decode d = pipetest::decode(kv_table_kavro(), rec, p, max_spots);
    if (p.diag)
        expect_well_formed_diag(d.diag);
    return d;
}

// Number of times text occurs in diag.
inline int count_of(const std::string& diag, const std::string& text)
{
    int n = 0;
    for (size_t at = diag.find(text); at != std::string::npos; at = diag.find(text, at + 1))
        ++n;
    return n;
}

}  // namespace kavropass_test
