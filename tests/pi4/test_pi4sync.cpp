// PI4 resampler, synchroniser and demodulator on simulated recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/support/pi4_sim.h"

using namespace pi4test;

namespace {

constexpr double kStep = 1.0 / 60.0;  // sync time grid, s

struct Resampled {
    std::vector<double> y;
    int rc = -1;
};

Resampled resample(const std::vector<double>& x, int rate_in, int rate_out)
{
    Resampled r;
    double* out = nullptr;
    int64_t n = 0;
    r.rc = resample_to_rate(x.data(), static_cast<int64_t>(x.size()), rate_in, rate_out, &out, &n);
    if (r.rc == 0) {
        r.y.assign(out, out + n);
        std::free(out);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 0);
    }
    return r;
}

}  // namespace

TEST(Pi4Resample, CopyLengthAndTone)
{
    auto rec = record("DL1ABC", 48000, 30.0, 1.0, 800.0, 0.0, 3);
    auto same = resample(rec.x, 48000, 48000);
    ASSERT_EQ(same.rc, 0);
    EXPECT_EQ(same.y, rec.x);

    // An odd length: llround(n / 4) samples.
    std::vector<double> x(rec.x.begin(), rec.x.begin() + 480003);
    auto down = resample(x, 48000, 12000);
    ASSERT_EQ(down.rc, 0);
    EXPECT_EQ(down.y.size(), static_cast<size_t>(std::llround(480003 / 4.0)));

    // A 1 kHz sine keeps its amplitude and phase through 48 -> 12 kHz.
    std::vector<double> s(96000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0);
    auto t = resample(s, 48000, 12000);
    ASSERT_EQ(t.rc, 0);
    ASSERT_EQ(t.y.size(), 24000u);
    double err = 0;
    for (size_t i = 0; i < t.y.size(); ++i)
        err = std::max(
            err, std::fabs(t.y[i] - 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 12000.0)));
    EXPECT_LT(err, 1e-9);

    EXPECT_EQ(resample(std::vector<double>(1, 0.0), 48000, 12000).rc, -1);
    EXPECT_EQ(resample(std::vector<double>(2, 0.0), 48000, 12000).rc, -1);  // m = 1
}

// Start time and tone-0 frequency within one grid step and one bin, at the
// working rate and from 48 kHz audio.
TEST(Pi4Sync, FindsStartAndFrequency)
{
    struct Case {
        int rate;
        double start_s, nominal_hz, snr_db;
        uint64_t seed;
    } const cases[] = {
        {12000, 3.25, 812.3, -10.0, 11}, {12000, 0.0, 800.0, -15.0, 12},
        {12000, 11.4, 960.0, -15.0, 13}, {48000, 5.1, 788.8, -12.0, 14},
        {48000, 0.7, 900.0, -15.0, 15},
    };
    for (const auto& c : cases) {
        auto rec = record("PA3FXB", c.rate, 40.0, c.start_s, c.nominal_hz, c.snr_db, c.seed);
        auto x = at_12k(rec.x, c.rate);
        ASSERT_EQ(x.size(), static_cast<size_t>(40 * PI4_RATE));
        Result r = receive(x, 850.0, 150.0, 40.0 - 146.0 / 6.0 - 0.05);
        ASSERT_TRUE(r.synced) << c.rate << " " << c.start_s;
        EXPECT_NEAR(r.dt, c.start_s, kStep + 1e-9) << c.rate << " " << c.start_s;
        EXPECT_NEAR(r.f0, c.nominal_hz + PI4_OFFSET_HZ, PI4_BIN_HZ) << c.rate << " " << c.start_s;
        EXPECT_EQ(r.polarity, 1);
        EXPECT_GT(r.quality, 0.0);
        EXPECT_EQ(r.message, "PA3FXB  ") << c.rate << " " << c.start_s;
    }
}

