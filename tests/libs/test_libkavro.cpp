// libkavro through its public header: settings, frame chips and steps, known
// lists, errors, and decodes of simulated KVS and KVL recordings (protocol
// masks, recent window, known-only lists).
#include <libkavro.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder_api.h"
#include "support/sim_recording.h"

namespace {

const libtest::Library LIB{{kvt_create, kvt_destroy, kvt_decode, kvt_decode_recent, kvt_last_error,
                            kvt_settings_default, kvt_set_known, kvt_set_threads}};

}  // namespace

TEST(LibKavro, SettingsDefaults) { libtest::expect_default_settings(LIB.api); }

TEST(LibKavro, NamesAndFrameLengths)
{
    EXPECT_EQ(kvt_api_version(), 1);
    EXPECT_STREQ(kvt_version(), "1.0.0");
    EXPECT_STREQ(kvt_proto_name(2), "KAVRO S");
    EXPECT_STREQ(kvt_proto_name(4), "KAVRO L");
    EXPECT_EQ(kvt_frame_chips(2), 239);
    EXPECT_EQ(kvt_frame_chips(4), 321);
    uint8_t chips[400];
    for (int p : {0, 1, 3, 6, 8, 16, -1}) {
        EXPECT_STREQ(kvt_proto_name(p), "") << p;
        EXPECT_EQ(kvt_frame_chips(p), 0) << p;
        EXPECT_EQ(kvt_encode(p, "DL1ABC", "JO62", chips, 400), -1) << p;
    }
}

// The chips of both frame types, the capacity and locator rules, and a
// buffer left alone by a failing call.
TEST(LibKavro, Encode)
{
    kvl_step sim{};
    ASSERT_TRUE(kvsim::kavro_step("DL1ABC", "", sim));
    uint8_t chips[400];
    std::memset(chips, 0x55, sizeof chips);
    EXPECT_EQ(kvt_encode(2, "DL1ABC", "JO62", chips, 238), -1);  // capacity too small
    EXPECT_EQ(chips[0], 0x55);
    ASSERT_EQ(kvt_encode(2, "DL1ABC", "JO62", chips, 239), 239);  // the locator is ignored
    EXPECT_EQ(std::memcmp(chips, sim.symbols, 239), 0);
    EXPECT_EQ(chips[239], 0x55);
    ASSERT_EQ(kvt_encode(2, "dl1abc", nullptr, chips, 239), 239);
    EXPECT_EQ(std::memcmp(chips, sim.symbols, 239), 0);

    ASSERT_TRUE(kvsim::kavro_step("G4XYZ", "IO91wm", sim));
    std::memset(chips, 0x55, sizeof chips);
    EXPECT_EQ(kvt_encode(4, "G4XYZ", "", chips, 400), -1);
    EXPECT_EQ(kvt_encode(4, "G4XYZ", nullptr, chips, 400), -1);
    EXPECT_EQ(kvt_encode(4, "G4XYZ", "JNA3", chips, 400), -1);
    EXPECT_EQ(kvt_encode(4, "G4XYZ", "IO91WM", chips, 320), -1);
    EXPECT_EQ(chips[0], 0x55);
    ASSERT_EQ(kvt_encode(4, "G4XYZ", "IO91WM", chips, 321), 321);
    EXPECT_EQ(std::memcmp(chips, sim.symbols, 321), 0);
    EXPECT_EQ(kvt_encode(4, "G4XYZ", "JO62", chips, 400), 321);

    EXPECT_EQ(kvt_encode(2, nullptr, nullptr, chips, 400), -1);
    EXPECT_EQ(kvt_encode(2, "DL1ABC", nullptr, nullptr, 400), -1);
    EXPECT_EQ(kvt_encode(2, "NOT-A-CALL", nullptr, chips, 400), -1);
    EXPECT_EQ(kvt_encode(2, "DL1ABC", nullptr, chips, -1), -1);
}

