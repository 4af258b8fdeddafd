// KAVRO decode pass end to end through the pipeline entries, on simulated
// recordings: KVS and KVL frames decoded exactly (with locator, drift, at
// 48 kHz, as I/Q, in Op1), frames cut by the block edges, the start window,
// the OSD margin, plausibility, known-only and OFF-chip tests, duplicates,
// the candidate limits, a full spot array, the diagnostics and noise-only
// recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kavropass_support.h"

namespace {

using namespace kavropass_test;

// Every frame decoded exactly once, at its start and frequency, and nothing else.
void expect_frames(const Decode& d, const std::vector<Frame>& frames, double freq_tol = 0.5)
{
    ASSERT_EQ(d.n, static_cast<int>(frames.size())) << d.diag;
    for (const Frame& f : frames) {
        const kv_spot* s = find(d, f.call);
        ASSERT_NE(s, nullptr) << f.call << "\n" << d.diag;
        EXPECT_NEAR(s->dt, f.start, 0.25 * kChip) << f.call;
        EXPECT_NEAR(s->freq, mid_freq(f), freq_tol) << f.call;
        EXPECT_EQ(s->protocol, proto_of(f)) << f.call;
        EXPECT_STREQ(s->locator, f.locator[0] ? std::string(f.locator).c_str() : "") << f.call;
        EXPECT_EQ(s->deep, 0);
        EXPECT_EQ(s->lead, 0.0);
        EXPECT_EQ(s->shift % 2, 0);
        EXPECT_GE(s->rank, 1);
        EXPECT_LE(s->rank, 2);
    }
    for (size_t k = 1; k < d.spots.size(); ++k)
        EXPECT_LE(d.spots[k - 1].dt, d.spots[k].dt);
}

TEST(KavroPass, CleanFramesDecodeExactly)
{
    struct Case {
        Frame frame;
        Block block;
    } cases[] = {
        {{"K1ABC", "", -18, 1500.0, 3.0}, {}},
        {{"DL1ABC", "", -18, 1620.5, 0.4}, {.seed = 2}},
        {{"G4XYZ", "JO62", -18, 1390.2, 1.7}, {.seed = 3}},
        {{"PA3FWM", "IO91WM", -18, 1655.0, 2.25, 0.04}, {.seed = 4}},
        {{"VK2AB", "", -18, 1450.0, 7.5, -0.05}, {.seed = 5}},
        {{"W1AW", "FN31PR", -18, 1520.0, 1.0}, {.rate = 48000, .seed = 6}},
        {{"JA1ZZZ", "", -18, 30.0, 5.0}, {.iq = true, .seed = 7}},
    };
    for (const Case& c : cases) {
        const Frame& f = c.frame;
        SCOPED_TRACE(f.call);
        kv_params p = kavro_params();
        if (c.block.iq)
            p.freq = 0.0;  // I/Q: offsets from the centre
        const kvsim::Recording rec = record(c.block, {f});
        const Decode d = decode(rec, p);
        expect_frames(d, {f});
        if (d.n != 1)
            continue;
        const kv_spot& s = d.spots[0];
        EXPECT_NEAR(s.snr, f.snr_db, 1.0);
        EXPECT_EQ(s.rank, 1);  // belief propagation
        EXPECT_EQ(s.chips, frame_chips(f));
        EXPECT_GT(s.contrast, 1.0);
        EXPECT_LT(s.excess, 0.3);
        EXPECT_NEAR(s.drift, f.drift_hz_s, 0.04);  // one drift step of the refinement
        EXPECT_GT(s.z, 7.0);
        EXPECT_GT(s.score, 0.0);
        // The other frame type's pass alone finds nothing.
        p.protocols = proto_of(f) == KV_PROTO_KVS ? KV_PROTO_KVL : KV_PROTO_KVS;
        EXPECT_EQ(decode(rec, p).n, 0);
    }
}

TEST(KavroPass, FramesCutByTheBlockEdges)
{
    struct Case {
        const char* name;
        Frame frame;
        bool found;
        int shift = 0;
    } cases[] = {
        {"KVS starts 5 s before the block", {"K1ABC", "", -16, 1500.0, -5.0}, true},
        {"KVS ends 5 s after the block", {"K1ABC", "", -16, 1500.0, 45.0 - 30.592 + 5.0}, true},
        // Refined 6 chips late on the frame's ridge; the hypothesis shifted back decodes.
        {"KVL starts 6 s before the block", {"DL1ABC", "JO62", -16, 1500.0, -6.0}, true, -6},
        {"KVL ends 7 s after the block",
         {"DL1ABC", "JO62", -16, 1500.0, 45.0 - 41.088 + 7.0},
         true},
        {"KVS starts 7 s before the block (23 % outside)", {"K1ABC", "", -14, 1500.0, -7.0}, false},
        {"KVL ends 9 s after the block (22 % outside)",
         {"DL1ABC", "JO62", -14, 1500.0, 45.0 - 41.088 + 9.0},
         false},
    };
    uint64_t seed = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_params p = kavro_params();
        p.diag = 1;
        const Decode d = decode(record(Block{.seed = ++seed}, {c.frame}), p);
        if (!c.found) {
            EXPECT_EQ(d.n, 0) << d.diag;
            continue;
        }
        expect_frames(d, {c.frame});
        if (d.n == 1) {
            EXPECT_LT(d.spots[0].chips, frame_chips(c.frame));
            EXPECT_GE(d.spots[0].chips, 0.8 * frame_chips(c.frame));
            EXPECT_EQ(d.spots[0].shift, c.shift);
        }
    }
}

