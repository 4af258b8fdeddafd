// libclassic through its public header: settings, known lists, errors, and
// decodes of simulated recordings (blind, deep, recent window).
#include <libclassic.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder_api.h"
#include "support/sim_recording.h"

namespace {

const libtest::Library LIB{{kvcl_create, kvcl_destroy, kvcl_decode, kvcl_decode_recent,
                            kvcl_last_error, kvcl_settings_default, kvcl_set_known,
                            kvcl_set_threads}};

}  // namespace

TEST(LibClassic, SettingsDefaults) { libtest::expect_default_settings(LIB.api); }

TEST(LibClassic, FrameStepAndNames)
{
    EXPECT_EQ(kvcl_api_version(), 1);
    EXPECT_STREQ(kvcl_version(), "1.0.0");
    EXPECT_STREQ(kvcl_proto_name(1), "OPERA");
    for (int p : {0, 2, 4, 8, 16, -1}) {
        EXPECT_STREQ(kvcl_proto_name(p), "") << p;
        EXPECT_EQ(kvcl_frame_chips(p), 0) << p;
    }
    kvl_step step;
    std::memset(&step, 0x55, sizeof step);
    ASSERT_EQ(kvcl_frame_step("pa3fxb", &step), 0);
    EXPECT_EQ(step.kind, KVL_STEP_FRAME);
    EXPECT_EQ(step.proto, 1);
    EXPECT_EQ(step.count, 239);
    EXPECT_DOUBLE_EQ(step.symbol_seconds, 0.128);
    EXPECT_EQ(step.spacing, 0);
    EXPECT_EQ(step.offset, 0);
    EXPECT_EQ(step.seconds, 0);
    EXPECT_STREQ(step.text, "pa3fxb");
    EXPECT_EQ(step.symbols[239], 0);  // cleared beyond the frame
    uint8_t chips[239];
    ASSERT_EQ(kvcl_encode("PA3FXB", chips, 239), 239);
    EXPECT_EQ(std::memcmp(chips, step.symbols, 239), 0);

    EXPECT_EQ(kvcl_frame_step(nullptr, &step), -1);
    EXPECT_EQ(kvcl_frame_step("PA3FXB", nullptr), -1);
    EXPECT_EQ(kvcl_frame_step("NOT-A-CALL", &step), -1);
    EXPECT_EQ(step.count, 0);  // left cleared
    EXPECT_EQ(kvcl_encode(nullptr, chips, 239), -1);
    EXPECT_EQ(kvcl_encode("PA3FXB", nullptr, 239), -1);
}

TEST(LibClassic, KnownLists)
{
    libtest::Decoder d = LIB.make();
    // Semicolon, two spaces, two commas; '#' belongs to no callsign.
    EXPECT_EQ(kvcl_set_known(d.get(), "dl1abc;pa3fxb  k1abc,,g4#xy"), 3);
    EXPECT_EQ(kvcl_set_known(d.get(), nullptr), 0);
    EXPECT_EQ(kvcl_set_known(d.get(), ""), 0);
    EXPECT_EQ(kvcl_set_known(nullptr, "DL1ABC"), -1);

    std::string many;
    for (int i = 0; i < 300; ++i)
        many +=
            "K" + std::to_string(i % 10) + "A" + char('A' + i / 26 % 26) + char('A' + i % 26) + ",";
    EXPECT_EQ(kvcl_set_known(d.get(), many.c_str()), -1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "too many known callsigns (max 256)");
    EXPECT_EQ(kvcl_set_known(d.get(), "DL1ABC"), 1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "");
}

// Each bad call: its result and its error text (nothing is printed).
TEST(LibClassic, BadArguments)
{
    libtest::expect_bad_arguments_refused(LIB.api, {KV_PROTO_KVS | KV_PROTO_KVL, KV_PROTO_PI4});
}

