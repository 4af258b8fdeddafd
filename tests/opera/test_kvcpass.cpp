// OPERA decode pass end to end through the pipeline entries, on simulated
// recordings: exact decodes with start and frequency, frames cut by the
// block edges, sub-modes, drift, spread mode, I/Q, the wideband path, the
// deep search and its copy test, the consistency tests and their
// diagnostics, and noise-only recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvcall.h"
#include "kvcpass_support.h"
#include "opera/kvcdec.h"
#include "opera/kvcenc.h"

namespace {

using namespace kvcpass_test;

// Every expected frame decoded blind, exactly, and nothing else.
void expect_frames(const Decode& d, const std::vector<Frame>& frames, double freq_tol = 1.0)
{
    ASSERT_EQ(d.n, static_cast<int>(frames.size())) << d.diag;
    for (const Frame& f : frames) {
        const kv_spot* s = find(d, f.call);
        ASSERT_NE(s, nullptr) << f.call << "\n" << d.diag;
        EXPECT_NEAR(s->dt, f.start, 0.1) << f.call;
        EXPECT_NEAR(s->freq, f.freq, freq_tol) << f.call;
        EXPECT_EQ(s->protocol, KV_PROTO_OPERA);
        EXPECT_EQ(s->deep, 0);
        EXPECT_STREQ(s->locator, "");
    }
    for (size_t k = 1; k < d.spots.size(); ++k)
        EXPECT_LE(d.spots[k - 1].dt, d.spots[k].dt);
}

TEST(OperaPass, CleanFramesDecodeExactly)
{
    const Frame cases[] = {
        {"K1ABC", -16, 1500.0, 3.0},
        {"DL1ABC", -16, 1620.5, 0.4},
        {"G4XYZ", -16, 1390.2, 9.7},
        {"PA3FWM", -16, 1655.0, 12.25},
    };
    uint64_t seed = 100;
    for (const Frame& f : cases) {
        const kvsim::Recording rec = record(Block{.seed = ++seed}, {f});
        const Decode d = decode(rec, opera_params());
        expect_frames(d, {f});
        if (d.n != 1)
            continue;
        const kv_spot& s = d.spots[0];
        EXPECT_NEAR(s.snr, f.snr_db, 1.5) << f.call;
        EXPECT_EQ(s.chips, 239);
        EXPECT_GE(s.rank, 0);
        EXPECT_GE(s.lead, 0.0);
        EXPECT_EQ(s.shift % 2, 0);
        EXPECT_GT(s.contrast, 1.0);
        EXPECT_LT(s.excess, 0.6);
        EXPECT_LT(std::fabs(s.drift), 0.13);
    }
}

TEST(OperaPass, CarrierOnSnr)
{
    const Frame f{"K1ABC", -16, 1500.0, 3.0};
    const kvsim::Recording rec = record(Block{.seed = 9}, {f});
    kv_params p = opera_params();
    const Decode avg = decode(rec, p);
    p.snr_average = 0;
    const Decode on = decode(rec, p);
    ASSERT_EQ(avg.n, 1);
    ASSERT_EQ(on.n, 1);
    EXPECT_NEAR(on.spots[0].snr - avg.spots[0].snr, 2.9921665490051286, 1e-9);
}

TEST(OperaPass, TwoCallsignsFortyHertzApart)
{
    const std::vector<Frame> frames = {{"K1ABC", -15, 1480.0, 2.0}, {"DL1ABC", -15, 1520.0, 2.0}};
    const kvsim::Recording rec = record(Block{.seed = 2}, frames);
    expect_frames(decode(rec, opera_params()), frames);
}

TEST(OperaPass, FramesCutByTheBlockEdges)
{
    struct Case {
        const char* name;
        double start;
        bool found;
    } cases[] = {
        {"starts 5 s before the block", -5.0, true},
        {"ends 5 s after the block", 45.0 - 30.592 + 5.0, true},
        {"starts 9 s before the block (30 % outside)", -9.0, false},
    };
    uint64_t seed = 200;
    for (const Case& c : cases) {
        const Frame f{"K1ABC", -14, 1500.0, c.start};
        const kvsim::Recording rec = record(Block{.seed = ++seed}, {f});
        const Decode d = decode(rec, opera_params());
        if (!c.found) {
            EXPECT_EQ(d.n, 0) << c.name << "\n" << d.diag;
            continue;
        }
        expect_frames(d, {f});
        if (d.n == 1) {
            EXPECT_LT(d.spots[0].chips, 239) << c.name;
            EXPECT_GE(d.spots[0].chips, 192) << c.name;
        }
    }
}

TEST(OperaPass, SubModesOp1AndOp2)
{
    const struct {
        double mode;
        double seconds;
    } cases[] = {{1, 70}, {2, 130}};
    uint64_t seed = 300;
    for (const auto& c : cases) {
        const Frame f{"G4XYZ", -18, 1510.0, 3.0, 0.0, 0.0, c.mode};
        const kvsim::Recording rec = record(Block{.seconds = c.seconds, .seed = ++seed}, {f});
        kv_params p = opera_params();
        p.mode = c.mode;
        const Decode d = decode(rec, p);
        expect_frames(d, {f}, 0.5);
    }
}

TEST(OperaPass, DriftOfSevenHertzPerMinute)
{
    uint64_t seed = 400;
    for (double drift_min : {7.0, -7.0}) {
        const double drift = drift_min / 60.0;
        const Frame f{"PA3FWM", -16, 1500.0, 4.0, drift};
        const kvsim::Recording rec = record(Block{.seed = ++seed}, {f});
        const Decode d = decode(rec, opera_params());
        ASSERT_EQ(d.n, 1) << drift_min << " Hz/min\n" << d.diag;
        const kv_spot& s = d.spots[0];
        EXPECT_STREQ(s.call, "PA3FWM");
        EXPECT_NEAR(s.dt, 4.0, 0.1);
        // The spot's frequency is that of the middle of the frame.
        EXPECT_NEAR(s.freq, 1500.0 + drift * 30.592 / 2, 1.0);
        EXPECT_NEAR(s.drift, drift, 0.04);
    }
}

// start_max a few chips before the frame keeps its own score-map peak out
// of the window; a side peak whole chip pairs earlier is refined, and the
// frame is decoded through the chip shift that moves it back onto the frame.
TEST(OperaPass, ChipShiftRecoversAFrameFromASidePeak)
{
    const struct {
        uint64_t seed;
        double chips_back;  // start_max, chips before the frame start
        int shift;
    } cases[] = {{12, 2.5, 4}, {13, 2.5, 4}, {13, 4.5, 6}};
    for (const auto& c : cases) {
        const Frame f{"PA3FWM", -16, 1500.0, 5.0};
        const kvsim::Recording rec = record(Block{.seed = c.seed}, {f});
        kv_params p = opera_params();
        p.start_max = f.start - c.chips_back * 0.128;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, 1) << "seed " << c.seed << ", " << c.chips_back << " chips";
        EXPECT_STREQ(d.spots[0].call, "PA3FWM");
        EXPECT_EQ(d.spots[0].shift, c.shift) << "seed " << c.seed;
        EXPECT_NEAR(d.spots[0].dt, f.start, 0.02);
    }
}

