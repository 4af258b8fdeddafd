// PI4 decode pass and SNR estimate on simulated recordings: several frames in
// one block, locator messages, frames at the edges of the window, the window
// limits, the pipeline entries of the PI4 variant, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "pi4/pi4pipe.h"
#include "pi4/pi4snr.h"
#include "proto/kvproto.h"
#include "sim/support/pi4_sim.h"
#include "support/printf_line.h"
#include "support/sim_recording.h"

using namespace pi4test;

namespace {

constexpr double kFrame = 146.0 / 6.0;
constexpr double kStep = 1.0 / 60.0;

struct Frame {
    const char* message;
    double start_s, nominal_hz, snr_db;
};

kvsim::Recording render_frames(const std::vector<Frame>& frames, double seconds, uint64_t seed,
                               int rate = PI4_RATE)
{
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(simrec::signal(frame_step(f.message), f.snr_db, f.nominal_hz, f.start_s));
    return simrec::render(simrec::config(rate, seconds, false, seed), sig);
}

kv_params pi4_params()
{
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_PI4;
    return p;
}

struct Decoded {
    int n = 0;
    std::vector<kv_spot> spots;
    std::string diag;
};

Decoded decode(const kvsim::Recording& rec, const kv_params& p, int max_spots = 16)
{
    Decoded d;
    d.spots.assign(static_cast<size_t>(std::max(max_spots, 1)), kv_spot{});
    {
        kv_diag_capture capture(&d.diag);
        d.n = kv_decode_real(kv_table_pi4(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                             rec.rate, &p, d.spots.data(), max_spots);
    }
    d.spots.resize(static_cast<size_t>(std::max(d.n, 0)));
    return d;
}

// The text the spot should carry for a message: callsign or locator.
void expect_spot(const kv_spot& s, const Frame& f)
{
    const std::string msg = f.message;
    if (msg[0] == '/') {
        EXPECT_STREQ(s.call, "");
        EXPECT_EQ(s.locator, msg.substr(1));
    } else {
        EXPECT_EQ(s.call, msg);
        EXPECT_STREQ(s.locator, "");
    }
    EXPECT_NEAR(s.dt, f.start_s, kStep + 1e-9) << msg;
    EXPECT_NEAR(s.freq, f.nominal_hz, PI4_BIN_HZ) << msg;
    EXPECT_NEAR(s.snr, f.snr_db, 1.5) << msg;
    EXPECT_EQ(s.protocol, KV_PROTO_PI4);
    EXPECT_EQ(s.chips, 146);
    EXPECT_GT(s.z, 0.0);
    EXPECT_GT(s.score, 0.0);
    EXPECT_EQ(s.deep, 0);
    EXPECT_EQ(s.rank, 0);
    EXPECT_EQ(s.shift, 0);
    EXPECT_EQ(s.drift, 0.0);
    EXPECT_EQ(s.lead, 0.0);
    EXPECT_EQ(s.contrast, 0.0);
    EXPECT_EQ(s.excess, 0.0);
}

}  // namespace

// Every frame of the block, in start order, wherever the interval splitting
// leaves it; frames at the first and the last possible start.
TEST(Pi4Pass, FindsEveryFrameOfTheBlock)
{
    struct Case {
        const char* name;
        double seconds;
        int rate;
        std::vector<Frame> frames;
    };
    const double last45 = 45.0 - kFrame - 0.05;  // 20.6167 s
    const std::vector<Case> cases = {
        {"two frames 30 s apart",
         60.0,
         PI4_RATE,
         {{"DL1ABC", 2.0, 800.0, -15.0}, {"PA3FXB", 32.0, 850.0, -14.0}}},
        {"two frames in 90 s, weaker first",
         90.0,
         PI4_RATE,
         {{"G4JNT", 10.5, 760.0, -18.0}, {"K1ABC/P", 50.25, 820.0, -12.0}}},
        {"three frames in 90 s",
         90.0,
         PI4_RATE,
         {{"OZ7IT", 0.0, 700.0, -15.0},
          {"/JO65FR", 31.0, 900.0, -16.0},
          {"SM6XYZ/M", 62.0, 800.0, -14.0}}},
        {"locator message", 40.0, PI4_RATE, {{"/JO62", 3.0, 800.0, -15.0}}},
        {"frame at the very start", 45.0, PI4_RATE, {{"VK2AB", 0.0, 780.0, -15.0}}},
        {"frame at the very end",
         45.0,
         PI4_RATE,
         {{"VK2AB", std::floor(last45 * 60) / 60, 780.0, -15.0}}},
        {"48 kHz, start and end",
         60.0,
         48000,
         {{"DL1ABC", 0.0, 800.0, -15.0},
          {"PA3FXB", std::floor((60 - kFrame - 0.05) * 60) / 60, 700.0, -15.0}}},
    };
    uint64_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Recording rec = render_frames(c.frames, c.seconds, seed++, c.rate);
        const Decoded d = decode(rec, pi4_params());
        ASSERT_EQ(d.n, static_cast<int>(c.frames.size()));
        for (size_t k = 0; k < c.frames.size(); ++k)
            expect_spot(d.spots[k], c.frames[k]);
        EXPECT_EQ(d.diag, "");  // nothing without diag
    }
}

