// libquatro's combining of repeated PI4 frames, on simulated recordings fed
// as a live loop feeds them (60 s blocks every 30 s on one clock): a weak
// frame repeated minute by minute found combined and not singly, half of the
// periods silent, two beacons taking turns on one frequency, combining off,
// and the arguments of the new functions.
#include <libquatro.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/sim_recording.h"

namespace {

constexpr int kRate = 12000;
constexpr double kFrame = 146.0 / 6.0;
constexpr double kBlock = 60.0;
constexpr double kEvery = 30.0;
constexpr int kMaxSpots = 32;

struct DecoderFree {
    void operator()(pi4l_decoder* d) const { pi4l_destroy(d); }
};
using Decoder = std::unique_ptr<pi4l_decoder, DecoderFree>;

struct Heard {
    kvdec_spot spot;  // start: s from the start of the recording
    int frames;
};

std::string text_of(const kvdec_spot& s)
{
    return s.call[0] ? std::string(s.call) : "/" + std::string(s.locator);
}

// Every spot of the recording as a live loop gets them; window_s 0: off.
std::vector<Heard> live(const std::vector<float>& x, double window_s, bool set_window = true)
{
    Decoder d(pi4l_create());
    if (set_window) {
        EXPECT_EQ(pi4l_set_combine(d.get(), window_s), 0);
    }
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    const int64_t block = static_cast<int64_t>(kBlock * kRate);
    const int64_t every = static_cast<int64_t>(kEvery * kRate);
    const int64_t total = static_cast<int64_t>(x.size());
    std::vector<Heard> out;
    for (int64_t end = std::min(block, total);; end = std::min(end + every, total)) {
        const int64_t begin = std::max<int64_t>(0, end - block);
        const bool first = begin == 0;
        kvdec_spot spots[kMaxSpots];
        const double recent = first ? static_cast<double>(end) / kRate : kEvery + 1.0;
        // A clock far from zero, as UTC seconds are.
        const double clock = 1.8e9 + static_cast<double>(end) / kRate;
        const int n =
            pi4l_decode_recent_at(d.get(), x.data() + begin, static_cast<int>(end - begin), kRate,
                                  &s, spots, recent, kMaxSpots, clock);
        EXPECT_GE(n, 0) << pi4l_last_error(d.get());
        for (int k = 0; k < n; ++k) {
            Heard h{spots[k], pi4l_spot_frames(d.get(), k)};
            EXPECT_GE(h.frames, 1);
            h.spot.start += static_cast<double>(begin) / kRate;
            h.spot.end += static_cast<double>(begin) / kRate;
            // The overlap of consecutive calls reports a frame twice.
            bool again = false;
            for (const Heard& o : out)
                again = again || (text_of(o.spot) == text_of(h.spot) &&
                                  std::fabs(o.spot.start - h.spot.start) < 1.0);
            if (!again)
                out.push_back(h);
        }
        if (end == total)
            break;
    }
    return out;
}

struct Frame {
    const char* message;
    double snr;
    double start;
};

std::vector<float> recording(const std::vector<Frame>& frames, double freq, double seconds,
                             uint64_t seed)
{
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames) {
        kvl_step step;
        EXPECT_EQ(pi4l_frame_step(f.message, nullptr, &step), 0);
        // The beacon drifts 0.001 Hz/s over the minutes.
        sig.push_back(simrec::signal(step, f.snr, freq + 0.001 * f.start, f.start, 0.001));
    }
    const kvsim::Recording rec = simrec::render(simrec::config(kRate, seconds, false, seed), sig);
    return std::vector<float>(rec.x.begin(), rec.x.end());
}

// The frames of one beacon at periods k of `present`, one minute apart.
std::vector<Frame> beacon(const char* message, double snr, double t0,
                          const std::vector<int>& periods)
{
    std::vector<Frame> f;
    for (int k : periods)
        f.push_back({message, snr, t0 + 60.0 * k});
    return f;
}

// true when every spot is a message sent at one of its frames' starts.
void expect_only_sent(const std::vector<Heard>& heard, const std::vector<Frame>& sent)
{
    for (const Heard& h : heard) {
        bool ok = false;
        for (const Frame& f : sent)
            ok = ok || (text_of(h.spot) == f.message && std::fabs(h.spot.start - f.start) < 0.2);
        EXPECT_TRUE(ok) << text_of(h.spot) << " at " << h.spot.start << " s, N=" << h.frames;
    }
}

const Heard* find(const std::vector<Heard>& heard, const std::string& message, double start)
{
    for (const Heard& h : heard)
        if (text_of(h.spot) == message && std::fabs(h.spot.start - start) < 0.2)
            return &h;
    return nullptr;
}

TEST(Pi4Combine, RepeatedWeakFrameFoundCombinedNotSingly)
{
    const auto sent = beacon("DL1ABC", -26.5, 2.5, {0, 1, 2, 3});
    const auto x = recording(sent, 760.0, 2.5 + 180.0 + kFrame + 3.0, 41);
    const auto single = live(x, 0.0);
    EXPECT_TRUE(single.empty()) << text_of(single[0].spot);
    const auto combined = live(x, 180.0);
    const Heard* h = find(combined, "DL1ABC", 182.5);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(h->frames, 2);
    EXPECT_NEAR(h->spot.freq, 760.0 + 0.18, 1.5);
    EXPECT_NEAR(h->spot.end - h->spot.start, kFrame, 1e-9);
    EXPECT_GT(h->spot.snr, -30.0);
    EXPECT_LT(h->spot.snr, -23.0);
    expect_only_sent(combined, sent);
}