TEST(OperaPass, SpreadModeOnASpreadSignal)
{
    const Frame f{"JA1ZZZ", -12, 1500.0, 5.0, 0.0, 8.0};
    const kvsim::Recording rec = record(Block{.seed = 5}, {f});
    kv_params p = opera_params();
    p.spread_width = 8;
    p.diag = 1;
    const Decode d = decode(rec, p);
    expect_frames(d, {f}, 3.0);
    EXPECT_NE(d.diag.find("\nSpread mode: energy summed over "), std::string::npos) << d.diag;
}

TEST(OperaPass, IqCentredOnZero)
{
    const std::vector<Frame> frames = {{"K1ABC", -15, 35.0, 2.0}, {"DL1ABC", -15, -120.0, 8.0}};
    const kvsim::Recording rec = record(Block{.rate = 8000, .iq = true, .seed = 6}, frames);
    kv_params p = opera_params();
    p.freq = 0;
    expect_frames(decode(rec, p), frames);
}

TEST(OperaPass, EndWindowKeepsFramesThatEndedLast)
{
    // end_min 42, end_max 45 on a 45 s block: starts 11.408 .. 14.408 s.
    const std::vector<Frame> frames = {{"K1ABC", -14, 1450.0, 2.0}, {"DL1ABC", -14, 1550.0, 13.0}};
    const kvsim::Recording rec = record(Block{.seed = 7}, frames);
    kv_params p = opera_params();
    const Decode all = decode(rec, p);
    EXPECT_EQ(all.n, 2) << all.diag;
    p.end_min = 42;
    p.end_max = 45;
    expect_frames(decode(rec, p), {frames[1]});
    p.end_min = -1e9;
    p.end_max = -1;
    p.start_max = 10;
    expect_frames(decode(rec, p), {frames[0]});
}