TEST(Pi4Sync, InvertedSyncGivesNegativePolarity)
{
    auto normal = record("G4JNT", 12000, 30.0, 2.0, 800.0, 0.0, 21, false, false);
    auto inverted = record("G4JNT", 12000, 30.0, 2.0, 800.0, 0.0, 21, true, false);
    Result a = receive(normal.x, 800.0, 50.0, 4.0);
    Result b = receive(inverted.x, 800.0, 50.0, 4.0);
    ASSERT_TRUE(a.synced && b.synced);
    EXPECT_EQ(a.polarity, 1);
    EXPECT_EQ(b.polarity, -1);
    EXPECT_DOUBLE_EQ(a.dt, b.dt);
    EXPECT_DOUBLE_EQ(a.f0, b.f0);
    EXPECT_NEAR(b.quality, a.quality, 0.01 * a.quality);
    // The demodulator follows the polarity: both decode.
    EXPECT_EQ(a.message, "G4JNT   ");
    EXPECT_EQ(b.message, "G4JNT   ");
}

TEST(Pi4Sync, NeedsOneWholeFrame)
{
    auto rec = record("K1ABC", 12000, 24.5, 0.0, 800.0, -5.0, 31);
    double dt, f0, q;
    int pol;
    const double fc = 800.0 + PI4_OFFSET_HZ;
    EXPECT_EQ(pi4_sync(rec.x.data(), PI4_FRAME_SAMPLES - 1, &dt, &f0, &q, &pol, fc, 100, 0, kStep),
              -1);
    EXPECT_EQ(pi4_sync(rec.x.data(), 0, &dt, &f0, &q, &pol, fc, 100, 0, kStep), -1);
    // Exactly one frame is enough for one start time; a zero-length interval
    // tests exactly that one.
    ASSERT_EQ(pi4_sync(rec.x.data(), PI4_FRAME_SAMPLES, &dt, &f0, &q, &pol, fc, 100, 0, kStep), 0);
    EXPECT_EQ(dt, 0.0);
    EXPECT_NEAR(f0, fc, PI4_BIN_HZ);
    ASSERT_EQ(pi4_sync(rec.x.data(), static_cast<int64_t>(rec.x.size()), &dt, &f0, &q, &pol, fc,
                       100, 0, kStep),
              0);
    EXPECT_EQ(dt, 0.0);
    // A negative interval length tests nothing.
    EXPECT_EQ(pi4_sync(rec.x.data(), static_cast<int64_t>(rec.x.size()), &dt, &f0, &q, &pol, fc,
                       100, -1.0, kStep),
              -1);

    float m[PI4_SYMBOLS];
    std::vector<float> xf(rec.x.begin(), rec.x.end());
    EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES - 1, 1, m, 0.0, fc), -1);
    EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES, 1, m, 0.0, fc), 0);
    EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES, 1, m, -3.0, fc), 0);  // clamps to 0
    EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES, 1, m, 0.01, fc), -1);
    // Starts far past the end, or not a number, do not fit either.
    for (double t : {1e300, HUGE_VAL, std::nan("")})
        EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES, 1, m, t, fc), -1) << t;
    EXPECT_EQ(pi4_symbol_metrics(xf.data(), PI4_FRAME_SAMPLES, 1, m, -1e300, fc),
              0);  // clamps to 0
}

// Arguments far outside their useful range keep their limits: an unbounded
// interval searches every start the data holds, a huge step becomes one
// symbol, a band far wider than the spectrum tests every bin; NaN finds nothing.
TEST(Pi4Sync, ExtremeArguments)
{
    auto rec = record("DL1ABC", 12000, 27.0, 0.55, 800.0, 0.0, 43, false, false);
    const double fc = 800.0 + PI4_OFFSET_HZ;
    const double nan = std::nan("");
    struct Case {
        double f_center, f_range, t_range, t_step;
        int rc;
        double want_dt;
    } const cases[] = {
        {fc, 50.0, HUGE_VAL, kStep, 0, 0.55},
        {fc, 50.0, 1e300, kStep, 0, 0.55},
        {fc, 50.0, 2.0, 1e9, 0, 0.5},  // step 2000: the symbol grid
        {fc, 50.0, -HUGE_VAL, kStep, -1, 0},
        {0.0, (4294967296.0 + 100) * PI4_BIN_HZ, 1.0, kStep, 0, 0.55},
        {nan, 50.0, 1.0, kStep, -1, 0},
        {fc, nan, 1.0, kStep, -1, 0},
        {fc, 50.0, nan, kStep, -1, 0},
    };
    for (const auto& c : cases) {
        double dt = -1, f0 = -1, q = -1;
        int pol = 0;
        const int rc = pi4_sync(rec.x.data(), static_cast<int64_t>(rec.x.size()), &dt, &f0, &q,
                                &pol, c.f_center, c.f_range, c.t_range, c.t_step);
        ASSERT_EQ(rc, c.rc) << c.f_center << " " << c.f_range << " " << c.t_range << " "
                            << c.t_step;
        if (rc == 0) {
            EXPECT_NEAR(dt, c.want_dt, 1e-9) << c.t_range << " " << c.t_step;
            EXPECT_NEAR(f0, fc, PI4_BIN_HZ) << c.f_range;
        }
    }
}