TEST(KavroPass, DiagnosticsOfOneFrame)
{
    const Frame f{"G4XYZ", "JO62", -16, 1500.0, 2.0};
    kv_params p = kavro_params();
    p.diag = 1;
    const Decode d = decode(record(Block{.seed = 12}, {f}), p);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_EQ(d.diag.rfind("Baseband: 500 Hz around 1500.00 Hz, chip 0.128 s = 64 samples, ", 0),
              0u)
        << d.diag;
    EXPECT_NE(d.diag.find("\nKAVRO-S score map: median "), std::string::npos) << d.diag;
    EXPECT_NE(d.diag.find(" candidate(s) above 7.0 sigma\nKAVRO-L candidate 1: z="),
              std::string::npos)
        << d.diag;
    EXPECT_NE(d.diag.find(" chips=321/321 : G4XYZ JO62 (BP, SNR "), std::string::npos) << d.diag;
    // The frame's other candidates along its ridge are skipped by the overlap test, unexamined.
    EXPECT_EQ(count_of(d.diag, "KAVRO-L candidate "), 1) << d.diag;
    double median = 0, sigma = 0;
    int candidates = 0;
    ASSERT_EQ(
        std::sscanf(d.diag.c_str() + d.diag.find("KAVRO-L score map"),
                    "KAVRO-L score map: median %lf, sigma %lf; %d", &median, &sigma, &candidates),
        3);
    EXPECT_GE(candidates, 2);
    // The KVS pass sees parts of the long frame and decodes none of them.
    EXPECT_GT(count_of(d.diag, "KAVRO-S candidate "), 0);
    EXPECT_EQ(count_of(d.diag, "KAVRO-S candidate "), count_of(d.diag, " : no valid frame\n"));
    // A KVS frame: its locator field is empty, two spaces before the method.
    const Decode s = decode(record(Block{.seed = 13}, {{"K1ABC", "", -16, 1500.0, 2.0}}), p);
    ASSERT_EQ(s.n, 1) << s.diag;
    EXPECT_NE(s.diag.find(" chips=239/239 : K1ABC  (BP, SNR "), std::string::npos) << s.diag;
}

TEST(KavroPass, CarrierOnSnr)
{
    for (const Frame& f :
         {Frame{"K1ABC", "", -17, 1500.0, 3.0}, Frame{"K1ABC", "JO62", -17, 1500.0, 3.0}}) {
        const kvsim::Recording rec = record(Block{.seed = 9}, {f});
        kv_params p = kavro_params();
        const Decode avg = decode(rec, p);
        p.snr_average = 0;
        const Decode on = decode(rec, p);
        ASSERT_EQ(avg.n, 1);
        ASSERT_EQ(on.n, 1);
        const double n = frame_chips(f) / 2;  // coded bits
        EXPECT_NEAR(on.spots[0].snr - avg.spots[0].snr, -10 * std::log10((n + 1) / (2 * n + 1)),
                    1e-9);
        EXPECT_NEAR(avg.spots[0].snr, f.snr_db, 1.0);
    }
}