// Frames below the blind threshold (about -24.5 dB for half the frames in
// Op05): the list decoder finds nothing, the matched filter of the known
// callsign finds them.
TEST(OperaPass, DeepSearchFindsAKnownCallsignBelowTheBlindThreshold)
{
    const Known known{"G4XYZ", "K1ABC", "DL1ABC"};
    for (uint64_t seed : {3, 4, 6}) {
        const Frame f{"K1ABC", -25.5, 1530.0, 6.0};
        const kvsim::Recording rec = record(Block{.seed = seed}, {f});
        kv_params p = opera_params();
        p.opera.osd_loss_per_z = 0;  // the list alone misses these; beyond it, seed 4 decodes
        p.deep_search = 0;
        known.attach(p);
        EXPECT_EQ(decode(rec, p).n, 0) << "seed " << seed;
        p.deep_search = 1;
        p.diag = 1;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, 1) << "seed " << seed << "\n" << d.diag;
        const kv_spot& s = d.spots[0];
        EXPECT_STREQ(s.call, "K1ABC");
        EXPECT_EQ(s.deep, 1);
        EXPECT_EQ(s.rank, -1);
        EXPECT_EQ(s.lead, 0.0);
        EXPECT_EQ(s.shift, 0);
        EXPECT_EQ(s.protocol, KV_PROTO_OPERA);
        EXPECT_NEAR(s.dt, 6.0, 0.1);
        EXPECT_NEAR(s.freq, 1530.0, 1.5);
        EXPECT_NEAR(s.snr, -25.5, 2.5);
        EXPECT_NE(d.diag.find("Deep search: 3 known callsign(s), threshold Z="), std::string::npos);
        EXPECT_NE(d.diag.find("Deep hit K1ABC: Z="), std::string::npos) << d.diag;
        // known_only: the blind phase reports nothing unknown, the deep phase still works.
        p.known_only = 1;
        p.diag = 0;
        const Decode k = decode(rec, p);
        ASSERT_EQ(k.n, 1);
        EXPECT_EQ(k.spots[0].deep, 1);
    }
}

TEST(OperaPass, DeepSearchFormsAndCoherentMode)
{
    // -28 dB: the matched filter at the map's noise scale (default) finds it,
    // the earlier own-scale form does not. -31.5 dB: only the coherent mode.
    const Known known{"G4XYZ", "K1ABC", "DL1ABC"};
    struct Case {
        double snr;
        uint64_t seed;
        int form, coherent;
        bool found;
    };
    for (const Case& c :
         {Case{-28, 21, 1, 0, true}, Case{-28, 21, 0, 0, false}, Case{-28, 21, 0, 1, true},
          Case{-31.5, 22, 1, 0, false}, Case{-31.5, 22, 1, 1, true}, Case{-31.5, 22, 0, 1, true}}) {
        const Frame f{"K1ABC", c.snr, 1463.0, 2.5, 0.01};
        const kvsim::Recording rec = record(Block{.seed = c.seed}, {f});
        kv_params p = opera_params();
        known.attach(p);
        p.opera.deep_form = c.form;
        p.opera.deep_coherent = c.coherent;
        p.diag = 1;
        const Decode d = decode(rec, p);
        const std::string what = std::to_string(c.snr) + " form " + std::to_string(c.form) +
                                 " coherent " + std::to_string(c.coherent);
        ASSERT_EQ(d.n, c.found ? 1 : 0) << what << "\n" << d.diag;
        EXPECT_EQ(d.diag.find("Coherent deep search:") != std::string::npos, c.coherent == 1)
            << what;
        if (!c.found)
            continue;
        const kv_spot& s = d.spots[0];
        EXPECT_STREQ(s.call, "K1ABC") << what;
        EXPECT_EQ(s.deep, 1);
        EXPECT_EQ(s.rank, -1);
        EXPECT_NEAR(s.dt, 2.5, 0.05) << what;
        EXPECT_NEAR(s.freq, 1463.0 + 0.01 * 15.3, c.snr < -30 ? 0.1 : 1.0) << what;
        EXPECT_NEAR(s.snr, c.snr, 3.0) << what;
        if (c.snr < -30) {
            EXPECT_NE(d.diag.find("Coherent hit K1ABC: Z="), std::string::npos) << d.diag;
        }
    }
}

TEST(OperaPass, CoherentModeFollowsADriftingCarrier)
{
    // -31.5 dB drifting 0.045 Hz/s (1.4 Hz over the frame), beyond the
    // coherent mode's earlier drift grid: only the coherent mode finds it,
    // at the frame's mean frequency and with its drift.
    const Known known{"G4XYZ", "K1ABC", "DL1ABC"};
    struct Case {
        double drift;
        uint64_t seed;
    };
    for (const Case& c : {Case{0.045, 23}, Case{-0.045, 25}}) {
        const Frame f{"K1ABC", -31.5, 1463.0, 2.5, c.drift};
        const kvsim::Recording rec = record(Block{.seed = c.seed}, {f});
        for (const int coherent : {0, 1}) {
            kv_params p = opera_params();
            known.attach(p);
            p.opera.deep_form = 1;
            p.opera.deep_coherent = coherent;
            p.diag = 1;
            const Decode d = decode(rec, p);
            const std::string what =
                std::to_string(c.drift) + " coherent " + std::to_string(coherent);
            ASSERT_EQ(d.n, coherent) << what << "\n" << d.diag;
            if (!coherent)
                continue;
            const kv_spot& s = d.spots[0];
            EXPECT_STREQ(s.call, "K1ABC") << what;
            EXPECT_EQ(s.deep, 1);
            EXPECT_NEAR(s.dt, 2.5, 0.05) << what;
            EXPECT_NEAR(s.freq, 1463.0 + c.drift * 15.3, 0.1) << what;
            EXPECT_NEAR(s.drift, c.drift, 0.003) << what;
            EXPECT_NE(d.diag.find("Coherent hit K1ABC: Z="), std::string::npos) << d.diag;
        }
    }
}

