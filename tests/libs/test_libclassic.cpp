// libclassic through its public header: settings, known lists, errors, and
// decodes of simulated recordings (blind, deep, recent window).
#include <libclassic.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/sim_recording.h"

namespace {

struct DecoderFree {
    void operator()(kvcl_decoder* d) const { kvcl_destroy(d); }
};
using Decoder = std::unique_ptr<kvcl_decoder, DecoderFree>;

Decoder make_decoder() {
    Decoder d(kvcl_create());
    EXPECT_NE(d, nullptr);
    return d;
}

std::vector<float> to_float(const kvsim::Recording& rec) {
    return std::vector<float>(rec.x.begin(), rec.x.end());
}

kvdec_settings defaults() {
    kvdec_settings s;
    kvcl_settings_default(&s);
    return s;
}

// Decodes the whole block; spots in start order.
std::vector<kvdec_spot> decode(kvcl_decoder* d, const std::vector<float>& x,
                               const kvdec_settings& s, double window = 0) {
    std::vector<kvdec_spot> spots(16);
    const int n = window > 0
                      ? kvcl_decode_recent(d, x.data(), static_cast<int>(x.size()), 12000, &s,
                                           spots.data(), window, 16)
                      : kvcl_decode(d, x.data(), static_cast<int>(x.size()), 12000, &s,
                                    spots.data(), 16);
    EXPECT_GE(n, 0) << kvcl_last_error(d);
    spots.resize(n < 0 ? 0 : n);
    return spots;
}

}  // namespace

TEST(LibClassic, SettingsDefaults) {
    kvdec_settings s;
    std::memset(&s, 0x55, sizeof s);
    kvcl_settings_default(&s);
    EXPECT_EQ(s.protocols, 7);
    EXPECT_EQ(s.freq, 1500);
    EXPECT_EQ(s.tol, 200);
    EXPECT_EQ(s.spread_width, 0);
    EXPECT_EQ(s.deep_search, 1);
    EXPECT_EQ(s.known_only, 0);
    EXPECT_EQ(s.end_min, -1e9);
    EXPECT_EQ(s.end_max, -1);
    EXPECT_EQ(s.pi4_freq, 800);
    EXPECT_EQ(s.pi4_tol, 150);
    kvcl_settings_default(nullptr);  // ignored
}

