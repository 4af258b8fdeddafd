// Repeated frames combined (core/kvcombine.h) on kavrosim recordings: a frame
// too weak alone is found from its repeats, back to back or with silent
// periods between; beacons taking turns on one frequency give no third
// message; OPERA and KVS frames alternating at one frequency do not mix; with
// combining off, and on a recording of one frame, the spots are those of the
// single-frame passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvdec.h"
#include "core/kvfold.h"
#include "core/kvpipe.h"
#include "core/wavread.h"
#include "proto/kvproto.h"
#include "sim/support/opera_rec.h"
#include "support/sim_recording.h"

namespace {

constexpr double kOp05Frame = 239 * 0.128;  // s
constexpr int kFrames = 32;                 // the classicd default

std::vector<kv_spot> decode(const kv_protocol_table* table, const kvsim::Recording& rec,
                            int combine)
{
    kv_params p;
    kv_params_default(&p);
    p.combine = combine;
    std::vector<kv_spot> spots(64);
    const int n = kv_decode_real(table, rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate,
                                 &p, spots.data(), 64);
    EXPECT_GE(n, 0);
    spots.resize(static_cast<size_t>(n > 0 ? n : 0));
    return spots;
}

// n repeats of one frame, period_s apart, the 1-based repeats in skip silent.
std::vector<kvsim::Signal> train(const kvsim::Signal& s, int n, double period_s,
                                 const std::vector<int>& skip = {})
{
    return kvsim::repeat_signal(s, n, period_s, skip, false);
}

std::vector<kvsim::Signal> both(std::vector<kvsim::Signal> a, const std::vector<kvsim::Signal>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string listing(const std::vector<kv_spot>& spots)
{
    std::string s;
    for (const kv_spot& x : spots)
        s += std::string(x.call) + " dt " + std::to_string(x.dt) +
             " N=" + std::to_string(x.frames) + "\n";
    return s;
}

// The period search and the weights on a spectrogram: four frames 40 s
// apart (the second silent) give the period to a position and a carrier bin
// near the frame's, and the silent one weighs least; the fold's energies are
// those of one frame scaled as described (noise mean kept, signal grown).
TEST(Combine, PeriodWeightsAndFoldOfASpectrogram)
{
    const kvsim::Signal frame = kvtest::opera_signal("DL1ABC", -24.0, 1520.0, 3.0);
    const kvtest::OperaRec r(kvsim::repeat_signal(frame, 5, 40.0, {2}, false), 200.0, 8);
    ASSERT_TRUE(r.ok);
    const int64_t per_pos = std::llround(40.0 * r.bb.rate / r.spec.step);
    const int64_t b2b_r = 239 * r.spec.ppc;
    kv_period found[4];
    const int n = kv_fold_periods(&r.spec, 238 * r.spec.ppc, &b2b_r, 1, 5.0, 4, found);
    ASSERT_GE(n, 1);
    EXPECT_NEAR(static_cast<double>(found[0].period), static_cast<double>(per_pos), 1.0);
    const double bin_hz = (found[0].bin + 1.5 - r.spec.half) * r.spec.df;  // the group's middle
    EXPECT_NEAR(bin_hz, 20.0, 6.0);
    double w[8];
    const int frames = static_cast<int>((r.spec.npos + found[0].period - 1) / found[0].period);
    ASSERT_EQ(frames, 5);
    kv_fold_weights(&r.spec, &found[0], frames, w);
    for (int j : {0, 2, 3, 4})
        EXPECT_GT(w[j], w[1]) << j;

    // Noise alone: at most the periods asked for (noise has peaks of its own:
    // the decodes on the folds decide), and the back-to-back one among them.
    const kvtest::OperaRec noise({}, 200.0, 9);
    ASSERT_TRUE(noise.ok);
    const int64_t b2b = 239 * noise.spec.ppc;
    const int m = kv_fold_periods(&noise.spec, 238 * noise.spec.ppc, &b2b, 1, 5.0, 4, found);
    ASSERT_GE(m, 1);
    ASSERT_LE(m, 4);
    bool back_to_back = false;
    for (int k = 0; k < m; ++k)
        back_to_back |= std::llabs(found[k].period - b2b) <= noise.spec.ppc / 2;
    EXPECT_TRUE(back_to_back);
}

// A frame too weak alone, sent N times (back to back, with pauses, with
// half the periods silent): the single-frame passes find nothing, the
// combined decode finds it from the frames that were sent, at the start of
// the last one, and no other message.
TEST(Combine, RepeatedWeakFrameFoundCombinedAndNotSingly)
{
    struct Case {
        const char* name;
        double snr;
        int repeats;
        double period;
        std::vector<int> skip;
        uint64_t seed;
    };
    const Case cases[] = {
        {"8 back to back", -27.0, 8, kOp05Frame, {}, 2},
        {"4 back to back", -26.0, 4, kOp05Frame, {}, 1},
        {"4 with 10 s pauses", -26.0, 4, kOp05Frame + 10.0, {}, 3},
        {"half of 8 silent", -26.0, 8, kOp05Frame, {2, 4, 5, 7}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Signal frame = simrec::opera("DL1ABC", 0.5, c.snr, 1500.0, 1.0, 0.001);
        const kvsim::Recording rec =
            simrec::render(train(frame, c.repeats, c.period, c.skip),
                           1.0 + (c.repeats - 1) * c.period + kOp05Frame + 2.0, c.seed);
        EXPECT_TRUE(decode(kv_table_opera(), rec, 0).empty());
        const std::vector<kv_spot> spots = decode(kv_table_opera(), rec, kFrames);
        ASSERT_EQ(spots.size(), 1u) << listing(spots);
        const kv_spot& s = spots[0];
        EXPECT_STREQ(s.call, "DL1ABC");
        const int sent = c.repeats - static_cast<int>(c.skip.size());
        EXPECT_GE(s.frames, sent - 1);
        EXPECT_LE(s.frames, sent + 1);
        int last = c.repeats;
        while (std::find(c.skip.begin(), c.skip.end(), last) != c.skip.end())
            --last;
        const double last_start = 1.0 + (last - 1) * c.period;
        EXPECT_NEAR(s.dt, last_start, 0.1);
        EXPECT_NEAR(s.freq, 1500.0 + 0.001 * (last - 1) * c.period, 1.0);
        EXPECT_NEAR(s.snr, c.snr, 2.5);  // the SNR of one frame, not of the fold
    }
}

// Two beacons taking turns on one frequency, each sending every second
// period: the combined spots are theirs (never a third message), at most
// one per beacon; and an OPERA and a KVS beacon alternating at one frequency
// give no spot of another message in either decoder.
TEST(Combine, TurnTakingBeaconsGiveNoThirdMessage)
{
    const double period = 2 * kOp05Frame;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        const kvsim::Recording turns = simrec::render(
            both(train(simrec::opera("DL1ABC", 0.5, -26.0, 1500.0, 1.0), 4, period),
                 train(simrec::opera("PA3FWM", 0.5, -26.0, 1500.0, 1.0 + kOp05Frame), 4, period)),
            8 * kOp05Frame + 3.0, seed);
        const std::vector<kv_spot> single = decode(kv_table_opera(), turns, 0);
        const std::vector<kv_spot> spots = decode(kv_table_opera(), turns, kFrames);
        int combined[2] = {0, 0};
        for (const kv_spot& s : spots) {
            if (s.frames == 0)
                continue;
            const bool a = std::strcmp(s.call, "DL1ABC") == 0;
            EXPECT_TRUE(a || std::strcmp(s.call, "PA3FWM") == 0) << listing(spots);
            ++combined[a ? 0 : 1];
            EXPECT_LE(s.frames, 5);
        }
        EXPECT_LE(combined[0], 1);
        EXPECT_LE(combined[1], 1);
        EXPECT_EQ(spots.size(), single.size() + combined[0] + combined[1]);

        const kvsim::Recording mixed = simrec::render(
            both(train(simrec::opera("DL1ABC", 0.5, -26.0, 1500.0, 1.0), 4, period),
                 train(simrec::kavro("G4JNT", "", -26.0, 1500.0, 1.0 + kOp05Frame), 4, period)),
            8 * kOp05Frame + 3.0, seed);
        for (const kv_spot& s : decode(kv_table_opera(), mixed, kFrames))
            EXPECT_STREQ(s.call, "DL1ABC");
        for (const kv_spot& s : decode(kv_table_kavro(), mixed, kFrames))
            EXPECT_STREQ(s.call, "G4JNT");
    }
}

// Scenes of the turn-taking sweep (bench/combine_turns.sh: 4 frames each, one
// beacon after the other) in which the single-frame pass printed a callsign
// that was not sent. Written and read back as classicd reads kavrosim's file,
// combining adds spots of the sent beacons only, and keeps the single-frame
// spots as they were.
TEST(Combine, TurnTakingScenesOfTheSweepAddOnlySentCallsigns)
{
    struct Beacon {
        std::string call;
        bool kvs;  // a KVS frame instead of an OPERA frame
    };
    struct Scene {
        uint64_t seed;
        double snr, freq;
        std::vector<Beacon> beacons;  // in the order they send
    };
    // 573 and 609 gave a third callsign here, from a single-frame window
    // misaligned on a frame of another callsign (3R8KTV, AU3GAZ); 702 and
    // 703 give theirs only in kavrolive's passes (test_kavrolive.cpp).
    const Scene scenes[] = {
        {573, -25.0, 1525.0, {{"K1ABC", false}, {"ON4ABC", false}}},
        {609, -25.0, 1544.0, {{"K1ABC", false}, {"I2XYZ", false}}},
        {702, -26.0, 1524.0, {{"DL1ABC", false}, {"G4JNT", true}}},
        {703, -26.0, 1500.0, {{"DL1ABC", false}, {"G4JNT", true}}},
    };
    for (const Scene& sc : scenes) {
        SCOPED_TRACE(sc.seed);
        const double period = static_cast<double>(sc.beacons.size()) * kOp05Frame;
        std::vector<kvsim::Signal> sig;
        bool kvs = false;
        std::vector<std::string> calls;
        for (size_t b = 0; b < sc.beacons.size(); ++b) {
            const Beacon& bc = sc.beacons[b];
            const double start = 1.0 + static_cast<double>(b) * kOp05Frame;
            sig = both(sig, train(bc.kvs ? simrec::kavro(bc.call, "", sc.snr, sc.freq, start)
                                         : simrec::opera(bc.call, 0.5, sc.snr, sc.freq, start),
                                  4, period));
            kvs = kvs || bc.kvs;
            calls.push_back(bc.call);
        }
        const std::string path =
            ::testing::TempDir() + "kvcombine_turns_" + std::to_string(sc.seed) + ".wav";
        simrec::render_file(simrec::config(12000, std::floor(4 * period + 5.0), false, sc.seed),
                            sig, path);
        wav_audio a{};
        ASSERT_EQ(wav_read(path.c_str(), &a), 0);
        kvsim::Recording rec;
        rec.rate = a.rate;
        rec.x.assign(a.samples, a.samples + a.count);
        wav_free(&a);
        std::remove(path.c_str());

        const kv_protocol_table* table = kvs ? kv_table_all() : kv_table_opera();
        const std::vector<kv_spot> single = decode(table, rec, 0);
        const std::vector<kv_spot> spots = decode(table, rec, kFrames);
        for (const std::vector<kv_spot>* v : {&single, &spots})
            for (const kv_spot& s : *v)
                EXPECT_NE(std::find(calls.begin(), calls.end(), s.call), calls.end())
                    << listing(*v);
        std::vector<kv_spot> kept;
        for (const kv_spot& s : spots)
            if (s.frames == 0)
                kept.push_back(s);
        ASSERT_EQ(kept.size(), single.size()) << listing(spots);
        for (size_t k = 0; k < kept.size(); ++k)
            EXPECT_EQ(std::memcmp(&kept[k], &single[k], sizeof(kv_spot)), 0) << listing(spots);
    }
}

// Combining off, or nothing repeated: the spots of the single-frame passes,
// field for field; noise alone gives no spot either way.
TEST(Combine, SingleFramesAndNoiseAreLeftAsTheyWere)
{
    const kvsim::Recording one =
        simrec::render({simrec::opera("DL1ABC", 0.5, -22.0, 1510.0, 3.0)}, 40.0, 5);
    const kvsim::Recording two_msgs =
        simrec::render({simrec::opera("DL1ABC", 0.5, -21.0, 1450.0, 2.0),
                        simrec::opera("PA3FWM", 0.5, -21.0, 1560.0, 2.0 + kOp05Frame)},
                       2 * kOp05Frame + 5.0, 6);
    for (const kvsim::Recording* rec : {&one, &two_msgs}) {
        const std::vector<kv_spot> off = decode(kv_table_opera(), *rec, 0);
        const std::vector<kv_spot> on = decode(kv_table_opera(), *rec, kFrames);
        ASSERT_FALSE(off.empty());
        ASSERT_EQ(on.size(), off.size()) << listing(on);
        for (size_t k = 0; k < on.size(); ++k) {
            EXPECT_EQ(std::memcmp(&on[k], &off[k], sizeof(kv_spot)), 0) << k;
            EXPECT_EQ(on[k].frames, 0);
        }
    }
    for (uint64_t seed = 11; seed <= 13; ++seed) {
        const kvsim::Recording noise = simrec::render({}, 600.0, seed);
        EXPECT_TRUE(decode(kv_table_opera(), noise, kFrames).empty()) << seed;
        EXPECT_TRUE(decode(kv_table_kavro(), noise, kFrames).empty()) << seed;
    }
}

// KVS: four frames back to back, too weak alone, found combined.
TEST(Combine, KavroShortFrameFoundCombined)
{
    const kvsim::Signal frame = simrec::kavro("G4JNT", "", -26.5, 1480.0, 2.0);
    const kvsim::Recording rec =
        simrec::render(train(frame, 4, kOp05Frame), 4 * kOp05Frame + 4.0, 4);
    EXPECT_TRUE(decode(kv_table_kavro(), rec, 0).empty());
    const std::vector<kv_spot> spots = decode(kv_table_kavro(), rec, kFrames);
    ASSERT_EQ(spots.size(), 1u) << listing(spots);
    EXPECT_STREQ(spots[0].call, "G4JNT");
    EXPECT_EQ(spots[0].protocol, KV_PROTO_KVS);
    EXPECT_GE(spots[0].frames, 3);
    EXPECT_NEAR(spots[0].dt, 2.0 + 3 * kOp05Frame, 0.1);
}

// The decoder object: off as created; kvdec_set_combine turns it on for later
// decodes, and kvdec_spot_frames tells each returned spot's frames.
TEST(Combine, DecoderObjectSetsTheWindowAndTellsTheFrames)
{
    const kvsim::Signal frame = simrec::kavro("G4JNT", "", -26.5, 1480.0, 2.0);
    const kvsim::Recording rec =
        simrec::render(train(frame, 4, kOp05Frame), 4 * kOp05Frame + 4.0, 4);
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    kvdec_decoder* d = kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro());
    ASSERT_TRUE(d);
    kvdec_settings s;
    kvdec_settings_default(&s);
    kvdec_spot spots[8];
    const int count = static_cast<int>(x.size());
    EXPECT_EQ(kvdec_decode(d, x.data(), count, rec.rate, &s, spots, 8), 0);
    EXPECT_EQ(kvdec_spot_frames(d, 0), -1);
    EXPECT_STREQ(kvdec_error(d), "invalid argument");
    EXPECT_EQ(kvdec_set_combine(d, -1), -1);
    EXPECT_EQ(kvdec_set_combine(d, KVDEC_MAX_COMBINE + 1), -1);
    ASSERT_EQ(kvdec_set_combine(d, 16), 0);
    EXPECT_STREQ(kvdec_error(d), "");
    ASSERT_EQ(kvdec_decode(d, x.data(), count, rec.rate, &s, spots, 8), 1);
    EXPECT_STREQ(spots[0].call, "G4JNT");
    EXPECT_NEAR(spots[0].start, 2.0 + 3 * kOp05Frame, 0.1);
    EXPECT_GE(kvdec_spot_frames(d, 0), 3);
    EXPECT_EQ(kvdec_spot_frames(d, 1), -1);
    // Only frames that ended in the last 40 s: the last one did.
    ASSERT_EQ(kvdec_decode_recent(d, x.data(), count, rec.rate, &s, spots, 40.0, 8), 1);
    EXPECT_GE(kvdec_spot_frames(d, 0), 3);
    ASSERT_EQ(kvdec_set_combine(d, 0), 0);
    EXPECT_EQ(kvdec_decode(d, x.data(), count, rec.rate, &s, spots, 8), 0);
    kvdec_destroy(d);
    EXPECT_EQ(kvdec_set_combine(nullptr, 8), -1);
    EXPECT_EQ(kvdec_spot_frames(nullptr, 0), -1);
}

}  // namespace