TEST(OperaPass, StrongSignalsThatAreNotListedMakeNoDeepSpots)
{
    // A strong unlisted frame (decoded blind), a strong KVS frame and a
    // carrier switched on for 20 s, with eight known callsigns: every form
    // of the deep search reports nothing of its own.
    const Known known{"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH", "VK2XYZ", "K1JT", "ON4KST", "JA1XYZ"};
    kvl_step kvs{};
    ASSERT_TRUE(kvsim::kavro_step("DL1ABC", "", kvs));
    kvsim::Signal on = simrec::carrier(10.0, 1390.0, 20.0);
    on.start_s = 12.0;
    kvsim::Signal kvs_signal = simrec::signal(kvs, -14.0, 1610.0, 6.0);
    const std::vector<kvsim::Signal> sig = {frame_signal(Frame{"EA8XX", -14.0, 1480.0, 4.0}),
                                            kvs_signal, on};
    const kvsim::Recording rec = record(Block{.seed = 23}, sig);
    for (const int coherent : {0, 1})
        for (const int form : {0, 1}) {
            kv_params p = opera_params();
            known.attach(p);
            p.opera.deep_form = form;
            p.opera.deep_coherent = coherent;
            p.diag = 1;
            const Decode d = decode(rec, p);
            ASSERT_EQ(d.n, 1) << form << coherent << "\n" << d.diag;
            EXPECT_STREQ(d.spots[0].call, "EA8XX");
            EXPECT_EQ(d.spots[0].deep, 0);
        }
}

TEST(OperaPass, DeepHitOnABlindSpotIsAlreadyDecoded)
{
    const Frame f{"K1ABC", -12, 1500.0, 6.0};
    const kvsim::Recording rec = record(Block{.seed = 10}, {f});
    const Known known{"K1ABC"};
    kv_params p = opera_params();
    known.attach(p);
    p.diag = 1;
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_EQ(d.spots[0].deep, 0);
    EXPECT_NE(d.diag.find("Deep hit K1ABC Z="), std::string::npos) << d.diag;
    EXPECT_NE(d.diag.find(": already decoded there\n"), std::string::npos);

    // With room for one spot the deep phase does not run at all.
    const Decode one = decode(rec, p, 1);
    ASSERT_EQ(one.n, 1);
    EXPECT_EQ(one.diag.find("Deep search:"), std::string::npos) << one.diag;
}

// K1ABE shares most of its template with K1ABC: the leakage of a strong
// K1ABC frame into neighbouring frequencies matches it well above the
// deep-search threshold, and only the copy test stops those hits.
TEST(OperaPass, CopyTestDropsTheWeakerCopyOfAStrongNeighbour)
{
    const Frame f{"K1ABC", 5, 1500.0, 6.0};
    const kvsim::Recording rec = record(Block{.seed = 3}, {f});
    const Known known{"K1ABE"};
    kv_params p = opera_params();
    known.attach(p);
    p.diag = 1;
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_STREQ(d.spots[0].call, "K1ABC");
    EXPECT_NE(d.diag.find(": copy of K1ABC at 1500.00 Hz, SNR "), std::string::npos) << d.diag;
    EXPECT_EQ(d.diag.find("Deep hit K1ABE: Z="), std::string::npos) << d.diag;
}

// A real weak K1ABE 40 Hz beside a K1ABC at -12 dB, in the same frame time:
// a copy would be at least 24 dB (the chip spectrum at 40 Hz) below K1ABC,
// this one is only 12 dB below, so the deep spot is kept.
TEST(OperaPass, CopyTestKeepsARealNeighbourAboveTheCopyLevel)
{
    for (uint64_t seed : {51, 52}) {
        const std::vector<Frame> frames = {{"K1ABC", -12, 1500.0, 6.0},
                                           {"K1ABE", -24, 1540.0, 6.0}};
        const kvsim::Recording rec = record(Block{.seed = seed}, frames);
        const Known known{"K1ABE"};
        kv_params p = opera_params();
        known.attach(p);
        p.diag = 1;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, 2) << "seed " << seed << "\n" << d.diag;
        const kv_spot* strong = find(d, "K1ABC");
        const kv_spot* weak = find(d, "K1ABE");
        ASSERT_TRUE(strong && weak) << d.diag;
        EXPECT_EQ(strong->deep, 0);
        EXPECT_EQ(weak->deep, 1);
        EXPECT_NEAR(weak->freq, 1540.0, 1.5);
        EXPECT_NEAR(weak->snr, -24.0, 2.5);
        EXPECT_EQ(d.diag.find(": copy of "), std::string::npos) << d.diag;
    }
}