TEST(Pi4Combine, HalfOfThePeriodsSilent)
{
    const auto sent = beacon("G4XYZ", -26.0, 4.0, {0, 2, 3, 7});
    const auto x = recording(sent, 850.0, 4.0 + 420.0 + kFrame + 3.0, 42);
    const auto heard = live(x, 420.0);
    const Heard* h = find(heard, "G4XYZ", 424.0);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(h->frames, 2);
    EXPECT_LE(h->frames, 4);
    // Silent periods date no spot: every spot lies at a frame sent.
    expect_only_sent(heard, sent);
}

TEST(Pi4Combine, BeaconsTakingTurnsGiveNoThirdMessage)
{
    // Weak and strong pairs: one frequency, the minutes shared in turn.
    struct Case {
        double snr_a, snr_b;
        uint64_t seed;
    };
    for (const Case& c : {Case{-26.0, -26.0, 43}, Case{-18.0, -26.5, 44}, Case{-25.0, -27.0, 45}}) {
        auto sent = beacon("DL1ABC", c.snr_a, 3.0, {0, 2, 4, 6});
        for (const Frame& f : beacon("PA3FXB", c.snr_b, 3.0, {1, 3, 5, 7}))
            sent.push_back(f);
        const auto x = recording(sent, 800.0, 3.0 + 420.0 + kFrame + 3.0, c.seed);
        SCOPED_TRACE(testing::Message() << c.snr_a << " / " << c.snr_b << " dB");
        const auto heard = live(x, 420.0);
        expect_only_sent(heard, sent);
        // A combination counts the frames of its own message only.
        for (const Heard& h : heard)
            EXPECT_LE(h.frames, 4) << text_of(h.spot);
        if (c.seed == 43) {  // both weak: the later beacon is heard only combined
            EXPECT_NE(find(heard, "DL1ABC", 363.0), nullptr);
        }
    }
}

TEST(Pi4Combine, OffGivesTheSingleFrameSpots)
{
    // A strong frame, and the weak repeated one around it: off, and a window
    // set back to 0, give what an object that never combined gives.
    auto sent = beacon("DL1ABC", -26.5, 2.5, {0, 1, 2, 3});
    sent.push_back({"/JO65", -15.0, 100.0});
    const auto x = recording(sent, 760.0, 2.5 + 180.0 + kFrame + 3.0, 41);
    const auto never = live(x, 0.0, false);
    const auto off = live(x, 0.0);
    ASSERT_EQ(never.size(), 1u);
    EXPECT_EQ(text_of(never[0].spot), "/JO65");
    ASSERT_EQ(off.size(), never.size());
    for (size_t k = 0; k < off.size(); ++k) {
        EXPECT_EQ(std::memcmp(&off[k].spot, &never[k].spot, sizeof(kvdec_spot)), 0);
        EXPECT_EQ(off[k].frames, 1);
    }
    // On, the strong frame is the same spot and the weak beacon is added.
    const auto on = live(x, 180.0);
    const Heard* strong = find(on, "/JO65", 100.0);
    ASSERT_NE(strong, nullptr);
    EXPECT_EQ(std::memcmp(&strong->spot, &never[0].spot, sizeof(kvdec_spot)), 0);
    EXPECT_EQ(strong->frames, 1);
    EXPECT_NE(find(on, "DL1ABC", 182.5), nullptr);
}

TEST(Pi4Combine, Arguments)
{
    EXPECT_EQ(pi4l_set_combine(nullptr, 60.0), -1);
    EXPECT_EQ(pi4l_spot_frames(nullptr, 0), -1);
    Decoder d(pi4l_create());
    for (double bad : {-1.0, 1860.5, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(pi4l_set_combine(d.get(), bad), -1) << bad;
        EXPECT_STREQ(pi4l_last_error(d.get()), "invalid argument");
    }
    EXPECT_EQ(pi4l_set_combine(d.get(), 1860.0), 0);
    EXPECT_STREQ(pi4l_last_error(d.get()), "");
    EXPECT_EQ(pi4l_set_combine(d.get(), 0.0), 0);
    EXPECT_EQ(pi4l_spot_frames(d.get(), 0), -1);  // no decode yet

    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    const std::vector<float> x(30 * kRate, 0.0f);
    kvdec_spot spots[4];
    EXPECT_EQ(pi4l_decode_recent_at(nullptr, x.data(), 30 * kRate, kRate, &s, spots, 4.0, 4, 1.0),
              -1);
    for (double clock : {std::numeric_limits<double>::quiet_NaN(), -1.0}) {
        EXPECT_EQ(
            pi4l_decode_recent_at(d.get(), x.data(), 30 * kRate, kRate, &s, spots, 4.0, 4, clock),
            -1);
        EXPECT_STREQ(pi4l_last_error(d.get()), "invalid argument");
    }
    EXPECT_EQ(pi4l_decode_recent_at(d.get(), x.data(), 30 * kRate, kRate, &s, spots, 0.0, 4, 1.0),
              -1);
    EXPECT_EQ(pi4l_decode_recent_at(d.get(), x.data(), 30 * kRate, kRate, &s, spots, 4.0, 4, 1.0),
              0);
    EXPECT_EQ(pi4l_spot_frames(d.get(), 0), -1);  // no spot in that call
    EXPECT_EQ(pi4l_spot_frames(d.get(), -1), -1);
}

}  // namespace
