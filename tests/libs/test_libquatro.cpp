// libquatro through its public header: settings, frame steps, known lists,
// errors, and decodes of simulated recordings made from its own frame steps
// (callsign and locator messages, 12 and 48 kHz, recent window).
#include <libquatro.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decoder_api.h"
#include "pi4/pi4enc.h"
#include "support/sim_recording.h"

namespace {

constexpr double kFrame = 146.0 / 6.0;

const libtest::Library LIB{{pi4l_create, pi4l_destroy, pi4l_decode, pi4l_decode_recent,
                            pi4l_last_error, pi4l_settings_default, pi4l_set_known,
                            pi4l_set_threads}};

using Decoder = libtest::Decoder;

Decoder make_decoder() { return LIB.make(); }

kvdec_settings pi4_settings()
{
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    return s;
}

// A frame of message built by the library itself.
kvsim::Signal frame(const char* message, double snr_db, double nominal_hz, double start_s)
{
    kvl_step step;
    EXPECT_EQ(pi4l_frame_step(message, nullptr, &step), 0) << message;
    return simrec::signal(step, snr_db, nominal_hz, start_s);
}

std::vector<float> to_float(const kvsim::Recording& rec) { return libtest::to_float(rec); }

std::vector<kvdec_spot> decode(kvdec_decoder* d, const std::vector<float>& x, double rate,
                               const kvdec_settings& s, double window = 0)
{
    std::vector<kvdec_spot> spots(16);
    const int count = static_cast<int>(x.size());
    const int n = window > 0
                      ? pi4l_decode_recent(d, x.data(), count, rate, &s, spots.data(), window, 16)
                      : pi4l_decode(d, x.data(), count, rate, &s, spots.data(), 16);
    EXPECT_GE(n, 0) << pi4l_last_error(d);
    spots.resize(n < 0 ? 0 : n);
    return spots;
}

}  // namespace

TEST(LibQuatro, SettingsDefaults) { libtest::expect_default_settings(LIB.api); }

TEST(LibQuatro, Names)
{
    EXPECT_EQ(pi4l_api_version(), 1);
    EXPECT_STREQ(pi4l_version(), "1.0.0");
    EXPECT_STREQ(pi4l_proto_name(8), "PI4");
    for (int p : {0, 1, 2, 4, 9, 16, -8})
        EXPECT_STREQ(pi4l_proto_name(p), "") << p;
    EXPECT_DOUBLE_EQ(pi4l_frame_seconds(), kFrame);
}

TEST(LibQuatro, FrameStep)
{
    struct Case {
        const char* message;
        const char* locator;
        int rc;
        const char* text;
    } const cases[] = {
        {"", "JO65", 0, "/JO65"},
        {nullptr, "jo65fr", 0, "/JO65FR"},
        {"PA3FXB", "JO22", 0, "PA3FXB"},  // the message wins
        {"dl1abc/p", nullptr, 0, "DL1ABC/P"},
        {"A B", nullptr, 0, "A B"},      // space belongs to the alphabet
        {"DL1ABC/P9", nullptr, -1, ""},  // 9 characters
        {"", "JO65FRXY", -1, ""},        // "/" + 8
        {"DL-ABC", nullptr, -1, ""},     // hyphen
        {"K1ABC\xe9", nullptr, -1, ""},
        {"", "", -1, ""},
        {nullptr, nullptr, -1, ""},
        {"DL1ABC/PORTABLE/MOBILE/LONGER/THAN/31", nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "(null)");
        kvl_step step;
        std::memset(&step, 0x55, sizeof step);
        ASSERT_EQ(pi4l_frame_step(c.message, c.locator, &step), c.rc);
        EXPECT_STREQ(step.text, c.text);
        if (c.rc != 0) {
            kvl_step cleared{};
            EXPECT_EQ(std::memcmp(&step, &cleared, sizeof step), 0);
            continue;
        }
        EXPECT_EQ(step.kind, KVL_STEP_FRAME);
        EXPECT_EQ(step.proto, 8);
        EXPECT_EQ(step.count, 146);
        EXPECT_DOUBLE_EQ(step.symbol_seconds, 1.0 / 6.0);
        EXPECT_EQ(step.spacing, 234.375);
        EXPECT_EQ(step.offset, -117.1875);
        EXPECT_EQ(step.seconds, 0);
        EXPECT_EQ(step.tone, 0);
        uint8_t want[PI4_SYMBOLS];
        pi4_make_symbols(c.text, want);
        EXPECT_EQ(std::memcmp(step.symbols, want, PI4_SYMBOLS), 0);
        for (int j = 0; j < PI4_SYMBOLS; ++j)
            ASSERT_EQ(step.symbols[j] & 1, PI4_SYNCVEC[j]) << j;
        EXPECT_EQ(step.symbols[PI4_SYMBOLS], 0);  // cleared beyond the frame
    }
    EXPECT_EQ(pi4l_frame_step("DL1ABC", nullptr, nullptr), -1);
}