TEST(LibKavro, FrameStep)
{
    kvl_step step;
    std::memset(&step, 0x55, sizeof step);
    ASSERT_EQ(kvt_frame_step(4, "pa3fwm", "jo22", &step), 0);
    EXPECT_EQ(step.kind, KVL_STEP_FRAME);
    EXPECT_EQ(step.proto, 4);
    EXPECT_EQ(step.count, 321);
    EXPECT_DOUBLE_EQ(step.symbol_seconds, 0.128);
    EXPECT_EQ(step.spacing, 0);
    EXPECT_EQ(step.offset, 0);
    EXPECT_EQ(step.seconds, 0);
    EXPECT_EQ(step.hold, 0);
    EXPECT_EQ(step.tone, 0);
    EXPECT_EQ(step.wpm, 0);
    EXPECT_STREQ(step.text, "pa3fwm jo22");  // as the caller gave them
    EXPECT_EQ(step.symbols[321], 0);         // cleared beyond the frame
    uint8_t chips[321];
    ASSERT_EQ(kvt_encode(4, "PA3FWM", "JO22", chips, 321), 321);
    EXPECT_EQ(std::memcmp(chips, step.symbols, 321), 0);

    ASSERT_EQ(kvt_frame_step(2, "PA3FWM", "JO22", &step), 0);
    EXPECT_EQ(step.proto, 2);
    EXPECT_EQ(step.count, 239);
    EXPECT_STREQ(step.text, "PA3FWM");

    // A label beyond 31 characters is cut (the callsign ends at its first space).
    const char* long_call = "PA3FWM beacon on the coast, 10 mW";
    ASSERT_EQ(kvt_frame_step(2, long_call, nullptr, &step), 0);
    EXPECT_EQ(std::string(step.text), std::string(long_call).substr(0, 31));
    EXPECT_EQ(step.count, 239);

    EXPECT_EQ(kvt_frame_step(2, "PA3FWM", nullptr, nullptr), -1);
    std::memset(&step, 0x55, sizeof step);
    EXPECT_EQ(kvt_frame_step(4, "PA3FWM", "", &step), -1);
    const kvl_step cleared{};
    EXPECT_EQ(std::memcmp(&step, &cleared, sizeof step), 0);  // left cleared
    EXPECT_EQ(kvt_frame_step(1, "PA3FWM", nullptr, &step), -1);
    EXPECT_EQ(kvt_frame_step(2, nullptr, nullptr, &step), -1);
}

TEST(LibKavro, KnownLists)
{
    libtest::Decoder d = LIB.make();
    // Semicolon, two spaces, two commas; '#' belongs to no callsign, but the
    // text variant keeps names as they stand.
    EXPECT_EQ(kvt_set_known(d.get(), "dl1abc;pa3fxb  k1abc,,g4#xy"), 4);
    EXPECT_EQ(kvt_set_known(d.get(), "DL1ABC TWELVECHARSX K1ABC"), 2);  // over 11: skipped
    EXPECT_EQ(kvt_set_known(d.get(), nullptr), 0);
    EXPECT_EQ(kvt_set_known(d.get(), ""), 0);
    EXPECT_EQ(kvt_set_known(nullptr, "DL1ABC"), -1);

    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "K" + std::to_string(i) + "AB ";
    EXPECT_EQ(kvt_set_known(d.get(), many.c_str()), -1);
    EXPECT_STREQ(kvt_last_error(d.get()), "too many known callsigns (max 256)");
    EXPECT_EQ(kvt_set_known(d.get(), "DL1ABC"), 1);
    EXPECT_STREQ(kvt_last_error(d.get()), "");
}

// Each bad call: its result and its error text (nothing is printed).
TEST(LibKavro, BadArguments)
{
    libtest::expect_bad_arguments_refused(LIB.api, {KV_PROTO_OPERA, KV_PROTO_PI4});
}

