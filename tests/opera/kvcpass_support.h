#pragma once
// Simulated OPERA recordings and decodes through the pipeline entries, for
// the decode-pass tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "opera/kvcdeep.h"
#include "opera/kvcpass.h"
#include "proto/kvproto.h"
#include "support/pipe_decode.h"
#include "support/sim_recording.h"

namespace kvcpass_test {

struct Frame {
    const char* call;
    double snr_db;
    double freq;
    double start;
    double drift_hz_s = 0.0;
    double spread_hz = 0.0;
    double mode = 0.5;
};

struct Block {
    double seconds = 45.0;
    int rate = 12000;
    bool iq = false;
    uint64_t seed = 1;
};

inline kvsim::Signal frame_signal(const Frame& f)
{
    kvsim::Signal s = simrec::opera(f.call, f.mode, f.snr_db, f.freq, f.start, f.drift_hz_s);
    s.spread_hz = f.spread_hz;
    return s;
}

inline std::vector<kvsim::Signal> frame_signals(const std::vector<Frame>& frames)
{
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(frame_signal(f));
    return sig;
}

inline kvsim::Recording record(const Block& b, const std::vector<kvsim::Signal>& signals)
{
    return simrec::render(signals, b.seconds, b.seed, b.iq, b.rate);
}

inline kvsim::Recording record(const Block& b, const std::vector<Frame>& frames)
{
    return record(b, frame_signals(frames));
}

inline kv_params opera_params()
{
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    return p;
}

// Known callsigns as the program and the libraries keep them.
struct Known {
    std::vector<kvk_known> records;
    explicit Known(std::initializer_list<const char*> calls)
    {
        for (const char* c : calls) {
            kvk_known k;
            EXPECT_EQ(kvc_known_init(c, &k), 0) << c;
            records.push_back(k);
        }
    }
    void attach(kv_params& p) const
    {
        p.opera.known = records.data();
        p.opera.known_count = static_cast<int>(records.size());
    }
};

// Every diagnostic line must have one of the pipeline's and the pass's
// formats, whole and exactly.
inline void expect_well_formed_diag(const std::string& diag)
{
    static const char* const FORMATS[] = {
        "kavrod: recording too short or invalid for Op%g\n",
        "Baseband: %.0f Hz around %.2f Hz, chip %.3f s = %d samples, bins %.3f Hz, %ld positions "
        "x %d bins, drift search +/-%.3f Hz/s%s\n",
        "Spread mode: energy summed over %d bins = %.1f Hz, noise rescale %.2f\n",
        "Scan: %d frequenc%s above %.1f sigma\n",
        "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n",
        "Classic score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
        "Candidate %d: %s rejected, CRC twin %s only %.1f behind\n",
        "Candidate %d: ambiguous (%s / %s both valid), rejected\n",
        "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz score=%.1f : no "
        "valid frame (%d tried)\n",
        "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR %.1f dB): "
        "another signal\n",
        "Candidate %d: %s rejected, OFF chips uneven (variance %.2f, contrast %.2f, SNR %.1f dB): "
        "keying of another signal\n",
        "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s "
        "score=%.1f chips=%d/239 : %s (rank %d, SNR %.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
    };
    pipetest::expect_lines_of(diag, FORMATS, pipetest::DEEP_FORMATS);
}

using pipetest::Decode;
using pipetest::expect_same_decode;
using pipetest::expect_same_spot;
using pipetest::find;

// Decodes a recording through the entry its kind calls for; diagnostics
// are collected and checked when params.diag is set.
inline Decode decode(const kvsim::Recording& rec, const kv_params& p, int max_spots = 64)
{
    Decode d = pipetest::decode(kv_table_opera(), rec, p, max_spots);
    if (p.diag)
        expect_well_formed_diag(d.diag);
    return d;
}

// The wideband path with a given number of threads; kv_diag text collected.
inline Decode decode_wide(const kvsim::Recording& rec, const kv_params& p, int threads)
{
    Decode d = pipetest::decode_wide(kv_table_opera(), rec, p, threads);
    if (p.diag)
        expect_well_formed_diag(d.diag);
    return d;
}

// No spot, blind or deep (six known callsigns), in noise-only recordings.
inline void expect_no_spots_in_noise(uint64_t first_seed, int recordings)
{
    const Known known{"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM", "JA1ZZZ", "VK2AB"};
    for (int k = 0; k < recordings; ++k) {
        const kvsim::Recording rec = record(Block{.seed = first_seed + k}, std::vector<Frame>{});
        kv_params p = opera_params();
        known.attach(p);
        const Decode d = decode(rec, p);
        EXPECT_EQ(d.n, 0) << "seed " << first_seed + k << ": " << (d.n > 0 ? d.spots[0].call : "");
    }
}

}  // namespace kvcpass_test