// The bin range is clipped to 0 .. 3615, so tone 3 stays inside the spectrum.
TEST(Pi4Sync, BinLimits)
{
    const double kTopNominal = 3615 * PI4_BIN_HZ - PI4_OFFSET_HZ;
    struct Case {
        double nominal_hz;  // signal
        double f_center, f_range;
        double want_f0;  // expected tone-0 frequency
    } const cases[] = {
        {140.0, -50.0, 150.0, 140.0 + PI4_OFFSET_HZ},  // starts at bin 0
        // Tone 0 in the top bin 3615 (tone 3 just below 6 kHz); bands
        // reaching past it stop there.
        {kTopNominal, 5000.0, 2000.0, 3615 * PI4_BIN_HZ},
        {kTopNominal, 5400.0, 300.0, 3615 * PI4_BIN_HZ},
    };
    for (const auto& c : cases) {
        auto rec = record("DL1ABC", 12000, 26.0, 0.5, c.nominal_hz, 0.0, 41, false, false);
        double dt, f0, q;
        int pol;
        ASSERT_EQ(pi4_sync(rec.x.data(), static_cast<int64_t>(rec.x.size()), &dt, &f0, &q, &pol,
                           c.f_center, c.f_range, 1.0, kStep),
                  0)
            << c.nominal_hz;
        EXPECT_GE(f0, 0.0);
        EXPECT_LE(f0, 3615 * PI4_BIN_HZ);
        EXPECT_NEAR(f0, c.want_f0, PI4_BIN_HZ) << c.nominal_hz;
    }
    // A band entirely below 0 Hz holds no bin at all.
    auto rec = record("DL1ABC", 12000, 26.0, 0.5, 800.0, 0.0, 41, false, false);
    double dt, f0, q;
    int pol;
    EXPECT_EQ(pi4_sync(rec.x.data(), static_cast<int64_t>(rec.x.size()), &dt, &f0, &q, &pol, -500,
                       100, 1.0, kStep),
              -1);
}

// The tone of coded bit 1 gives a positive metric, that of bit 0 a negative
// one; which tones those are follows the sync bit and the polarity.
TEST(Pi4Demod, MetricSignFollowsTheTone)
{
    const double f0 = 700.0;
    int j0 = 0;  // first symbol whose sync bit is 0
    while (PI4_SYNCVEC[j0] != 0)
        ++j0;
    struct Case {
        int polarity, tone, sign;
    } const cases[] = {{1, 2, 1}, {1, 0, -1}, {-1, 3, 1}, {-1, 1, -1}};
    for (const auto& c : cases) {
        std::vector<float> x(PI4_FRAME_SAMPLES, 0.0f);
        const double f = f0 + c.tone * PI4_SPACING_HZ;
        for (int m = 0; m < PI4_SYMBOL_SAMPLES; ++m)
            x[j0 * PI4_SYMBOL_SAMPLES + m] =
                static_cast<float>(0.3 * std::cos(2 * std::numbers::pi * f * (m + 1) / PI4_RATE));
        float met[PI4_SYMBOLS];
        ASSERT_EQ(
            pi4_symbol_metrics(x.data(), static_cast<int64_t>(x.size()), c.polarity, met, 0.0, f0),
            0);
        // Amplitude 0.3 over 2000 samples: energy (0.3 x 1000)^2, times 15.
        const double e = 15.0 * 300.0 * 300.0;
        EXPECT_NEAR(met[j0], c.sign * e, 0.02 * e) << c.polarity << " tone " << c.tone;
        EXPECT_EQ(met[j0 + 1], 0.0f);
    }
}