TEST(OperaPass, OffChipTestRejectsAFrameOverASteadyCarrier)
{
    kvsim::Signal carrier;
    carrier.step.kind = KVL_STEP_CARRIER;
    carrier.step.seconds = 45.0;
    carrier.freq_hz = 1500.5;
    carrier.snr_db = -17.0;  // 0.4 of the frame's carrier-on amplitude
    const Frame f{"DL1ABC", -12, 1500.0, 5.0};
    const kvsim::Recording rec = record(Block{.seed = 11}, {frame_signal(f), carrier});
    kv_params p = opera_params();
    p.diag = 1;
    const Decode d = decode(rec, p);
    EXPECT_EQ(d.n, 0) << d.diag;
    EXPECT_NE(d.diag.find(": DL1ABC rejected, OFF chips not empty (excess "), std::string::npos)
        << d.diag;
    p.opera.off_limit = 0;
    const Decode off = decode(rec, p);
    ASSERT_EQ(off.n, 1) << off.diag;
    EXPECT_STREQ(off.spots[0].call, "DL1ABC");
    EXPECT_GT(off.spots[0].excess, 0.6);
}

TEST(OperaPass, TwinLeadAndDiagnostics)
{
    const Frame f{"G4XYZ", -16, 1500.0, 5.0};
    const kvsim::Recording rec = record(Block{.seed = 12}, {f});
    kv_params p = opera_params();
    p.diag = 1;
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_EQ(d.diag.rfind("Baseband: 500 Hz around 1500.00 Hz, chip 0.128 s = 64 samples, ", 0),
              0u)
        << d.diag;
    EXPECT_NE(d.diag.find("\nClassic score map: median "), std::string::npos);
    EXPECT_NE(d.diag.find(" candidate(s) above 7.0 sigma\nCandidate 1: z="), std::string::npos);
    EXPECT_NE(d.diag.find(" chips=239/239 : G4XYZ (rank "), std::string::npos) << d.diag;
    // Asking for an impossible lead over the CRC twins refuses the decode.
    p.opera.lead_min = 1e6;
    const Decode twin = decode(rec, p);
    EXPECT_EQ(twin.n, 0);
    EXPECT_NE(twin.diag.find("Candidate 1:  G4XYZ rejected, CRC twin "), std::string::npos)
        << twin.diag;
    EXPECT_NE(twin.diag.find(": no valid frame ("), std::string::npos);
    // With list depth 1 the best frame of the best shift alone is examined.
    p.opera.lead_min = 10;
    p.opera.list_depth = 1;
    const Decode one = decode(rec, p);
    ASSERT_EQ(one.n, 1);
    EXPECT_EQ(one.spots[0].rank, 0);
    EXPECT_EQ(one.spots[0].lead, 0.0);
    EXPECT_EQ(one.diag.find("ambiguous"), std::string::npos);
}

// A second frame of a callsign within half a frame of a held spot of that
// callsign, 40 Hz away (beyond 3 / chip): blind, it is a duplicate; below the
// blind threshold, its deep hit counts as already decoded.
TEST(OperaPass, SameCallsignWithinHalfAFrameIsReportedOnce)
{
    struct Case {
        const char* name;
        uint64_t seed;
        std::vector<Frame> frames;
        bool known;
        const char* scan;    // reads t and f from the second frame's line
        const char* suffix;  // how that line ends
    } cases[] = {
        {"blind duplicate",
         31,
         {{"K1ABC", -14, 1500.0, 3.0}, {"K1ABC", -14, 1540.0, 8.0}},
         false,
         "Candidate %*d: z=%*f t=%*f s f=%*f Hz -> refined t=%lf s f=%lf Hz drift=",
         ": K1ABC (rank 0, SNR %s dB, contrast %s, OFF excess %s) [duplicate]"},
        {"deep hit of the same callsign",
         32,
         {{"K1ABC", -12, 1500.0, 6.0}, {"K1ABC", -25.5, 1540.0, 6.0}},
         true,
         "Deep hit K1ABC Z=%*f t=%lf s f=%lf Hz: ",
         "Hz: already decoded there"},
    };
    for (const Case& c : cases) {
        const kvsim::Recording rec = record(Block{.seed = c.seed}, c.frames);
        const Known known{"K1ABC"};
        kv_params p = opera_params();
        if (c.known)
            known.attach(p);
        p.diag = 1;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, 1) << c.name << "\n" << d.diag;
        EXPECT_EQ(d.spots[0].deep, 0) << c.name;
        EXPECT_NEAR(d.spots[0].freq, c.frames[0].freq, 1.0) << c.name;
        int lines = 0;
        size_t from = 0;
        for (size_t end; (end = d.diag.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = d.diag.substr(from, end - from);
            double t = 0, f = 0;
            if (std::sscanf(line.c_str(), c.scan, &t, &f) == 2 &&
                printf_line::matches(std::string("%s") + c.suffix, line) &&
                std::fabs(t - c.frames[1].start) < 0.1 && std::fabs(f - c.frames[1].freq) < 3.0)
                ++lines;
        }
        EXPECT_EQ(lines, 1) << c.name << "\n" << d.diag;
    }
}