TEST(KavroPass, SeveralFramesInOneBlock)
{
    const std::vector<Frame> frames = {
        {"K1ABC", "", -17, 1480.0, 2.0},
        {"DL1ABC", "", -17, 1520.0, 2.0},  // 40 Hz from the first, same start
        {"G4XYZ", "IO91", -17, 1350.0, 1.0},
        {"PA3FWM", "", -17, 1650.0, 12.0, 0.03},
    };
    expect_frames(decode(record(Block{.seed = 21}, frames), kavro_params()), frames);
}

TEST(KavroPass, SubModeOp1)
{
    Frame f{"G4XYZ", "", -19, 1510.0, 3.0};
    kvsim::Signal sig = frame_signal(f);
    sig.step.symbol_seconds = 0.256;
    const kvsim::Recording rec =
        record(Block{.seconds = 70, .seed = 22}, std::vector<kvsim::Signal>{sig});
    kv_params p = kavro_params();
    p.mode = 1;
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_STREQ(d.spots[0].call, "G4XYZ");
    EXPECT_NEAR(d.spots[0].dt, 3.0, 0.06);
    EXPECT_NEAR(d.spots[0].freq, 1510.0, 0.3);
}

// Frames ending in [end_min, end_max] (s): the window is worked out with the
// frame length of each type (KVL 41.088 s, KVS 30.592 s).
TEST(KavroPass, StartWindowUsesEachFrameLength)
{
    const std::vector<Frame> frames = {
        {"K1ABC", "", -16, 1450.0, 2.0},        // ends 32.6 s
        {"DL1ABC", "JO62", -16, 1550.0, 40.0},  // ends 81.1 s
    };
    const kvsim::Recording rec = record(Block{.seconds = 90, .seed = 23}, frames);
    struct Case {
        double end_min, end_max;
        std::vector<const char*> calls;
    } cases[] = {
        {-1e9, -1, {"K1ABC", "DL1ABC"}},
        {50, -1, {"DL1ABC"}},
        {-1e9, 35, {"K1ABC"}},
        {-1e9, 81.3, {"K1ABC", "DL1ABC"}},
        {-1e9, 75, {"K1ABC"}},  // KVL starts only up to 33.9 s; a 239-chip window would take 40 s
        {34, -1, {"DL1ABC"}},   // (a shifted hypothesis may start up to 6 chips before the window)
    };
    for (const Case& c : cases) {
        kv_params p = kavro_params();
        p.end_min = c.end_min;
        p.end_max = c.end_max;
        const Decode d = decode(rec, p);
        ASSERT_EQ(d.n, static_cast<int>(c.calls.size())) << c.end_min << " " << c.end_max;
        for (const char* call : c.calls)
            EXPECT_NE(find(d, call), nullptr) << call;
    }
    kv_params p = kavro_params();
    p.start_min = 10;
    const Decode late = decode(rec, p);
    ASSERT_EQ(late.n, 1);
    EXPECT_STREQ(late.spots[0].call, "DL1ABC");
}