// max_spots stops the search; the frame found first is the strongest.
TEST(Pi4Pass, SpotCapacity)
{
    const auto rec = render_frames({{"G4JNT", 5.0, 800.0, -17.0},
                                    {"DL1ABC", 40.0, 800.0, -10.0},
                                    {"PA3FXB", 65.0, 800.0, -17.0}},
                                   90.0, 7);
    const Decoded one = decode(rec, pi4_params(), 1);
    ASSERT_EQ(one.n, 1);
    EXPECT_STREQ(one.spots[0].call, "DL1ABC");
    EXPECT_EQ(decode(rec, pi4_params(), 3).n, 3);
}

// The window of starts and ends: only starts from end_min - F to end_max - F,
// and from start_min to start_max.
TEST(Pi4Pass, WindowLimits)
{
    const auto rec = render_frames({{"OZ7IT", 2.0, 800.0, -14.0},
                                    {"/JO65FR", 33.0, 800.0, -14.0},
                                    {"SM6XYZ", 64.0, 800.0, -14.0}},
                                   90.0, 8);
    struct Case {
        const char* name;
        double start_min, start_max, end_min, end_max;
        std::vector<double> starts;  // found
    } const cases[] = {
        {"open", -1e9, -1, -1e9, -1, {2.0, 33.0, 64.0}},
        {"recent 30 s", -1e9, -1, 60.0, 90.0, {64.0}},
        {"ends 20..60 s", -1e9, -1, 20.0, 60.0, {2.0, 33.0}},
        {"ends up to 55 s", -1e9, -1, -1e9, 55.0, {2.0}},
        {"starts 1.99..33.0 s", 1.99, 33.0, -1e9, -1, {2.0, 33.0}},
        {"starts from 2.5 s", 2.5, -1, -1e9, -1, {33.0, 64.0}},
        {"empty window", 50.0, 40.0, -1e9, -1, {}},
        {"NaN start", std::numeric_limits<double>::quiet_NaN(), -1, -1e9, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_params p = pi4_params();
        p.start_min = c.start_min;
        p.start_max = c.start_max;
        p.end_min = c.end_min;
        p.end_max = c.end_max;
        const Decoded d = decode(rec, p);
        ASSERT_EQ(d.n, static_cast<int>(c.starts.size()));
        for (size_t k = 0; k < c.starts.size(); ++k)
            EXPECT_NEAR(d.spots[k].dt, c.starts[k], kStep + 1e-9);
    }
}

// The frequency search: pi4_freq and pi4_tol as given, zero and negative
// values included (no frame in the band searched gives no spot).
TEST(Pi4Pass, FrequencySearch)
{
    const auto rec = render_frames({{"DL1ABC", 4.0, 800.0, -12.0}}, 40.0, 9);
    struct Case {
        double freq, tol;
        int spots;
    } const cases[] = {
        {800.0, 150.0, 1},
        {700.0, 120.0, 1},
        {900.0, 90.0, 0},
        {800.0, 0.0, 1},
        {800.0, -10.0, 0},
        {0.0, 150.0, 0},
        {-300.0, 150.0, 0},
        {5000.0, 150.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 150.0, 0},
    };
    for (const Case& c : cases) {
        kv_params p = pi4_params();
        p.pi4.freq = c.freq;
        p.pi4.tol = c.tol;
        EXPECT_EQ(decode(rec, p).n, c.spots) << c.freq << " +- " << c.tol;
    }
}

// Diagnostics: one line per decoded frame and per candidate that gives no
// valid message (here a message without a digit, and pure noise).
TEST(Pi4Pass, Diagnostics)
{
    const auto rec =
        render_frames({{"PA3FXB", 2.0, 800.0, -14.0}, {"ABCDEFGH", 33.0, 800.0, -14.0}}, 60.0, 10);
    kv_params p = pi4_params();
    p.diag = 1;
    const Decoded d = decode(rec, p);
    ASSERT_EQ(d.n, 1);
    EXPECT_STREQ(d.spots[0].call, "PA3FXB");
    const std::string decoded_line = d.diag.substr(0, d.diag.find('\n') + 1);
    EXPECT_TRUE(printf_line::matches("PI4: DT=%.3f s DF=%.2f Hz SNR %.1f dB Fano %ld : \"%s\"\n",
                                     decoded_line))
        << decoded_line;
    EXPECT_NE(decoded_line.find("\"PA3FXB  \""), std::string::npos) << decoded_line;
    const std::string rest = d.diag.substr(decoded_line.size());
    EXPECT_TRUE(printf_line::matches(
        "PI4: candidate DT=%.3f s DF=%.2f Hz SNR %.1f dB : no valid message\n", rest))
        << rest;
    EXPECT_NE(rest.find("DT=33.0"), std::string::npos) << rest;
}

// The PI4 variant of the pipeline entries, and input the pass refuses.
TEST(Pi4Pass, EntriesAndBadInput)
{
    const auto rec = render_frames({{"DL1ABC", 1.0, 800.0, -12.0}}, 30.0, 11);
    const double* x = rec.x.data();
    const int64_t n = static_cast<int64_t>(rec.x.size());
    kv_params p = pi4_params();
    kv_spot spots[4];
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, PI4_RATE, &p, spots, 4), 1);

    kv_params other = p;
    other.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL;
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, PI4_RATE, &other, spots, 4), 0);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, PI4_RATE, &p, nullptr, 0), 0);
    EXPECT_EQ(kv_decode_iq(kv_table_pi4(), x, x, n, PI4_RATE, &p, spots, 4), 0);
    EXPECT_EQ(kv_decode_wide(kv_table_pi4(), x, nullptr, n, PI4_RATE, &p, 8, 5.0, spots, 4), 0);

    EXPECT_EQ(kv_decode_real(kv_table_pi4(), nullptr, n, PI4_RATE, &p, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, PI4_RATE, nullptr, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, PI4_RATE, &p, nullptr, 4), -1);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, -1, PI4_RATE, &p, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, 0, &p, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, n, -12000, &p, spots, 4), -1);
    EXPECT_EQ(kv_pi4_decode(x, n, PI4_RATE, &p, spots, 0), 0);
    EXPECT_EQ(kv_pi4_decode(x, n, PI4_RATE, &p, spots, -3), 0);

    // Shorter than a frame and its margin: nothing searched; at another rate
    // a block the resampler cannot take fails.
    const int64_t frame = static_cast<int64_t>(std::ceil((kFrame + 0.05) * PI4_RATE));
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, frame - 1, PI4_RATE, &p, spots, 4), 0);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, 0, PI4_RATE, &p, spots, 4), 0);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, 100, 8000, &p, spots, 4), 0);
    EXPECT_EQ(kv_decode_real(kv_table_pi4(), x, 1, 48000, &p, spots, 4), -1);
    EXPECT_EQ(kv_pi4_duration(), kFrame);
}