TEST(LibQuatro, KnownLists)
{
    Decoder d = make_decoder();
    // The text variant keeps every name of up to 11 characters.
    EXPECT_EQ(pi4l_set_known(d.get(), "dl1abc;pa3fxb  k1abc,,g4#xy"), 4);
    EXPECT_EQ(pi4l_set_known(d.get(), "/JO65 ABCDEFGHIJKL K1ABC/P"), 2);
    EXPECT_EQ(pi4l_set_known(d.get(), nullptr), 0);
    EXPECT_EQ(pi4l_set_known(nullptr, "DL1ABC"), -1);
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "K" + std::to_string(i) + "AB ";
    EXPECT_EQ(pi4l_set_known(d.get(), many.c_str()), -1);
    EXPECT_STREQ(pi4l_last_error(d.get()), "too many known callsigns (max 256)");
    EXPECT_EQ(pi4l_set_known(d.get(), "DL1ABC"), 1);
    EXPECT_STREQ(pi4l_last_error(d.get()), "");
}

// Each bad call: its result and its error text; nothing is printed. A block
// shorter than a frame holds no frame (0); one the resampler cannot take fails.
TEST(LibQuatro, BadArguments)
{
    libtest::expect_bad_arguments_refused(LIB.api, {KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL},
                                          false, KV_PROTO_PI4);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Decoder d = make_decoder();
    const kvdec_settings s = pi4_settings();
    std::vector<float> x(12000 * 30, 0.0f);
    kvdec_spot spots[4];
    EXPECT_EQ(pi4l_decode(d.get(), x.data(), 12000 * 24, 12000, &s, spots, 4), 0);
    EXPECT_STREQ(pi4l_last_error(d.get()), "");
    EXPECT_EQ(pi4l_decode(d.get(), x.data(), 1, 48000, &s, spots, 4), -1);
    EXPECT_STREQ(pi4l_last_error(d.get()), "block too short or invalid for decoding");
    EXPECT_EQ(pi4l_decode(d.get(), x.data(), static_cast<int>(x.size()), 12000, &s, spots, 4), 0);
    EXPECT_STREQ(pi4l_last_error(d.get()), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A callsign and a locator message in one block, at 12 and 48 kHz.
// Two frames one after the other: the search is split after the first.
TEST(LibQuatro, WorkerThreads)
{
    const kvsim::Recording rec =
        simrec::render({frame("PA3FXB", -18, 760, 1.5), frame("G4JNT", -18, 830, 28.0)}, 60, 7);
    libtest::expect_same_spots_on_threads(LIB, rec, pi4_settings());
}

TEST(LibQuatro, DecodesCallsignAndLocatorMessages)
{
    for (int rate : {12000, 48000}) {
        SCOPED_TRACE(rate);
        const kvsim::Recording rec =
            simrec::render({frame("PA3FXB/P", -16, 760, 1.5), frame("/JO65FR", -15, 870, 33.0)}, 60,
                           4, false, rate);
        const std::vector<float> x = to_float(rec);
        Decoder d = make_decoder();
        kvdec_settings s = pi4_settings();
        const std::vector<kvdec_spot> spots = decode(d.get(), x, rate, s);
        ASSERT_EQ(spots.size(), 2u);
        EXPECT_STREQ(spots[0].call, "PA3FXB/P");
        EXPECT_STREQ(spots[0].locator, "");
        EXPECT_NEAR(spots[0].start, 1.5, 0.02);
        EXPECT_NEAR(spots[0].freq, 760, 1.5);
        EXPECT_NEAR(spots[0].snr, -16, 1.5);
        EXPECT_STREQ(spots[1].call, "");
        EXPECT_STREQ(spots[1].locator, "JO65FR");
        EXPECT_NEAR(spots[1].start, 33.0, 0.02);
        EXPECT_NEAR(spots[1].freq, 870, 1.5);
        for (const kvdec_spot& sp : spots) {
            EXPECT_EQ(sp.protocol, KV_PROTO_PI4);
            EXPECT_EQ(sp.deep, 0);
            EXPECT_DOUBLE_EQ(sp.end, sp.start + kFrame);
            EXPECT_EQ(sp.drift, 0);
            EXPECT_EQ(sp.contrast, 0);
        }
        // pi4_freq and pi4_tol of 0 or below keep the defaults.
        s.pi4_freq = 0;
        s.pi4_tol = -5;
        EXPECT_EQ(decode(d.get(), x, rate, s).size(), 2u);
        // A band that holds only the first frame.
        s.pi4_freq = 700;
        s.pi4_tol = 80;
        const std::vector<kvdec_spot> low = decode(d.get(), x, rate, s);
        ASSERT_EQ(low.size(), 1u);
        EXPECT_STREQ(low[0].call, "PA3FXB/P");
    }
}

// A 120 s block with a window of 10 s: only frames ending in 110..120 s.
TEST(LibQuatro, RecentWindow)
{
    const kvsim::Recording rec = simrec::render(
        {frame("DL1ABC", -15, 800, 85.0 - kFrame), frame("K1ABC", -15, 820, 115.0 - kFrame)}, 120,
        5);
    const std::vector<float> x = to_float(rec);
    Decoder d = make_decoder();
    const kvdec_settings s = pi4_settings();
    ASSERT_EQ(decode(d.get(), x, 12000, s).size(), 2u);
    const std::vector<kvdec_spot> recent = decode(d.get(), x, 12000, s, 10.0);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_STREQ(recent[0].call, "K1ABC");
    EXPECT_NEAR(recent[0].end, 115.0, 0.02);
}

// A frame below the blind threshold comes out of the known-message search
// (deep = 1); deep_search 0 turns the search off; known_only keeps only
// known messages.
TEST(LibQuatro, KnownMessages)
{
    const kvsim::Recording rec =
        simrec::render({frame("G4JNT", -15, 800, 2.0), frame("/JO65FR", -26, 760, 33.0)}, 60, 6);
    const std::vector<float> x = to_float(rec);
    Decoder d = make_decoder();
    kvdec_settings s = pi4_settings();
    ASSERT_EQ(decode(d.get(), x, 12000, s).size(), 1u);

    ASSERT_EQ(pi4l_set_known(d.get(), "dl1abc /jo65fr pa3fxb"), 3);
    const std::vector<kvdec_spot> spots = decode(d.get(), x, 12000, s);
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_STREQ(spots[0].call, "G4JNT");
    EXPECT_EQ(spots[0].deep, 0);
    EXPECT_STREQ(spots[1].call, "");
    EXPECT_STREQ(spots[1].locator, "JO65FR");
    EXPECT_EQ(spots[1].deep, 1);
    EXPECT_NEAR(spots[1].start, 33.0, 0.02);
    EXPECT_DOUBLE_EQ(spots[1].end, spots[1].start + kFrame);
    EXPECT_NEAR(spots[1].freq, 760, 1.0);
    EXPECT_NEAR(spots[1].snr, -26, 2.5);

    s.deep_search = 0;
    EXPECT_EQ(decode(d.get(), x, 12000, s).size(), 1u);
    s.deep_search = 1;
    s.known_only = 1;
    const std::vector<kvdec_spot> only = decode(d.get(), x, 12000, s);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_STREQ(only[0].locator, "JO65FR");
}