// DL1ABC is strong enough for the blind decoder; PA3FXB only for the deep search.
TEST(LibClassic, DecodesBlindAndDeep)
{
    const kvsim::Recording rec = simrec::render(
        {simrec::opera("DL1ABC", 0.5, -20, 1470, 2), simrec::opera("PA3FXB", 0.5, -25.5, 1540, 7)},
        45, 1);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    kvdec_settings s = LIB.defaults();

    std::vector<kvdec_spot> blind = LIB.decode(d.get(), x, s);
    ASSERT_EQ(blind.size(), 1u);
    EXPECT_STREQ(blind[0].call, "DL1ABC");
    EXPECT_STREQ(blind[0].locator, "");
    EXPECT_EQ(blind[0].protocol, KV_PROTO_OPERA);
    EXPECT_EQ(blind[0].deep, 0);
    EXPECT_NEAR(blind[0].start, 2.0, 0.05);
    EXPECT_DOUBLE_EQ(blind[0].end, blind[0].start + 30.592);
    EXPECT_NEAR(blind[0].freq, 1470, 1.0);
    EXPECT_NEAR(blind[0].snr, -20, 1.5);
    EXPECT_GT(blind[0].contrast, 0);

    ASSERT_EQ(kvcl_set_known(d.get(), "DL1ABC,PA3FXB"), 2);
    std::vector<kvdec_spot> deep = LIB.decode(d.get(), x, s);
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_STREQ(deep[0].call, "DL1ABC");
    EXPECT_EQ(deep[0].deep, 0);
    EXPECT_STREQ(deep[1].call, "PA3FXB");
    EXPECT_EQ(deep[1].deep, 1);
    EXPECT_NEAR(deep[1].start, 7.0, 0.1);
    EXPECT_NEAR(deep[1].freq, 1540, 2.0);

    s.deep_search = 0;
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 1u);
    s.deep_search = 1;
    s.known_only = 1;
    ASSERT_EQ(kvcl_set_known(d.get(), "PA3FXB"), 1);
    std::vector<kvdec_spot> only = LIB.decode(d.get(), x, s);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_STREQ(only[0].call, "PA3FXB");

    // Room for one spot: the earlier frame.
    kvdec_spot one[1];
    s = LIB.defaults();
    ASSERT_EQ(kvcl_set_known(d.get(), "DL1ABC,PA3FXB"), 2);
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), static_cast<int>(x.size()), 12000, &s, one, 1), 1);
    EXPECT_STREQ(one[0].call, "DL1ABC");
}

// Coherent mode: a phase-stable frame at -31.5 dB is found only with it.
TEST(LibClassic, CoherentModeFindsWhatTheMatchedFilterMisses)
{
    const kvsim::Recording rec =
        simrec::render({simrec::opera("PA3FXB", 0.5, -31.5, 1463, 2.5)}, 45, 8);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    const kvdec_settings s = LIB.defaults();
    ASSERT_EQ(kvcl_set_known(d.get(), "G4JNT,PA3FXB,DL1ABC"), 3);
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 0u);
    EXPECT_EQ(kvcl_set_coherent(d.get(), 1), 0);
    const std::vector<kvdec_spot> c = LIB.decode(d.get(), x, s);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_STREQ(c[0].call, "PA3FXB");
    EXPECT_EQ(c[0].deep, 1);
    EXPECT_NEAR(c[0].start, 2.5, 0.1);
    EXPECT_NEAR(c[0].freq, 1463, 0.5);
    EXPECT_EQ(kvcl_set_coherent(d.get(), 0), 0);
    EXPECT_EQ(LIB.decode(d.get(), x, s).size(), 0u);
    EXPECT_EQ(kvcl_set_coherent(nullptr, 1), -1);
}

// Two frames 100 Hz apart and a third below the blind threshold.
TEST(LibClassic, WorkerThreads)
{
    const kvsim::Recording rec = simrec::render(
        {simrec::opera("DL1ABC", 0.5, -18, 1450, 2.0), simrec::opera("G4JNT", 0.5, -18, 1550, 6.0),
         simrec::opera("PA3FXB", 0.5, -26, 1350, 4.0)},
        45, 5);
    libtest::expect_same_spots_on_threads(LIB, rec, LIB.defaults());
}

// A 120 s block with a window of 10 s: only frames ending in 110..120 s.
TEST(LibClassic, RecentWindow)
{
    const kvsim::Recording rec =
        simrec::render({simrec::opera("DL1ABC", 0.5, -18, 1450, 100.0 - 30.592),
                        simrec::opera("PA3FXB", 0.5, -18, 1550, 115.0 - 30.592)},
                       120, 2);
    const std::vector<float> x = libtest::to_float(rec);
    libtest::Decoder d = LIB.make();
    const kvdec_settings s = LIB.defaults();
    std::vector<kvdec_spot> all = LIB.decode(d.get(), x, s);
    ASSERT_EQ(all.size(), 2u);
    std::vector<kvdec_spot> recent = LIB.decode(d.get(), x, s, 10.0);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_STREQ(recent[0].call, "PA3FXB");
    EXPECT_NEAR(recent[0].end, 115.0, 0.1);
}

// After a list of 300 names the first 256 stay known.
TEST(LibClassic, RefusedListLeavesTheEarlierOne)
{
    libtest::expect_refused_list_leaves_earlier(LIB, [](const std::string& a, const std::string& b) {
        return std::vector<kvsim::Signal>{simrec::opera(a, 0.5, -18, 1450, 2),
                                          simrec::opera(b, 0.5, -18, 1550, 9)};
    });
}