// Two callsigns 18 Hz apart (within 3 / chip) in overlapping frames at one
// SNR: after the first is decoded the other's peak is skipped before
// refinement, with no line of its own.
TEST(OperaPass, FrameWithinThreeOverChipOfAHeldSpotIsSkipped)
{
    for (uint64_t seed : {41, 42, 43}) {
        const std::vector<Frame> frames = {{"K1ABC", -13, 1500.0, 3.0},
                                           {"DL1ABC", -13, 1518.0, 12.0}};
        const kvsim::Recording rec = record(Block{.seed = seed}, frames);
        kv_params p = opera_params();
        p.diag = 1;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, 1) << "seed " << seed << "\n" << d.diag;
        size_t lines = 0;
        for (size_t at = d.diag.find("\nCandidate "); at != std::string::npos;
             at = d.diag.find("\nCandidate ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << "seed " << seed << "\n" << d.diag;
    }
}

// K1ABC and K1ABE, which differ in few symbols, keyed together on one
// frequency: both are valid frames of one pooled list, so the candidate is
// ambiguous and gives no spot; the examination stops at the second callsign.
// With list depth 1 only one frame is examined (here a mixture of the two,
// no valid frame) and the test cannot fire.
TEST(OperaPass, TwoValidCallsignsInOneListAreAmbiguous)
{
    for (uint64_t seed : {61, 63}) {
        const std::vector<Frame> frames = {{"K1ABC", -14, 1500.0, 6.0},
                                           {"K1ABE", -14, 1500.5, 6.0}};
        const kvsim::Recording rec = record(Block{.seed = seed}, frames);
        kv_params p = opera_params();
        p.deep_search = 0;
        p.diag = 1;
        const Decode d = decode(rec, p);
        EXPECT_EQ(d.n, 0) << "seed " << seed << "\n" << d.diag;
        const size_t at = std::min(
            d.diag.find("\nCandidate 1: ambiguous ( K1ABC /  K1ABE both valid), rejected\n"),
            d.diag.find("\nCandidate 1: ambiguous ( K1ABE /  K1ABC both valid), rejected\n"));
        ASSERT_NE(at, std::string::npos) << "seed " << seed << "\n" << d.diag;
        const size_t next = d.diag.find('\n', at + 1) + 1;
        int tried = 0;
        EXPECT_EQ(std::sscanf(d.diag.c_str() + next,
                              "Candidate 1: z=%*f t=%*f s f=%*f Hz -> refined t=%*f s f=%*f Hz "
                              "score=%*f : no valid frame (%d tried)",
                              &tried),
                  1)
            << d.diag.substr(next, 200);
        EXPECT_GE(tried, 2);
        EXPECT_LT(tried, p.opera.list_depth);

        p.opera.list_depth = 1;
        const Decode one = decode(rec, p);
        EXPECT_EQ(one.diag.find("ambiguous"), std::string::npos) << one.diag;
        for (size_t at = one.diag.find(" tried)\n"); at != std::string::npos;
             at = one.diag.find(" tried)\n", at + 1))
            EXPECT_TRUE(one.diag.compare(at - 2, 2, "(1") == 0 ||
                        one.diag.compare(at - 2, 2, "(0") == 0)
                << one.diag.substr(at - 60, 70);
    }
}

// A strong frame refused (an impossible twin lead), so no spot is held: of
// the many score-map peaks beside it only those with at least 0.75 of the
// first one's z are refined, the others are shadowed.
TEST(OperaPass, WeakerPeaksBesideARefinedCandidateAreShadowed)
{
    const Frame f{"G4XYZ", 0, 1500.0, 5.0};
    const kvsim::Recording rec = record(Block{.seed = 12}, {f});
    kv_params p = opera_params();
    p.opera.lead_min = 1e6;
    p.diag = 1;
    const Decode d = decode(rec, p);
    EXPECT_EQ(d.n, 0);
    double z_first = 0;
    int refined = 0;
    size_t from = 0;
    for (size_t end; (end = d.diag.find('\n', from)) != std::string::npos; from = end + 1) {
        int number = 0;
        double z = 0, t = 0, freq = 0;
        if (std::sscanf(d.diag.c_str() + from, "Candidate %d: z=%lf t=%lf s f=%lf Hz -> ", &number,
                        &z, &t, &freq) != 4)
            continue;
        if (number == 1)
            z_first = z;
        if (std::fabs(freq - f.freq) < 3 / 0.128 && std::fabs(t - f.start) < 30.592) {
            EXPECT_GE(z, 0.75 * z_first) << d.diag.substr(from, end - from);
            ++refined;
        }
    }
    EXPECT_GT(z_first, 1000.0) << d.diag;
    EXPECT_GE(refined, 2) << d.diag;
    EXPECT_NE(d.diag.find(" candidate(s) above "), std::string::npos);
}

// refine_max bounds the candidates refined; 0 refines none, and one whose
// candidate capacity (50 per refinement) does not fit an int is refused.
TEST(OperaPass, RefineMaxLimits)
{
    const Frame f{"K1ABC", -14, 1500.0, 3.0};
    const kvsim::Recording rec = record(Block{.seed = 14}, {f});
    struct Case {
        int refine_max;
        int n;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {INT_MAX / 50 + 1, -1}, {INT_MAX, -1}};
    for (const Case& c : cases) {
        kv_params p = opera_params();
        p.refine_max = c.refine_max;
        p.diag = 1;
        const Decode d = decode(rec, p);
        EXPECT_EQ(d.n, c.n) << "refine_max " << c.refine_max << "\n" << d.diag;
        if (c.n == 0) {
            EXPECT_EQ(d.diag.find("\nCandidate "), std::string::npos) << d.diag;
        }
    }
}

TEST(OperaPass, ProtocolMaskWithoutOpera)
{
    const Frame f{"K1ABC", -14, 1500.0, 3.0};
    const kvsim::Recording rec = record(Block{.seed = 13}, {f});
    kv_params p = opera_params();
    p.protocols = KV_PROTO_KVS | KV_PROTO_KVL;
    p.diag = 1;
    const Decode d = decode(rec, p);
    EXPECT_EQ(d.n, 0);
    EXPECT_EQ(d.diag.find("Classic score map"), std::string::npos);
}

TEST(OperaPass, NoSpotInNoise) { expect_no_spots_in_noise(5000, 6); }

// Candidates decoded on several threads: the spots and every diagnostic line
// are those of one candidate at a time, also where a spot taken before makes
// later candidates of a batch skipped, where shadowed peaks beside a refused
// frame are refined or not, where a duplicate is refused, where refine_max
// stops the pass, and in noise with many refused candidates.
TEST(OperaPass, CandidatesOnSeveralThreadsGiveTheSameSpotsAndLines)
{
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        uint64_t seed;
        double lead_min = 10;
        int refine_max = 30;
        double cand_sigma = 7.0;
    } const cases[] = {
        {"three frames",
         {{"K1ABC", -16, 1480.0, 2.0}, {"DL1ABC", -16, 1550.0, 4.0}, {"G4XYZ", -17, 1380.0, 9.0}},
         21},
        {"held spot skips a neighbour",
         {{"K1ABC", -13, 1500.0, 3.0}, {"DL1ABC", -13, 1518.0, 12.0}},
         41},
        {"duplicate", {{"K1ABC", -14, 1500.0, 3.0}, {"K1ABC", -14, 1540.0, 8.0}}, 31},
        {"shadowed peaks", {{"G4XYZ", 0, 1500.0, 5.0}}, 12, 1e6},
        {"refine_max 2",
         {{"K1ABC", -15, 1300.0, 2.0}, {"DL1ABC", -15, 1420.0, 3.0}, {"G4XYZ", -15, 1540.0, 4.0}},
         51,
         10,
         2},
        {"noise", {}, 70, 10, 30, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Recording rec = record(Block{.seed = c.seed}, c.frames);
        kv_params p = opera_params();
        p.diag = 1;
        p.opera.lead_min = c.lead_min;
        p.refine_max = c.refine_max;
        p.cand_sigma = c.cand_sigma;
        pipetest::expect_same_decode_on_threads(rec, p, 64, decode);
    }
}

// The same path on a small capture, fast enough for every run.
TEST(OperaPass, WidebandTilesMatchSequentialOrder)
{
    const std::vector<Frame> frames = {
        {"K1ABC", -12, -2500.0, 2.0}, {"DL1ABC", -12, 300.0, 4.0}, {"G4XYZ", -12, 2200.0, 6.0}};
    const kvsim::Recording rec =
        record(Block{.seconds = 40, .rate = 8000, .iq = true, .seed = 4}, frames);
    kv_params p = opera_params();
    p.freq = 0;
    p.tol = 3800;
    p.diag = 1;
    const Decode first = decode_wide(rec, p, 1);
    ASSERT_EQ(first.n, 3) << first.diag;
    EXPECT_STREQ(first.spots[0].call, "K1ABC");
    EXPECT_STREQ(first.spots[1].call, "DL1ABC");
    EXPECT_STREQ(first.spots[2].call, "G4XYZ");
    for (int threads : {3, 0})
        expect_same_decode(decode_wide(rec, p, threads), first);
    EXPECT_NE(first.diag.find("Scan: 3 frequencies above 6.0 sigma\n--- tile 1/3: "),
              std::string::npos)
        << first.diag;
}

}  // namespace