// Codec level at -15 dB: sync, metrics and Fano give the message back.
TEST(Pi4Codec, DecodesAtMinus15dB)
{
    const char* const msgs[] = {"DL1ABC", "K1ABC/P", "/JO65FR", "G4JNT", "OZ7IT"};
    uint64_t seed = 100;
    for (const char* msg : msgs) {
        auto rec = record(msg, 12000, 45.0, 7.3, 800.0, -15.0, seed++);
        Result r = receive(rec.x, 800.0, 150.0, 45.0 - 146.0 / 6.0 - 0.05);
        ASSERT_TRUE(r.synced) << msg;
        EXPECT_NEAR(r.dt, 7.3, kStep + 1e-9) << msg;
        std::string want = std::string(msg) + std::string(8 - std::strlen(msg), ' ');
        EXPECT_TRUE(r.decoded) << msg;
        EXPECT_EQ(r.message, want);
    }
}

// Several threads synchronising at once share the weights and the planner
// lock and get the same answer as one thread alone.
TEST(Pi4Sync, ConcurrentCallsAgree)
{
    auto rec = record("DL1ABC", 12000, 30.0, 2.5, 800.0, -12.0, 51);
    auto once = [&] {
        Result r = receive(rec.x, 800.0, 100.0, 5.0);
        return std::make_tuple(r.dt, r.f0, r.quality, r.polarity, r.message);
    };
    std::vector<decltype(once())> got(4);
    std::vector<std::thread> th;
    for (size_t i = 0; i < got.size(); ++i)
        th.emplace_back([&, i] { got[i] = once(); });
    for (auto& t : th)
        t.join();
    const auto want = once();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
    EXPECT_EQ(std::get<4>(want), "DL1ABC  ");
}

// The spread and the share of the best position (the blind search's tests
// before decoding): a frame near the decoding limit stands out by both, noise
// by neither, and a strong frame's symbols met by the sync pattern shifted
// several symbols stand out by z alone. Several threads give the same.
TEST(Pi4Sync, SpreadAndShareOfTheBestPosition)
{
    struct Case {
        const char* name;
        double snr_db;  // of a frame starting at 1 s
        double from_s;  // the interval of starts: 4 s from here
        uint64_t seed;
        double z_min, z_max, share_min, share_max;
    } const cases[] = {
        {"weak frame", -24, 0.0, 51, 8, 1e9, 0.6, 1.0},
        {"noise", -99, 0.0, 52, 0, 6, 0, 0.75},
        {"noise", -99, 0.0, 53, 0, 6, 0, 0.75},
        {"strong frame, shifted", -8, 5.0, 54, 20, 1e9, 0, 0.45},
        {"strong frame, shifted", -12, 10.0, 55, 8, 1e9, 0, 0.45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rec = record("DL1ABC", 12000, 45.0, 1.0, 800.0, c.snr_db, c.seed);
        const int64_t first = std::llround(c.from_s * PI4_RATE);
        double got[2][6];
        for (int k = 0; k < 2; ++k) {
            int pol = 0;
            ASSERT_EQ(pi4_sync_z(rec.x.data() + first, static_cast<int64_t>(rec.x.size()) - first,
                                 &got[k][0], &got[k][1], &got[k][2], &pol, &got[k][3], &got[k][4],
                                 800.0 + PI4_OFFSET_HZ, 150.0, 4.0, kStep, k == 0 ? 1 : 3),
                      0);
            got[k][5] = pol;
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(got[1][i], got[0][i]) << i;
        EXPECT_GE(got[0][3], c.z_min);
        EXPECT_LT(got[0][3], c.z_max);
        EXPECT_GE(got[0][4], c.share_min);
        EXPECT_LT(got[0][4], c.share_max);
    }
}