// A KVS and a KVL frame in one block; the settings' protocol mask picks.
TEST(LibKavro, DecodesBothFrameTypes)
{
    const kvsim::Recording rec = simrec::render({simrec::kavro("DL1ABC", "", -19, 1460, 2.5, 0.02),
                                                 simrec::kavro("PA3FWM", "JO22fd", -19, 1555, 1)},
                                                45, 1);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    kvdec_settings s = LIB.defaults();
    std::vector<kvdec_spot> spots = LIB.decode(d.get(), x, s);
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_STREQ(spots[0].call, "PA3FWM");
    EXPECT_STREQ(spots[0].locator, "JO22FD");
    EXPECT_EQ(spots[0].protocol, KV_PROTO_KVL);
    EXPECT_NEAR(spots[0].start, 1.0, 0.03);
    EXPECT_DOUBLE_EQ(spots[0].end, spots[0].start + 41.088);
    EXPECT_NEAR(spots[0].freq, 1555, 0.5);
    EXPECT_STREQ(spots[1].call, "DL1ABC");
    EXPECT_STREQ(spots[1].locator, "");
    EXPECT_EQ(spots[1].protocol, KV_PROTO_KVS);
    EXPECT_NEAR(spots[1].start, 2.5, 0.03);
    EXPECT_DOUBLE_EQ(spots[1].end, spots[1].start + 30.592);
    EXPECT_NEAR(spots[1].freq, 1460 + 0.02 * 15.3, 0.5);
    EXPECT_NEAR(spots[1].drift, 0.02, 0.04);
    for (const kvdec_spot& sp : spots) {
        EXPECT_EQ(sp.deep, 0);
        EXPECT_NEAR(sp.snr, -19, 1.5);
        EXPECT_GT(sp.contrast, 1.0);
    }

    s.protocols = KV_PROTO_KVS | KV_PROTO_OPERA;
    std::vector<kvdec_spot> kvs = LIB.decode(d.get(), x, s);
    ASSERT_EQ(kvs.size(), 1u);
    EXPECT_EQ(kvs[0].protocol, KV_PROTO_KVS);
    s.protocols = KV_PROTO_KVL;
    std::vector<kvdec_spot> kvl = LIB.decode(d.get(), x, s);
    ASSERT_EQ(kvl.size(), 1u);
    EXPECT_EQ(kvl[0].protocol, KV_PROTO_KVL);

    // Room for one spot: the earlier frame.
    s = LIB.defaults();
    kvdec_spot one[1];
    EXPECT_EQ(kvt_decode(d.get(), x.data(), static_cast<int>(x.size()), 12000, &s, one, 1), 1);
    EXPECT_EQ(one[0].protocol, KV_PROTO_KVL);  // starts at 1 s

    s.known_only = 1;
    ASSERT_EQ(kvt_set_known(d.get(), "pa3fwm"), 1);
    std::vector<kvdec_spot> known = LIB.decode(d.get(), x, s);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_STREQ(known[0].call, "PA3FWM");
}

TEST(LibKavro, WorkerThreads)
{
    const kvsim::Recording rec = simrec::render(
        {simrec::kavro("DL1ABC", "", -19, 1460, 2.5), simrec::kavro("G4JNT", "", -19, 1360, 4.0),
         simrec::kavro("PA3FWM", "JO22fd", -19, 1555, 1)},
        45, 6);
    libtest::expect_same_spots_on_threads(LIB, rec, LIB.defaults());
}

// A 120 s block with a window of 10 s: only frames ending in 110..120 s, by
// the length of each frame type.
TEST(LibKavro, RecentWindow)
{
    const kvsim::Recording rec =
        simrec::render({simrec::kavro("DL1ABC", "", -18, 1450, 112.0 - 30.592),
                        simrec::kavro("PA3FWM", "JO22", -18, 1550, 105.0 - 41.088),
                        simrec::kavro("G4XYZ", "IO91", -18, 1350, 116.0 - 41.088)},
                       120, 2);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    const kvdec_settings s = LIB.defaults();
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 3u);
    std::vector<kvdec_spot> recent = LIB.decode(d.get(), x, s, 10.0);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_STREQ(recent[0].call, "G4XYZ");
    EXPECT_NEAR(recent[0].end, 116.0, 0.05);
    EXPECT_STREQ(recent[1].call, "DL1ABC");
    EXPECT_NEAR(recent[1].end, 112.0, 0.05);
}

// After a list of 300 names the first 256 stay known.
TEST(LibKavro, RefusedListLeavesTheEarlierOne)
{
    libtest::expect_refused_list_leaves_earlier(LIB, [](const std::string& a, const std::string& b) {
        return std::vector<kvsim::Signal>{simrec::kavro(a, "", -18, 1450, 2),
                                          simrec::kavro(b, "JO62", -18, 1550, 3)};
    });
}

// A weak KVS frame of a known callsign: found by the deep search (deep = 1),
// not without the list or with deep_search off.
TEST(LibKavro, KnownKvsFramesAreDeepSpots)
{
    const kvsim::Recording rec =
        simrec::render({simrec::kavro("PA3FWM", "", -26.5, 1480, 4.0)}, 45, 81);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    kvdec_settings s = LIB.defaults();
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 0u);
    ASSERT_EQ(kvt_set_known(d.get(), "DL1ABC PA3FWM G4ZZZ"), 3);
    const std::vector<kvdec_spot> deep = LIB.decode(d.get(), x, s);
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_STREQ(deep[0].call, "PA3FWM");
    EXPECT_EQ(deep[0].protocol, KV_PROTO_KVS);
    EXPECT_EQ(deep[0].deep, 1);
    EXPECT_NEAR(deep[0].start, 4.0, 0.128);
    EXPECT_NEAR(deep[0].end, 4.0 + 30.592, 0.128);
    s.deep_search = 0;
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 0u);
}