// SNR estimate against the simulator's SNR, at 12 and 48 kHz.
TEST(Pi4Snr, TracksTheTrueSnr)
{
    for (int rate : {PI4_RATE, 48000})
        for (double snr : {-10.0, -16.0, -20.0}) {
            double sum = 0;
            const int runs = 4;
            for (int k = 0; k < runs; ++k) {
                auto rec = record("K1ABC", rate, 30.0, 2.0, 800.0, snr, 40 + k);
                const auto x = at_12k(rec.x, rate);
                const std::vector<float> xf(x.begin(), x.end());
                sum += pi4_estimate_snr(xf.data(), static_cast<int64_t>(xf.size()), 2.0,
                                        800.0 + PI4_OFFSET_HZ);
            }
            EXPECT_NEAR(sum / runs, snr, 0.6) << rate << " Hz, " << snr << " dB";
        }
}

TEST(Pi4Snr, NoEstimate)
{
    auto rec = record("K1ABC", PI4_RATE, 30.0, 2.0, 800.0, -10.0, 50);
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    const int64_t n = static_cast<int64_t>(x.size());
    const double f0 = 800.0 + PI4_OFFSET_HZ;
    EXPECT_GT(pi4_estimate_snr(x.data(), n, 2.0, f0), -12.0);
    EXPECT_EQ(pi4_estimate_snr(x.data(), n, -0.001, f0), -99.0);  // starts before the block
    EXPECT_EQ(pi4_estimate_snr(x.data(), n, 30.0 - kFrame + 0.01, f0), -99.0);  // runs past it
    EXPECT_EQ(pi4_estimate_snr(x.data(), n, 1e300, f0), -99.0);
    EXPECT_EQ(pi4_estimate_snr(x.data(), n, std::numeric_limits<double>::quiet_NaN(), f0), -99.0);
    EXPECT_EQ(pi4_estimate_snr(nullptr, n, 2.0, f0), -99.0);
    // Silence: no noise at all.
    const std::vector<float> zero(x.size(), 0.0f);
    EXPECT_EQ(pi4_estimate_snr(zero.data(), n, 2.0, f0), -99.0);
}