// The checks after a valid CRC, each refusing a frame under the set-up
// parameters and accepting it with the parameter that switches it off:
// OSD margin, plausibility, known list, OFF chips.
TEST(KavroPass, ChecksAfterTheCrc)
{
    const kvsim::Signal carrier = simrec::carrier(-17.0, 1500.5, 45.0);  // steady, in the OFF chips
    struct Case {
        const char* name;
        std::vector<kvsim::Signal> signals;
        uint64_t seed;
        const char* reason;
        void (*setup)(kv_params&);
        void (*relax)(kv_params&);
        int rank;           // of the accepted frame
        double excess_min;  // of the accepted frame
    } cases[] = {
        {"OSD decode with a margin below the limit",
         {simrec::kavro("K1ABC", "", -25, 1500, 3)},
         2,
         "valid CRC but OSD codeword not distinct (noise)",
         [](kv_params& p) { p.kavro.limit = 1e9; },
         [](kv_params& p) { p.kavro.limit = 0; },
         2,
         -1},
        {"implausible callsign",
         {simrec::kavro("Q6ABC", "", -16, 1500, 3)},
         3,
         "valid CRC but implausible callsign",
         [](kv_params&) {},
         [](kv_params& p) { p.plausible_only = 0; },
         1,
         -1},
        {"known only, no list",
         {simrec::kavro("K1ABC", "JO62", -16, 1500, 3)},
         4,
         "valid CRC but implausible callsign",
         [](kv_params& p) { p.known_only = 1; },
         [](kv_params& p) { p.known_only = 0; },
         1,
         -1},
        {"frame over a steady carrier",
         {simrec::kavro("DL1ABC", "", -12, 1500, 5), carrier},
         5,
         "valid CRC but OFF chips not empty (another signal)",
         [](kv_params&) {},
         [](kv_params& p) { p.opera.off_limit = 0; },
         1,
         0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Recording rec = record(Block{.seed = c.seed}, c.signals);
        kv_params p = kavro_params();
        p.diag = 1;
        c.setup(p);
        const Decode d = decode(rec, p);
        EXPECT_EQ(d.n, 0) << d.diag;
        EXPECT_NE(d.diag.find(std::string(" Hz : ") + c.reason + "\n"), std::string::npos)
            << d.diag;
        c.relax(p);
        const Decode ok = decode(rec, p);
        ASSERT_EQ(ok.n, 1) << ok.diag;
        EXPECT_EQ(ok.spots[0].rank, c.rank);
        EXPECT_GT(ok.spots[0].excess, c.excess_min);
    }
}

// Near the threshold the OSD triples among the least reliable pivots
// (kavro.triples, on by default) recover a frame that pairs alone miss.
TEST(KavroPass, OsdTriplesRecoverAFrame)
{
    const kvsim::Recording rec = record(Block{.seed = 13}, {{"K1ABC", "", -25.5, 1500.0, 3.0}});
    kv_params p = kavro_params();
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_STREQ(d.spots[0].call, "K1ABC");
    EXPECT_EQ(d.spots[0].rank, 2);
    p.kavro.llr = 1;  // the maximum-likelihood amplitude: the same frame
    const Decode ml = decode(rec, p);
    ASSERT_EQ(ml.n, 1);
    EXPECT_STREQ(ml.spots[0].call, "K1ABC");
    EXPECT_EQ(ml.spots[0].dt, d.spots[0].dt);
    p.kavro.llr = 0;
    p.kavro.triples = 0;
    EXPECT_EQ(decode(rec, p).n, 0);
}

TEST(KavroPass, KnownOnlyReportsListedCallsigns)
{
    const kvsim::Recording rec =
        record(Block{.seed = 31}, {{"K1ABC", "", -16, 1450, 3}, {"DL1ABC", "JO62", -16, 1550, 2}});
    const char names[3][12] = {"G4XYZ", "DL1ABC", "k1abc"};  // the list is compared as it stands
    kv_params p = kavro_params();
    p.known_only = 1;
    p.known_names = names;
    p.known_names_count = 3;
    const Decode d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_STREQ(d.spots[0].call, "DL1ABC");
    EXPECT_STREQ(d.spots[0].locator, "JO62");
    p.known_names_count = 1;
    EXPECT_EQ(decode(rec, p).n, 0);
}

// A second decode of a callsign less than half a frame from a spot already
// held is a duplicate, whatever its frame type.
TEST(KavroPass, DuplicatesAreNotCounted)
{
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        int protocol;
    } cases[] = {
        {"two KVS frames 100 Hz apart",
         {{"K1ABC", "", -16, 1450, 3}, {"K1ABC", "", -16, 1550, 3.5}},
         KV_PROTO_KVS},
        {"KVS and KVL of one callsign",
         {{"K1ABC", "", -16, 1450, 3}, {"K1ABC", "JO62", -16, 1550, 3}},
         KV_PROTO_KVS},
    };
    uint64_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_params p = kavro_params();
        p.diag = 1;
        const Decode d = decode(record(Block{.seed = ++seed}, c.frames), p);
        ASSERT_EQ(d.n, 1) << d.diag;
        EXPECT_EQ(d.spots[0].protocol, c.protocol);
        // The duplicate is not held, so the frame's further candidates may find it again.
        EXPECT_EQ(count_of(d.diag, ")\n"), 1) << d.diag;
        EXPECT_GE(count_of(d.diag, ") [duplicate]\n"), 1) << d.diag;
    }
}