TEST(LibClassic, FrameStepAndNames) {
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

TEST(LibClassic, KnownLists) {
    Decoder d = make_decoder();
    // Semicolon, two spaces, two commas; '#' belongs to no callsign.
    EXPECT_EQ(kvcl_set_known(d.get(), "dl1abc;pa3fxb  k1abc,,g4#xy"), 3);
    EXPECT_EQ(kvcl_set_known(d.get(), nullptr), 0);
    EXPECT_EQ(kvcl_set_known(d.get(), ""), 0);
    EXPECT_EQ(kvcl_set_known(nullptr, "DL1ABC"), -1);

    std::string many;
    for (int i = 0; i < 300; ++i) many += "K" + std::to_string(i % 10) + "A" + char('A' + i / 26 % 26) + char('A' + i % 26) + ",";
    EXPECT_EQ(kvcl_set_known(d.get(), many.c_str()), -1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "too many known callsigns (max 256)");
    EXPECT_EQ(kvcl_set_known(d.get(), "DL1ABC"), 1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "");
}

// Each bad call: its result and its error text (nothing is printed).
TEST(LibClassic, BadArguments) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Decoder d = make_decoder();
    const kvdec_settings s = defaults();
    std::vector<float> x(12000 * 40, 0.0f);
    kvdec_spot spots[4];
    const int n = static_cast<int>(x.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        const float* samples;
        int count;
        double rate;
        const kvdec_settings* settings;
        kvdec_spot* spots;
        int max_spots;
    } cases[] = {
        {"null samples", nullptr, n, 12000, &s, spots, 4},
        {"null settings", x.data(), n, 12000, nullptr, spots, 4},
        {"zero count", x.data(), 0, 12000, &s, spots, 4},
        {"negative count", x.data(), -5, 12000, &s, spots, 4},
        {"zero rate", x.data(), n, 0, &s, spots, 4},
        {"negative rate", x.data(), n, -12000, &s, spots, 4},
        {"NaN rate", x.data(), n, nan, &s, spots, 4},
        {"negative capacity", x.data(), n, 12000, &s, spots, -1},
        {"null spots", x.data(), n, 12000, &s, nullptr, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvcl_decode(d.get(), c.samples, c.count, c.rate, c.settings, c.spots,
                              c.max_spots), -1) << c.what;
        EXPECT_STREQ(kvcl_last_error(d.get()), "invalid argument") << c.what;
    }
    for (double window : {0.0, -1.0, nan}) {
        EXPECT_EQ(kvcl_decode_recent(d.get(), x.data(), n, 12000, &s, spots, window, 4), -1);
        EXPECT_STREQ(kvcl_last_error(d.get()), "invalid argument");
    }
    EXPECT_EQ(kvcl_decode_recent(d.get(), x.data(), n, 12000, nullptr, spots, 4, 4), -1);
    EXPECT_EQ(kvcl_decode_recent(d.get(), x.data(), n, nan, &s, spots, 4, 4), -1);
    EXPECT_EQ(kvcl_decode(nullptr, x.data(), n, 12000, &s, spots, 4), -1);
    EXPECT_EQ(kvcl_decode_recent(nullptr, x.data(), n, 12000, &s, spots, 4, 4), -1);
    EXPECT_STREQ(kvcl_last_error(nullptr), "no decoder");

    kvdec_settings other = s;
    other.protocols = 16;
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), n, 12000, &other, spots, 4), -1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "no protocol selected");
    other.protocols = KV_PROTO_PI4;  // not served by this object: no error
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), n, 12000, &other, spots, 4), 0);
    EXPECT_STREQ(kvcl_last_error(d.get()), "");

    other = s;
    other.known_only = 1;
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), n, 12000, &other, spots, 4), -1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "known_only needs a list of known callsigns (set_known)");

    // Shorter than one chip of 0.128 s.
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), 1000, 12000, &s, spots, 4), -1);
    EXPECT_STREQ(kvcl_last_error(d.get()), "block too short or invalid for decoding");

    EXPECT_EQ(kvcl_decode(d.get(), x.data(), n, 12000, &s, nullptr, 0), 0);  // no room, no spots
    EXPECT_STREQ(kvcl_last_error(d.get()), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// DL1ABC is strong enough for the blind decoder; PA3FXB only for the deep search.
TEST(LibClassic, DecodesBlindAndDeep) {
    const kvsim::Recording rec = simrec::render(
        {simrec::opera("DL1ABC", 0.5, -20, 1470, 2), simrec::opera("PA3FXB", 0.5, -25.5, 1540, 7)},
        45, 1);
    const std::vector<float> x = to_float(rec);
    Decoder d = make_decoder();
    kvdec_settings s = defaults();

    std::vector<kvdec_spot> blind = decode(d.get(), x, s);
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
    std::vector<kvdec_spot> deep = decode(d.get(), x, s);
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_STREQ(deep[0].call, "DL1ABC");
    EXPECT_EQ(deep[0].deep, 0);
    EXPECT_STREQ(deep[1].call, "PA3FXB");
    EXPECT_EQ(deep[1].deep, 1);
    EXPECT_NEAR(deep[1].start, 7.0, 0.1);
    EXPECT_NEAR(deep[1].freq, 1540, 2.0);

    s.deep_search = 0;
    EXPECT_EQ(decode(d.get(), x, s).size(), 1u);
    s.deep_search = 1;
    s.known_only = 1;
    ASSERT_EQ(kvcl_set_known(d.get(), "PA3FXB"), 1);
    std::vector<kvdec_spot> only = decode(d.get(), x, s);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_STREQ(only[0].call, "PA3FXB");

    // Room for one spot: the earlier frame.
    kvdec_spot one[1];
    s = defaults();
    ASSERT_EQ(kvcl_set_known(d.get(), "DL1ABC,PA3FXB"), 2);
    EXPECT_EQ(kvcl_decode(d.get(), x.data(), static_cast<int>(x.size()), 12000, &s, one, 1), 1);
    EXPECT_STREQ(one[0].call, "DL1ABC");
}

// A 120 s block with a window of 10 s: only frames ending in 110..120 s.
TEST(LibClassic, RecentWindow) {
    const kvsim::Recording rec = simrec::render(
        {simrec::opera("DL1ABC", 0.5, -18, 1450, 100.0 - 30.592),
         simrec::opera("PA3FXB", 0.5, -18, 1550, 115.0 - 30.592)},
        120, 2);
    const std::vector<float> x = to_float(rec);
    Decoder d = make_decoder();
    const kvdec_settings s = defaults();
    std::vector<kvdec_spot> all = decode(d.get(), x, s);
    ASSERT_EQ(all.size(), 2u);
    std::vector<kvdec_spot> recent = decode(d.get(), x, s, 10.0);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_STREQ(recent[0].call, "PA3FXB");
    EXPECT_NEAR(recent[0].end, 115.0, 0.1);
}

// After a list of 300 names the first 256 stay known: the 256th is reported
// with known_only, the 257th is not.
TEST(LibClassic, FirstKnownNamesKept) {
    std::vector<std::string> names;
    for (int i = 0; names.size() < 300; ++i)
        names.push_back("G" + std::to_string(i % 10) + std::string(1, char('A' + i / 260 % 26)) +
                        char('A' + i / 10 % 26) + char('A' + i % 26));
    std::string text;
    for (const std::string& n : names) text += n + " ";
    const kvsim::Recording rec = simrec::render(
        {simrec::opera(names[255], 0.5, -18, 1450, 2), simrec::opera(names[256], 0.5, -18, 1550, 9)},
        45, 3);
    const std::vector<float> x = to_float(rec);
    Decoder d = make_decoder();
    kvdec_settings s = defaults();
    std::vector<kvdec_spot> blind = decode(d.get(), x, s);
    ASSERT_EQ(blind.size(), 2u);
    ASSERT_EQ(kvcl_set_known(d.get(), text.c_str()), -1);
    s.known_only = 1;
    s.deep_search = 0;
    std::vector<kvdec_spot> known = decode(d.get(), x, s);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].call, names[255]);
}