// DL1ABC and a PI4 frame at 800 Hz, both at -15 dB (seed 85): the keying of
// the PI4 top tone at 1386 Hz holds no frame of the list, but an ordered-
// statistics frame of a plausible callsign fits it closely enough. The tone
// comes and goes in that frame's OFF chips too, and their energy variance
// refuses it.
TEST(OperaPass, FrameForcedOntoTheKeyingOfAPi4ToneIsRefused)
{
    kvl_step pi4{};
    ASSERT_TRUE(kvsim::pi4_step("PA3FXB", pi4));
    const kvsim::Recording rec = record(
        Block{.seed = 85},
        {frame_signal({"DL1ABC", -15.0, 1500.0, 2.0}), simrec::signal(pi4, -15.0, 800.0, 1.0)});
    kv_params p = opera_params();
    p.opera.blind_osd = 3;
    p.opera.soft_llr = 1;
    p.diag = 1;
    Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_STREQ(d.spots[0].call, "DL1ABC");
    EXPECT_NE(d.diag.find(" rejected, OFF chips uneven (variance "), std::string::npos) << d.diag;
    p.opera.osd_off_var = 0.0;
    d = decode(rec, p);
    ASSERT_EQ(d.n, 2) << d.diag;
    const kv_spot& forced = d.spots[0].freq < 1450.0 ? d.spots[0] : d.spots[1];
    EXPECT_NEAR(forced.freq, 1386.0, 1.0);
    EXPECT_GE(forced.rank, 32);
}