TEST(KavroPass, RefineMaxBoundsTheExaminedCandidates)
{
    std::vector<Frame> frames;
    const char* calls[] = {"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM"};
    for (int k = 0; k < 4; ++k)
        frames.push_back({calls[k], "", -16, 1300.0 + 120 * k, 2.0 + k});
    const kvsim::Recording rec = record(Block{.seed = 51}, frames);
    kv_params p = kavro_params();
    p.diag = 1;
    p.refine_max = 2;
    const Decode d = decode(rec, p);
    EXPECT_EQ(d.n, 2) << d.diag;
    EXPECT_LE(count_of(d.diag, "KAVRO-S candidate "), 2) << d.diag;
    EXPECT_LE(count_of(d.diag, "KAVRO-L candidate "), 2) << d.diag;
    p.refine_max = 30;
    expect_frames(decode(rec, p), frames);
}

// A full spot array ends the KVS pass at once and the KVL pass never runs.
TEST(KavroPass, FullSpotArrayStopsThePasses)
{
    const std::vector<Frame> frames = {
        {"K1ABC", "", -16, 1400, 3}, {"DL1ABC", "", -16, 1500, 3}, {"G4XYZ", "JO62", -16, 1600, 2}};
    const kvsim::Recording rec = record(Block{.seed = 61}, frames);
    kv_params p = kavro_params();
    p.diag = 1;
    const Decode one = decode(rec, p, 1);
    ASSERT_EQ(one.n, 1) << one.diag;
    EXPECT_EQ(one.spots[0].protocol, KV_PROTO_KVS);
    // The accepted frame's line is the last one.
    EXPECT_EQ(one.diag.find(")\n"), one.diag.size() - 2) << one.diag;
    EXPECT_EQ(one.diag.find("KAVRO-L"), std::string::npos) << one.diag;
    const Decode none = decode(rec, p, 0);
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.diag.find("KAVRO-"), std::string::npos) << none.diag;
    const Decode two = decode(rec, p, 2);
    EXPECT_EQ(two.n, 2);
    EXPECT_EQ(two.diag.find("KAVRO-L"), std::string::npos) << two.diag;
    const Decode all = decode(rec, p, 3);
    EXPECT_EQ(all.n, 3);
}

TEST(KavroPass, NothingInNoise)
{
    for (uint64_t seed = 70; seed < 74; ++seed) {
        kv_params p = kavro_params();
        p.diag = 1;
        p.cand_sigma = seed == 70 ? 3.0 : 7.0;  // low: candidates examined and refused
        const Decode d = decode(record(Block{.seed = seed}, std::vector<Frame>{}), p);
        EXPECT_EQ(d.n, 0) << "seed " << seed << ": " << (d.n > 0 ? d.spots[0].call : "");
        if (seed == 70) {
            EXPECT_GT(count_of(d.diag, " : no valid frame\n"), 0) << d.diag;
        }
    }
}

// The wideband path: each keyed carrier a tile of its own, the same spots
// and diagnostics on one thread and on several.
TEST(KavroPass, WidebandTiles)
{
    const std::vector<Frame> frames = {{"K1ABC", "", -16, 1100.0, 3.0},
                                       {"DL1ABC", "JO62", -16, 1900.0, 1.5}};
    const kvsim::Recording rec = record(Block{.seed = 81}, frames);
    kv_params p = kavro_params();
    p.tol = 1000;
    p.diag = 1;
    const Decode one = pipetest::decode_wide(kv_table_kavro(), rec, p, 1);
    expect_well_formed_diag(one.diag);
    expect_frames(one, frames);
    pipetest::expect_same_decode(one, pipetest::decode_wide(kv_table_kavro(), rec, p, 3));
}