// K1ABC at -25.5 dB, seed 12: the list of 32 holds K0EPG, a CRC twin of
// K1ABC four groups away, ahead of the sent frame. On energy differences
// K0EPG leads by 13.8 noise units, past lead_min; the exact likelihood of the
// chip energies puts K1ABC close behind, and the twin test refuses K0EPG.
// The deep search then finds K1ABC.
TEST(OperaPass, WrongCallsignNearTheThresholdIsRefused)
{
    const Frame f{"K1ABC", -25.5, 1530.0, 6.0};
    const kvsim::Recording rec = record(Block{.seed = 12}, {f});
    kv_params p = opera_params();  // the list of list_depth alone, on energy differences
    Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_STREQ(d.spots[0].call, "K0EPG");
    auto frame_of = [](const char* call) {
        char norm[7];
        uint32_t value = 0;
        EXPECT_EQ(kv_normalize_call(call, norm), 0);
        EXPECT_EQ(kv_pack_call(norm, &value), 0);
        uint8_t v[KVC_VECTOR_BITS];
        kvc_build_vector(value, v);
        kvc_frame f{};
        for (int g = 0; g < KVC_GROUPS; ++g)
            f.symbols[g] = static_cast<uint8_t>(4 * (v[3 * g] ^ KVC_PSEUDO[3 * g]) +
                                                2 * (v[3 * g + 1] ^ KVC_PSEUDO[3 * g + 1]) +
                                                (v[3 * g + 2] ^ KVC_PSEUDO[3 * g + 2]));
        return f;
    };
    const kvc_frame wrong = frame_of("K0EPG"), sent = frame_of("K1ABC");
    int differ = 0;
    for (int g = 0; g < KVC_GROUPS; ++g)
        differ += wrong.symbols[g] != sent.symbols[g];
    EXPECT_EQ(differ, 4);
    // On likelihood soft values the twin test refuses it, with or without
    // the frames beyond the list.
    for (int osd : {-1, 3}) {
        p = opera_params();
        p.opera.soft_llr = 1;
        p.opera.blind_osd = osd;
        p.diag = 1;
        d = decode(rec, p);
        EXPECT_EQ(d.n, 0) << d.diag;
        EXPECT_NE(d.diag.find("Candidate 1:  K0EPG rejected, CRC twin  K1ABC only "),
                  std::string::npos)
            << d.diag;
    }
    const Known known{"K1ABC"};
    known.attach(p);
    d = decode(rec, p);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_STREQ(d.spots[0].call, "K1ABC");
    EXPECT_EQ(d.spots[0].deep, 1);
}