// Candidates examined on several threads: the spots and every diagnostic line
// are those of one candidate at a time, also where a frame decoded by an
// earlier candidate makes later ones of a batch overlap it, where a duplicate
// is refused, where refine_max or a full spot array stops the pass, and in
// noise with many refused candidates.
TEST(KavroPass, CandidatesOnSeveralThreadsGiveTheSameSpotsAndLines)
{
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        uint64_t seed;
        int refine_max = 30;
        int max_spots = 64;
        double cand_sigma = 7.0;
    } const cases[] = {
        {"four frames",
         {{"K1ABC", "", -17, 1480.0, 2.0},
          {"DL1ABC", "", -17, 1520.0, 2.0},
          {"G4XYZ", "IO91", -17, 1350.0, 1.0},
          {"PA3FWM", "", -17, 1650.0, 12.0, 0.03}},
         21},
        {"a duplicate", {{"K1ABC", "", -16, 1450, 3}, {"K1ABC", "JO62", -16, 1550, 3}}, 42},
        {"refine_max 2",
         {{"K1ABC", "", -16, 1300, 2}, {"DL1ABC", "", -16, 1420, 3}, {"G4XYZ", "", -16, 1540, 4}},
         51,
         2},
        {"two spots held",
         {{"K1ABC", "", -16, 1400, 3},
          {"DL1ABC", "", -16, 1500, 3},
          {"G4XYZ", "JO62", -16, 1600, 2}},
         61,
         30,
         2},
        {"noise", {}, 70, 30, 64, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Recording rec = record(Block{.seed = c.seed}, c.frames);
        kv_params p = kavro_params();
        p.diag = 1;
        p.refine_max = c.refine_max;
        p.cand_sigma = c.cand_sigma;
        pipetest::expect_same_decode_on_threads(rec, p, c.max_spots, decode);
    }
}

}  // namespace

// KVS frames of known callsigns: the deep search finds a frame below the
// blind decoder's reach and reports it as deep; no list or no deep search,
// no spot; a list without the callsign, none either.
TEST(KavroPass, DeepSearchFindsKnownKvsFrames)
{
    const Frame f{"PA3FWM", "", -26.5, 1480.0, 4.0};
    const char names[4][12] = {"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"};
    const char others[3][12] = {"DL1ABC", "G4ZZZ", "OK1TEH"};
    int deep = 0;
    for (uint64_t seed = 81; seed < 85; ++seed) {
        const kvsim::Recording rec = record(Block{.seed = seed}, {f});
        kv_params p = kavro_params();
        const Decode blind = decode(rec, p);
        p.known_names = names;
        p.known_names_count = 4;
        p.diag = 1;  // the deep phase's lines are checked too
        const Decode d = decode(rec, p);
        p.diag = 0;
        if (d.n == 1) {
            EXPECT_NE(d.diag.find("Deep hit PA3FWM: Z="), std::string::npos);
        }
        if (blind.n == 0 && d.n == 1) {
            ++deep;
            const kv_spot& s = d.spots[0];
            EXPECT_STREQ(s.call, "PA3FWM");
            EXPECT_EQ(s.protocol, KV_PROTO_KVS);
            EXPECT_EQ(s.deep, 1);
            EXPECT_NEAR(s.dt, f.start, kChip);
            EXPECT_NEAR(s.freq, mid_freq(f), 2.0);  // a weak frame: as the sweeps count it
            EXPECT_NEAR(s.snr, f.snr_db, 2.0);
        }
        EXPECT_LE(d.n, 1) << seed;
        p.deep_search = 0;
        EXPECT_EQ(decode(rec, p).n, blind.n) << seed;
        p.deep_search = 1;
        p.known_names = others;
        p.known_names_count = 3;
        EXPECT_EQ(decode(rec, p).n, blind.n) << seed;
    }
    EXPECT_GE(deep, 2);
}
