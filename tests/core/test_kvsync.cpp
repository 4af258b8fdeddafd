// Spectrogram geometry and noise floor, candidate search, chip energies,
// refinement and chip shifts, and both SNR estimators, on recordings made by
// the simulator (12 kHz audio or 8 kHz I/Q cut to a 500 Hz baseband).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kvsync.h"
#include "dsp_sim.h"
#include "support/dsp_records.h"

namespace {

using dsp_sim::carrier;
using dsp_sim::opera;
using dsp_sim::render;

constexpr double CHIP05 = 0.128;
constexpr int RATE = 12000;
constexpr int BB_RATE = 500;
constexpr double CENTRE = 1500.0;
constexpr double AVERAGE_DB = -2.9921665490051286;  // 10 log10(120 / 239)
// The transmitter's 5 ms keying ramps begin at the chip boundaries, so the
// keyed energy of a chip lies half a ramp after its nominal start.
constexpr double KEY_DELAY = 0.0025;

using dsp_records::Baseband;
using dsp_records::Spec;

// 500 Hz baseband around 1500 Hz of a real recording.
void cut(const kvsim::Recording& rec, Baseband& bb, int rate_out = BB_RATE)
{
    ASSERT_EQ(kv_baseband_real(rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate, rate_out,
                               &bb, CENTRE),
              0);
}

// Spectrogram of noise alone.
kvsim::Recording noise_map(double seconds, uint64_t seed, double spread_hz, Baseband& bb, Spec& s)
{
    kvsim::Recording rec = render({}, seconds, seed);
    cut(rec, bb);
    EXPECT_EQ(kv_spectrogram(&bb, &s, CHIP05, 200.0, spread_hz), 0);
    return rec;
}

// Chip energies of the frame the simulator placed, at its true start and frequency.
kv_hyp truth_hyp(const kv_baseband& bb, const kv_spec& spec, const kvsim::Signal& sig,
                 const kvsim::Placed& pl, int rate)
{
    kv_hyp h{};
    h.start = pl.first * static_cast<int64_t>(bb.rate) / rate;
    h.freq = sig.freq_hz - bb.center;
    h.frame_chips = spec.frame_chips;
    h.spread_factor = spec.spread_factor;
    h.rescale = spec.rescale;
    h.noise = kv_noise_at(&spec, h.freq);
    h.chips = kv_chip_energies_sp(&bb, &spec, h.start, h.energies, h.freq, h.drift);
    return h;
}

// ---- spectrogram ----------------------------------------------------------------

struct GeometryCase {
    const char* name;
    int rate_out;
    double chip_s;
    double label_rate;         // 0: the baseband's own rate; else the rate the record claims
    int time_fine, freq_fine;  // grid of kv_spectrogram_grid (1, 1: kv_spectrogram's)
    int ok;
    int spc, ppc, step, nfft;
    double df;
    int half;
};

TEST(Spectrogram, Geometry)
{
    const GeometryCase cases[] = {
        {"Op05 at 500 Hz", 500, 0.128, 0, 1, 1, 1, 64, 16, 4, 256, 1.953125, 127},
        {"Op1 at 500 Hz", 500, 0.256, 0, 1, 1, 1, 128, 16, 8, 512, 0.9765625, 245},
        {"48 samples", 375, 0.256 * 0.5, 0, 1, 1, 1, 48, 16, 3, 192, 1.953125, 95},
        {"100 samples", 500, 0.2, 0, 1, 1, 1, 100, 100, 1, 400, 1.25, 199},
        {"63.872 samples", 500, 0.128, 499, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {"3 samples", 500, 0.006, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {"Op05 fine", 500, 0.128, 0, 2, 2, 1, 64, 32, 2, 512, 0.9765625, 255},
        {"Op1 fine", 500, 0.256, 0, 2, 2, 1, 128, 32, 4, 1024, 0.48828125, 490},
        {"48 samples fine", 375, 0.256 * 0.5, 0, 2, 2, 1, 48, 48, 1, 384, 0.9765625, 191},
        {"100 samples fine", 500, 0.2, 0, 2, 2, 1, 100, 100, 1, 800, 0.625, 399},
        {"Op05 finer in time", 500, 0.128, 0, 2, 1, 1, 64, 32, 2, 256, 1.953125, 127},
        {"Op05 finer in frequency", 500, 0.128, 0, 1, 2, 1, 64, 16, 4, 512, 0.9765625, 255},
        {"no third grid", 500, 0.128, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0},
        {"no third padding", 500, 0.128, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0},
    };
    const kvsim::Recording rec = render({}, 12.0, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Baseband bb;
        cut(rec, bb, c.rate_out);
        if (c.label_rate > 0)
            bb.rate = c.label_rate;
        Spec s;
        ASSERT_EQ(kv_spectrogram_grid(&bb, &s, c.chip_s, 200.0, 0.0, 1, c.time_fine, c.freq_fine),
                  c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(s.power, nullptr);
            EXPECT_EQ(s.spc, 0);
            continue;
        }
        EXPECT_EQ(s.spc, c.spc);
        EXPECT_EQ(s.ppc, c.ppc);
        EXPECT_EQ(s.step, c.step);
        EXPECT_EQ(s.nfft, c.nfft);
        EXPECT_DOUBLE_EQ(s.df, c.df);
        EXPECT_EQ(s.half, c.half);
        EXPECT_EQ(s.nbins, 2 * c.half + 1);
        EXPECT_EQ(s.npos, (bb.count - c.spc) / c.step + 1);
        EXPECT_EQ(s.pairs, 119);
        EXPECT_EQ(s.frame_chips, 239);
        EXPECT_EQ(s.ops, nullptr);
        EXPECT_EQ(s.spread, 0);
        EXPECT_EQ(s.rescale, 1.0);
        EXPECT_EQ(s.spread_factor, 1.0);
    }
}

TEST(Spectrogram, ShortBasebands)
{
    const kvsim::Recording rec = render({}, 4.0, 8);
    Baseband bb;
    cut(rec, bb);
    const int64_t full = bb.count;
    bb.count = 63;  // shorter than one chip
    Spec s;
    EXPECT_EQ(kv_spectrogram(&bb, &s, CHIP05, 200.0, 0.0), -1);
    EXPECT_EQ(s.power, nullptr);
    bb.count = 64;  // exactly one chip: one position, spread draws nothing
    ASSERT_EQ(kv_spectrogram(&bb, &s, CHIP05, 200.0, 10.0), 0);
    EXPECT_EQ(s.npos, 1);
    EXPECT_EQ(s.spread, 4);
    EXPECT_EQ(s.rescale, 1.0);
    EXPECT_DOUBLE_EQ(s.spread_factor, 9.0 / 4.0);
    for (int b = 0; b < s.nbins; ++b)
        ASSERT_GT(s.noise[b], 0.0f);
    bb.count = full;
}

TEST(Spectrogram, NoiseIsUnitPower)
{
    Baseband bb;
    Spec s;
    const kvsim::Recording rec = noise_map(40.0, 11, 0.0, bb, s);
    ASSERT_NE(s.power, nullptr);
    // White noise: exponential powers of mean 1 in every bin.
    double sum = 0.0;
    int64_t below_ln2 = 0;
    const int64_t total = s.npos * s.nbins;
    for (int64_t i = 0; i < total; ++i) {
        sum += s.power[i];
        below_ln2 += s.power[i] < 0.6931472f;
    }
    EXPECT_NEAR(sum / total, 1.0, 0.03);
    EXPECT_NEAR(static_cast<double>(below_ln2) / total, 0.5, 0.02);
    // The floor is the raw power: the chip energy of noise, spc x sigma^2 per
    // sample of complex baseband noise (N0 x rate / 2: half the real band power).
    const double expect = 64.0 * rec.n0 * BB_RATE / 2.0;
    EXPECT_NEAR(kv_noise_at(&s, 0.0) / expect, 1.0, 0.1);
    EXPECT_EQ(kv_noise_at(&s, -1e6), s.noise[0]);
    EXPECT_EQ(kv_noise_at(&s, 1e6), s.noise[s.nbins - 1]);
}

TEST(Spectrogram, SpreadModeRestoresUnitScatter)
{
    Baseband bb;
    Spec s;
    noise_map(40.0, 12, 20.0, bb, s);
    ASSERT_NE(s.power, nullptr);
    EXPECT_EQ(s.spread, 5);  // round(20 x 0.5 / 1.953125)
    EXPECT_DOUBLE_EQ(s.spread_factor, 11.0 / 4.0);
    EXPECT_NE(s.rescale, 1.0);
    // Values one chip apart now differ with a mean square of about 2.
    double q = 0.0;
    int64_t n = 0;
    for (int64_t r = 0; r + s.ppc < s.npos; r += 7)
        for (int b = 0; b < s.nbins; b += 3) {
            const double d = s.power[(r + s.ppc) * s.nbins + b] - s.power[r * s.nbins + b];
            q += d * d;
            ++n;
        }
    EXPECT_NEAR(q / n, 2.0, 0.3);
}

TEST(Spectrogram, SpreadWidths)
{
    struct Case {
        double spread_hz;
        int ok;
        int spread;
    };
    const Case cases[] = {
        {0.0, 1, 0},   {-20.0, 1, 0},    {NAN, 1, 0},   {1.0, 1, 4},  // at least the padding
        {20.0, 1, 5},  {200.0, 1, 51},                                // half cut to 76
        {500.0, 0, 0}, {INFINITY, 0, 0}, {1e300, 0, 0},               // no bins left
    };
    const kvsim::Recording rec = render({}, 4.0, 17);
    Baseband bb;
    cut(rec, bb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread_hz);
        Spec s;
        ASSERT_EQ(kv_spectrogram(&bb, &s, CHIP05, 200.0, c.spread_hz), c.ok ? 0 : -1);
        EXPECT_EQ(s.spread, c.spread);
        if (c.ok) {
            EXPECT_EQ(s.half, 127 - c.spread);  // 2 (spread + 143) >= nfft 256
        } else {
            EXPECT_EQ(s.power, nullptr);
        }
    }
}

TEST(Spectrogram, SpreadSumsBesideAStrongCarrier)
{
    // Each spread value is the sum of the 2 spread + 1 raw powers around its
    // column, also far beside a carrier 60 dB above the noise in 2500 Hz: the
    // sliding sum must not carry that carrier's rounding along the row.
    const kvsim::Recording rec = render({carrier(60.0, 1520.0, 20.0)}, 20.0, 16);
    Baseband bb;
    cut(rec, bb);
    Spec plain, spread;
    ASSERT_EQ(kv_spectrogram(&bb, &plain, CHIP05, 50.0, 0.0), 0);
    ASSERT_EQ(kv_spectrogram(&bb, &spread, CHIP05, 50.0, 10.0), 0);
    const int v = spread.spread;
    ASSERT_EQ(v, 4);
    ASSERT_EQ(spread.half, plain.half);
    double worst = 0.0;
    for (int64_t r = 0; r < plain.npos; r += 37)
        for (int b = v; b < plain.nbins - v; ++b) {
            double sum = 0.0;
            for (int j = -v; j <= v; ++j)
                sum +=
                    static_cast<double>(plain.power[r * plain.nbins + b + j]) * plain.noise[b + j];
            const double p = spread.power[r * spread.nbins + b];
            const double raw = ((p - 1.0) / spread.rescale + 1.0) * spread.noise[b];
            worst = std::max(worst, std::fabs(raw - sum) / sum);
        }
    EXPECT_LT(worst, 1e-5);
}

TEST(Spectrogram, FrameGeometryAndFree)
{
    Baseband bb;
    Spec s;
    noise_map(4.0, 13, 0.0, bb, s);
    ASSERT_NE(s.power, nullptr);
    const kv_code_ops ops{nullptr, nullptr, nullptr};
    kv_spec_frame(&s, 200, &ops);
    EXPECT_EQ(s.pairs, 160);
    EXPECT_EQ(s.frame_chips, 321);
    EXPECT_EQ(s.ops, &ops);
    kv_spec_frame(&s, 80, nullptr);
    EXPECT_EQ(s.frame_chips, 161);
    kv_spectrogram_free(&s);
    EXPECT_EQ(s.power, nullptr);
    EXPECT_EQ(s.noise, nullptr);
    EXPECT_EQ(s.ops, nullptr);
    EXPECT_EQ(s.npos, 0);
    kv_spectrogram_free(&s);  // twice is harmless
    kv_spectrogram_free(nullptr);
}

TEST(Spectrogram, ParallelBuildsAgree)
{
    // Plans are made under the planner lock, transforms run concurrently.
    const kvsim::Recording rec = render({opera(-10.0, 1480.0, 2.0)}, 40.0, 14);
    Baseband bb;
    cut(rec, bb);
    Spec ref;
    ASSERT_EQ(kv_spectrogram(&bb, &ref, CHIP05, 200.0, 0.0), 0);
    Spec s[4];
    int rc[4] = {-1, -1, -1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { rc[i] = kv_spectrogram(&bb, &s[i], CHIP05, 200.0, 0.0); });
    for (auto& t : threads)
        t.join();
    const size_t bytes = sizeof(float) * static_cast<size_t>(ref.npos * ref.nbins);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rc[i], 0);
        ASSERT_EQ(s[i].npos, ref.npos);
        EXPECT_EQ(std::memcmp(s[i].power, ref.power, bytes), 0) << i;
    }
}

// Rows and noise floor on worker threads: the same record, clean and spread.
TEST(Spectrogram, WorkerThreadsGiveTheSameRecord)
{
    const kvsim::Recording rec = render({opera(-10.0, 1480.0, 2.0)}, 40.0, 15);
    Baseband bb;
    cut(rec, bb);
    for (double spread_hz : {0.0, 10.0}) {
        Spec ref;
        ASSERT_EQ(kv_spectrogram(&bb, &ref, CHIP05, 200.0, spread_hz), 0);
        const size_t bytes = sizeof(float) * static_cast<size_t>(ref.npos * ref.nbins);
        for (int threads : {2, 5, 0}) {
            SCOPED_TRACE(threads);
            Spec s;
            ASSERT_EQ(kv_spectrogram_threads(&bb, &s, CHIP05, 200.0, spread_hz, threads), 0);
            ASSERT_EQ(s.npos, ref.npos);
            ASSERT_EQ(s.nbins, ref.nbins);
            EXPECT_EQ(std::memcmp(s.power, ref.power, bytes), 0) << spread_hz;
            EXPECT_EQ(std::memcmp(s.noise, ref.noise, sizeof(float) * ref.nbins), 0);
            EXPECT_EQ(s.rescale, ref.rescale);
        }
    }
}

TEST(Spectrogram, MedianOf)
{
    const float odd[] = {5, 1, 4, 2, 3};
    const float even[] = {4, 1, 3, 2};
    float scratch[5];
    EXPECT_EQ(median_of(odd, 5, scratch), 3.0f);
    EXPECT_EQ(median_of(even, 4, scratch), 2.5f);
    EXPECT_EQ(median_of(odd, 1, scratch), 5.0f);
}

// Long inputs go through a bracket from a sample of the values; the result
// must still be the exact middle of the sorted values, also where the sample
// misleads (the sampled positions hold the largest values) or ties abound.
TEST(Spectrogram, MedianOfLongInputsIsExact)
{
    struct Case {
        const char* name;
        int64_t n;
        int kind;  // 0 exponential noise, 1 sorted, 2 few distinct values, 3 sample misled
    };
    const Case cases[] = {
        {"noise 1023", 1023, 0}, {"noise 1024", 1024, 0},     {"noise 4000", 4000, 0},
        {"noise 4001", 4001, 0}, {"noise 200000", 200000, 0}, {"sorted", 5000, 1},
        {"ties", 4096, 2},       {"misled even", 4000, 3},    {"misled odd", 4001, 3},
    };
    for (const Case& c : cases) {
        std::vector<float> v(static_cast<size_t>(c.n));
        uint64_t state = 12345;
        for (int64_t i = 0; i < c.n; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double u = (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
            v[i] = c.kind == 1   ? static_cast<float>(i)
                   : c.kind == 2 ? static_cast<float>(i % 3)
                                 : static_cast<float>(-std::log(u));
        }
        if (c.kind == 3)
            for (int k = 0; k < 127; ++k)  // the positions the bracket samples
                v[static_cast<size_t>((2 * k + 1) * c.n / 254)] = 1e6f + static_cast<float>(k);
        std::vector<float> sorted = v, scratch(v.size());
        std::sort(sorted.begin(), sorted.end());
        const size_t h = sorted.size() / 2;
        const float want =
            c.n % 2 ? sorted[h]
                    : static_cast<float>((static_cast<double>(sorted[h - 1]) + sorted[h]) / 2.0);
        EXPECT_EQ(median_of(v.data(), c.n, scratch.data()), want) << c.name;
    }
}

// ---- candidates and refinement ----------------------------------------------------

// One OPERA frame at -15 dB in 45 s of 12 kHz audio.
class Frame : public ::testing::Test {
protected:
    static constexpr double START = 5.37;
    static constexpr double FREQ = 1520.3;

    void make(const kvsim::Signal& sig, uint64_t seed, double seconds = 45.0)
    {
        kv_baseband_free(&bb_);  // a test may make several recordings
        kv_spectrogram_free(&spec_);
        sig_ = sig;
        rec_ = render({sig}, seconds, seed);
        cut(rec_, bb_);
        ASSERT_EQ(kv_spectrogram(&bb_, &spec_, CHIP05, 200.0, 0.0), 0);
    }
    // The best candidate over the whole recording.
    int search(kv_cand* out, int max_out, double edge = 0.2, double* median = nullptr,
               double* sigma = nullptr)
    {
        return kv_find_candidates(&spec_, max_out, out, median, sigma, -1e9, 1e9, 200.0, edge, 7.0);
    }
    double true_pos() const { return sig_.start_s * BB_RATE / spec_.step; }
    double true_bin() const { return (sig_.freq_hz - bb_.center) / spec_.df + spec_.half; }

    kvsim::Signal sig_;
    kvsim::Recording rec_;
    Baseband bb_;
    Spec spec_;
};

// A matched filter for the one frame of a test, as a scoring table: pair i
// counts +diff when its second chip is ON. Unlike the plain sum it does not
// also peak at whole chip pairs away from the frame.
uint8_t g_pattern[239];
void matched_rows(const float* diffs, int width, float* out, float*, float*)
{
    for (int i = 0; i < 119; ++i) {
        const float sign = g_pattern[2 * i + 2] ? 1.0f : -1.0f;
        for (int k = 0; k < width; ++k)
            out[k] += sign * diffs[i * width + k];
    }
}
double matched_metric(const float* soft)
{
    double s = 0.0;
    for (int i = 0; i < 119; ++i)
        s += g_pattern[2 * i + 2] ? soft[i] : -soft[i];
    return s;
}
const kv_code_ops MATCHED{matched_rows, matched_metric, nullptr};

TEST_F(Frame, CandidateAndRefinementAtMinus15dB)
{
    make(opera(-15.0, FREQ, START), 21);
    std::copy(sig_.step.symbols, sig_.step.symbols + 239, g_pattern);
    kv_spec_frame(&spec_, 119, &MATCHED);
    kv_cand c[50];
    double median = -1, sigma = -1;
    const int n = search(c, 50, 0.2, &median, &sigma);
    ASSERT_GE(n, 1);
    EXPECT_GT(sigma, 0.0);
    EXPECT_NEAR(static_cast<double>(c[0].pos), true_pos(), 1.0);
    EXPECT_NEAR(c[0].bin, true_bin(), 1.0);
    EXPECT_GE(c[0].z, 7.0);
    EXPECT_DOUBLE_EQ(c[0].t, c[0].pos * 4 / 500.0);
    EXPECT_DOUBLE_EQ(c[0].f, (c[0].bin - spec_.half) * spec_.df);
    for (int i = 1; i < n; ++i)
        EXPECT_LE(c[i].score, c[i - 1].score);

    kv_hyp h{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, 0.0, 0.2), 0);
    EXPECT_NEAR(h.freq, FREQ - bb_.center, spec_.df / 4);
    EXPECT_NEAR(static_cast<double>(h.start), (START + KEY_DELAY) * BB_RATE, spec_.spc / 64.0);
    EXPECT_EQ(h.chips, 239);
    EXPECT_EQ(h.frame_chips, 239);
    EXPECT_EQ(h.drift, 0.0);
    EXPECT_EQ(h.noise, kv_noise_at(&spec_, h.freq));
    EXPECT_NEAR(h.score, matched_metric(h.soft), 1e-9 * h.score);
    // The soft values carry the frame: their signs are the coded pairs.
    int agree = 0;
    for (int i = 0; i < 119; ++i)
        agree += (h.soft[i] > 0) == (sig_.step.symbols[2 * i + 2] != 0);
    EXPECT_GE(agree, 110);
}

// The refined hypothesis carries the energies of its own start, frequency
// and drift, wherever the best of a group of five frequencies lies (above or
// below the middle one, with drift either way or none).
TEST_F(Frame, RefinedEnergiesAreThoseOfTheHypothesis)
{
    struct Case {
        double drift;   // Hz/s
        double offset;  // bins from FREQ
    };
    const double frame_s = 239 * CHIP05;
    for (const Case c : {Case{0.04, 0.3}, Case{-0.04, -0.3}, Case{0.0, 0.45}, Case{0.08, -0.45}}) {
        kvsim::Signal sig = opera(-15.0, FREQ + c.offset * 500.0 / 256, START);
        sig.drift_hz_s = c.drift;
        make(sig, 21);
        std::copy(sig_.step.symbols, sig_.step.symbols + 239, g_pattern);
        kv_spec_frame(&spec_, 119, &MATCHED);
        kv_cand cand[50];
        ASSERT_GE(search(cand, 50), 1);
        kv_hyp h{};
        ASSERT_EQ(kv_refine(&bb_, &spec_, &cand[0], &h, 2.0 * spec_.df / frame_s, 0.2), 0);
        EXPECT_NEAR(h.drift, c.drift, 0.02) << c.drift << " " << c.offset;
        // The frequency holds at the frame's middle.
        EXPECT_NEAR(h.freq + bb_.center, sig.freq_hz + c.drift * frame_s / 2, 0.25)
            << c.drift << " " << c.offset;
        float e[KV_MAX_CHIPS];
        ASSERT_EQ(kv_chip_energies_sp(&bb_, &spec_, h.start, e, h.freq, h.drift), 239);
        double mean = 0.0;
        for (int k = 0; k < 239; ++k)
            mean += e[k] / 239.0;
        for (int k = 0; k < 239; ++k)
            ASSERT_NEAR(h.energies[k], e[k], 1e-6 * mean + 1e-5 * e[k])
                << c.drift << " " << c.offset << " chip " << k;
        EXPECT_NEAR(h.score, matched_metric(h.soft), 1e-9 * h.score);
    }
}

TEST_F(Frame, PlainScoreFindsTheFrameUpToWholePairs)
{
    // Without a table the score of a frame moved by whole chip pairs is
    // nearly the same, so the candidate lies on the frame's pair grid and one
    // of the chip shifts the passes try puts the refined start on the frame.
    make(opera(-15.0, FREQ, START), 21);
    kv_cand c[50];
    const int n = search(c, 50);
    ASSERT_GE(n, 1);
    const double off = (c[0].pos - true_pos()) / 32.0;  // in chip pairs
    EXPECT_NEAR(off, std::round(off), 1.0 / 32);
    EXPECT_LE(std::fabs(off), 3.05);
    EXPECT_NEAR(c[0].bin, true_bin(), 1.0);
    kv_hyp h{}, s{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, 0.0, 0.2), 0);
    double plain = 0.0;
    for (int i = 0; i < 119; ++i)
        plain += std::fabs(h.soft[i]);
    EXPECT_NEAR(h.score, plain, 1e-6 * plain);
    EXPECT_NEAR(h.freq, FREQ - bb_.center, spec_.df / 4);
    bool on_frame = false;
    for (int shift = -6; shift <= 6; shift += 2)
        if (kv_fit_shift(&bb_, &spec_, &h, shift, &s, 0.2) == 0)
            on_frame |=
                std::fabs(static_cast<double>(s.start) - (START + KEY_DELAY) * BB_RATE) <= 1.0;
    EXPECT_TRUE(on_frame) << "refined start " << h.start << " candidate " << c[0].pos;
    // The kept candidates of that comb: those within 7 chips and 2 / chip Hz
    // of a better one are gone, so the frame's lie 4 pairs (8 chips) apart.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            EXPECT_FALSE(std::fabs(c[i].t - c[j].t) <= 7 * CHIP05 &&
                         std::fabs(c[i].f - c[j].f) <= 2 / CHIP05)
                << i << " " << j;
    ASSERT_GE(n, 10);
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(c[i].bin, c[0].bin) << i;
        const int64_t d = c[i].pos - c[0].pos;
        EXPECT_LE(std::abs(d - 128 * std::lround(d / 128.0)), 1) << i << ": " << d;
    }
}

// Sum of |pair contrast| supplied as a table: the same map (up to the float
// rounding of the table's sums; the plain map slides in double) and the same
// candidates as without one, and the refinement's score comes from frame_metric.
void plain_rows(const float* diffs, int width, float* out, float*, float*)
{
    for (int i = 0; i < 119; ++i)
        for (int k = 0; k < width; ++k)
            out[k] += std::fabs(diffs[i * width + k]);
}
double twice_plain(const float* soft)
{
    double s = 0.0;
    for (int i = 0; i < 119; ++i)
        s += std::fabs(soft[i]);
    return 2.0 * s;
}

TEST_F(Frame, ScoringTableIsUsed)
{
    make(opera(-15.0, FREQ, START), 22);
    kv_cand plain[20], table[20];
    double m1, s1, m2, s2;
    const int n1 = search(plain, 20, 0.2, &m1, &s1);
    const kv_code_ops ops{plain_rows, twice_plain, nullptr};
    kv_spec_frame(&spec_, 119, &ops);
    const int n2 = search(table, 20, 0.2, &m2, &s2);
    ASSERT_EQ(n1, n2);
    ASSERT_GE(n1, 1);
    EXPECT_NEAR(m1, m2, 1e-5 * m1);
    EXPECT_NEAR(s1, s2, 1e-4 * s1);
    for (int i = 0; i < n1; ++i) {
        EXPECT_NEAR(plain[i].score, table[i].score, 1e-5 * plain[i].score);
        EXPECT_EQ(plain[i].pos, table[i].pos);
        EXPECT_EQ(plain[i].bin, table[i].bin);
    }
    kv_hyp h{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &table[0], &h, 0.0, 0.2), 0);
    EXPECT_NEAR(h.score, twice_plain(h.soft), 1e-9 * h.score);
}

TEST_F(Frame, SearchLimits)
{
    make(opera(-12.0, FREQ, START), 23);
    kv_cand c[50];
    double median = -1;
    EXPECT_EQ(search(c, 0, 0.2, &median), 0);  // peaks exist, none asked for
    EXPECT_GT(median, 0.0);
    // A start window after the frame leaves it out.
    const int n =
        kv_find_candidates(&spec_, 50, c, nullptr, nullptr, START + 2.0, 1e9, 200.0, 0.2, 7.0);
    for (int i = 0; i < n; ++i)
        EXPECT_GT(c[i].t, START + 2.0 - 1e-9);
    // A window with no start at all leaves median and sigma alone.
    median = -1;
    EXPECT_EQ(kv_find_candidates(&spec_, 50, c, &median, nullptr, 30.0, 20.0, 200.0, 0.2, 7.0), 0);
    EXPECT_EQ(median, -1);
    // A frequency window beside the frame does not see it.
    const int m = kv_find_candidates(&spec_, 50, c, nullptr, nullptr, -1e9, 1e9, 10.0, 0.2, 7.0);
    for (int i = 0; i < m; ++i)
        EXPECT_LE(std::fabs(c[i].f), 10.0);
    for (int i = 0; i < m; ++i)
        EXPECT_GT(std::fabs(c[i].pos - true_pos()), 7 * 16);
}

TEST(Candidates, StartWindowOfOnePosition)
{
    // t_min = t_max on a position: exactly that start is searched, also where
    // rate / step is not a binary fraction (48 samples per chip, step 3).
    struct Case {
        double chip_s;
        double t;
        int64_t pos;
    };
    const Case cases[] = {
        {CHIP05, 2.4, 300},                                        // step 4
        {0.096, 0.6, 100},  {0.096, 1.2, 200}, {0.096, 2.4, 400},  // step 3
        {0.2, 1.2, 600},                                           // 100 samples per chip, step 1
    };
    const kvsim::Recording rec = render({opera(-15.0, 1520.0, 3.0)}, 50.0, 18);
    Baseband bb;
    cut(rec, bb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip_s);
        SCOPED_TRACE(c.t);
        Spec s;
        ASSERT_EQ(kv_spectrogram(&bb, &s, c.chip_s, 200.0, 0.0), 0);
        kv_cand out[20];
        const int n = kv_find_candidates(&s, 20, out, nullptr, nullptr, c.t, c.t, 200.0, 0.2, -1e9);
        ASSERT_GE(n, 1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(out[i].pos, c.pos);
    }
}

TEST_F(Frame, FrameBeginningBeforeTheRecording)
{
    // 39 chips before sample 0: allowed with edge 0.2 (up to 47 chips), not with 0.
    make(opera(-12.0, FREQ, -5.0), 24);
    std::copy(sig_.step.symbols, sig_.step.symbols + 239, g_pattern);
    kv_spec_frame(&spec_, 119, &MATCHED);
    kv_cand c[50];
    const int n = search(c, 50, 0.2);
    ASSERT_GE(n, 1);
    EXPECT_LT(c[0].pos, 0);
    EXPECT_NEAR(static_cast<double>(c[0].pos), true_pos(), 1.0);
    kv_hyp h{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, 0.0, 0.2), 0);
    EXPECT_EQ(h.chips, 239 - 40);  // chip 39 starts at sample -5 x 500 + 39 x 64 = -4
    EXPECT_EQ(h.energies[0], -1.0f);
    const int m = search(c, 50, 0.0);
    for (int i = 0; i < m; ++i)
        EXPECT_GE(c[i].pos, 0);
}

TEST_F(Frame, DriftSearch)
{
    const double drift = 0.07;  // Hz/s: 2.1 Hz over the frame, a bin either side of the middle
    make(opera(-12.0, FREQ, START, drift), 25);
    kv_cand c[50];
    ASSERT_GE(search(c, 50), 1);
    kv_hyp flat{}, h{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &flat, 0.0, 0.2), 0);
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, 0.2, 0.2), 0);
    const double r = (spec_.df / 2) / (239 * CHIP05);  // drift unit: half a bin over the frame
    EXPECT_NEAR(h.drift, drift, r);
    const double mid = FREQ + drift * (239 * CHIP05 / 2) - bb_.center;
    EXPECT_NEAR(h.freq, mid, spec_.df / 4);
    EXPECT_GT(h.score, flat.score);
    EXPECT_EQ(flat.drift, 0.0);
}

TEST_F(Frame, WideDriftRangeIsTwelveSteps)
{
    // drift_max of 30 drift units is searched in 12 steps of drift_max / 12 each
    // way; a drift of 3 such steps is found on the step, not on the unit grid.
    const double r = (BB_RATE / 256.0 / 2) / (239 * CHIP05);  // df 1.953125 Hz
    const double drift_max = 30 * r, unit = drift_max / 12;
    make(opera(-10.0, FREQ, START, 3 * unit), 28);
    kv_cand c[50];
    ASSERT_GE(search(c, 50), 1);
    kv_hyp h{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, drift_max, 0.2), 0);
    EXPECT_DOUBLE_EQ(h.drift, 3 * unit);
}

TEST_F(Frame, TooFewChipsInside)
{
    make(opera(-12.0, FREQ, START), 26);
    // Candidates near the end: each hypothesis of step 1 starts within
    // +-4 samples of pos x 4, so the chips inside are floor((count - start) / 64).
    const int64_t count = bb_.count;
    kv_cand c{};
    c.f = FREQ - bb_.center;
    kv_hyp h{};
    const int64_t latest = count - 192 * 64;  // latest start with 192 chips inside
    c.pos = (latest + 4) / 4 + 1;             // every start leaves at most 191 chips
    EXPECT_EQ(kv_refine(&bb_, &spec_, &c, &h, 0.0, 0.2), -1);
    c.pos = (latest + 4) / 4;  // the earliest start leaves 192
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c, &h, 0.0, 0.2), 0);
    EXPECT_EQ(h.chips, 192);
    // Other edges for the same 192 chips: a NaN edge counts as 0, and edges far
    // outside 0 .. 1 ask for more chips than the frame has, or for none.
    const struct {
        double edge;
        int rc;
    } edges[] = {{0.0, -1}, {NAN, -1}, {-1e12, -1}, {-INFINITY, -1}, {1.5, 0}, {1e12, 0}};
    for (const auto& e : edges) {
        SCOPED_TRACE(e.edge);
        kv_hyp r{}, s{};
        EXPECT_EQ(kv_refine(&bb_, &spec_, &c, &r, 0.0, e.edge), e.rc);
        EXPECT_EQ(kv_fit_shift(&bb_, &spec_, &h, 0, &s, e.edge), e.rc);
    }
}

TEST_F(Frame, ChipShifts)
{
    make(opera(-10.0, FREQ, START), 27);
    kv_cand c[50];
    ASSERT_GE(search(c, 50), 1);
    kv_hyp h{}, s{};
    ASSERT_EQ(kv_refine(&bb_, &spec_, &c[0], &h, 0.0, 0.2), 0);
    ASSERT_EQ(kv_fit_shift(&bb_, &spec_, &h, 0, &s, 0.2), 0);
    EXPECT_EQ(s.start, h.start);
    EXPECT_NEAR(s.score, h.score, 1e-9 * h.score);
    for (int shift : {-6, -4, -2, 2, 4, 6}) {
        ASSERT_EQ(kv_fit_shift(&bb_, &spec_, &h, shift, &s, 0.2), 0) << shift;
        EXPECT_EQ(s.start, h.start + shift * 64);
        EXPECT_EQ(s.noise, h.noise);
        EXPECT_LT(s.score, h.score) << shift;
    }
    // Shifted so far that too few chips remain: new start and energies, old score.
    ASSERT_EQ(kv_fit_shift(&bb_, &spec_, &h, -100, &s, 0.2), -1);
    EXPECT_EQ(s.start, h.start - 100 * 64);
    EXPECT_EQ(s.score, h.score);
    EXPECT_LT(s.chips, 192);
    EXPECT_EQ(s.energies[0], -1.0f);
}

// ---- chip energies --------------------------------------------------------------

TEST(ChipEnergies, PureTone)
{
    // A noise-free I/Q carrier on a bin of the whole-recording FFT: a pure
    // baseband tone of amplitude A at +37.5 Hz.
    const kvsim::Recording rec = render({carrier(0.0, 37.5, 30.0)}, 30.0, 31, true, 8000, false);
    Baseband bb;
    ASSERT_EQ(kv_baseband_iq(rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()), 8000,
                             BB_RATE, &bb, 0.0),
              0);
    const double a = rec.placed[0].amplitude;
    float e[100];
    const int64_t start = 5 * BB_RATE;  // well away from the ramps
    ASSERT_EQ(kv_chip_energies(&bb, 64, 100, start, e, 37.5, 0.0), 100);
    for (int k = 0; k < 100; ++k)
        EXPECT_NEAR(e[k] / std::pow(a * 64, 2), 1.0, 1e-3) << k;
    // One cycle per chip away, the correlation vanishes.
    for (double f : {37.5 + 500.0 / 64, 37.5 - 500.0 / 64}) {
        ASSERT_EQ(kv_chip_energies(&bb, 64, 100, start, e, f, 0.0), 100);
        for (int k = 0; k < 100; ++k)
            EXPECT_LT(e[k] / std::pow(a * 64, 2), 1e-4) << k;
    }
    // Spread mode sums the 2v + 1 bins around the frequency.
    Spec spec;
    ASSERT_EQ(kv_spectrogram(&bb, &spec, CHIP05, 200.0, 10.0), 0);
    ASSERT_EQ(spec.spread, 4);
    kv_spec_frame(&spec, 50, nullptr);
    float sp[101], one[101], sum[101] = {};
    ASSERT_EQ(kv_chip_energies_sp(&bb, &spec, start, sp, 37.5, 0.0), 101);
    for (int i = -4; i <= 4; ++i) {
        kv_chip_energies(&bb, 64, 101, start, one, 37.5 + i * spec.df, 0.0);
        for (int k = 0; k < 101; ++k)
            sum[k] += one[k];
    }
    for (int k = 0; k < 101; ++k)
        EXPECT_FLOAT_EQ(sp[k], sum[k]);
}

TEST(ChipEnergies, RecordingBoundaries)
{
    const kvsim::Recording rec = render({opera(-10.0, 1510.0, 1.0)}, 40.0, 32);
    Baseband bb;
    cut(rec, bb);
    float e[3];
    // A chip ending exactly at the last sample is measured; one more sample is not.
    EXPECT_EQ(kv_chip_energies(&bb, 64, 1, bb.count - 64, e, 10.0, 0.0), 1);
    EXPECT_GT(e[0], 0.0f);
    EXPECT_EQ(kv_chip_energies(&bb, 64, 1, bb.count - 63, e, 10.0, 0.0), 0);
    EXPECT_EQ(e[0], -1.0f);
    EXPECT_EQ(kv_chip_energies(&bb, 64, 3, -64, e, 10.0, 0.0), 2);
    EXPECT_EQ(e[0], -1.0f);
    EXPECT_EQ(kv_chip_energies(&bb, 64, 3, -1, e, 10.0, 0.0), 2);
    EXPECT_EQ(e[0], -1.0f);
    EXPECT_GT(e[1], 0.0f);

    // Pairs with a chip outside the recording have soft value 0 and add
    // nothing to the plain score.
    Spec spec;
    ASSERT_EQ(kv_spectrogram(&bb, &spec, CHIP05, 200.0, 0.0), 0);
    kv_hyp best{};
    best.score = -1e300;
    const int64_t start = -10 * 64;  // chips 0..9 outside
    try_hyp(&bb, &spec, start, 0, &best, 10.0, 0.0);
    ASSERT_EQ(best.start, start);
    EXPECT_EQ(best.chips, 229);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(best.energies[k], -1.0f);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(best.soft[i], 0.0f) << i;  // chips 1..10
    EXPECT_NE(best.soft[5], 0.0f);
    double sum = 0.0;
    for (int i = 5; i < 119; ++i)
        sum += std::fabs(best.soft[i]);
    EXPECT_NEAR(best.score, sum, 1e-9 * sum);
    // Not strictly better: best stays.
    kv_hyp again = best;
    try_hyp(&bb, &spec, start, 0, &again, 10.0, 0.0);
    EXPECT_EQ(again.start, best.start);
    // Fewer chips inside than asked: ignored.
    kv_hyp none{};
    none.score = -1e300;
    try_hyp(&bb, &spec, start, 230, &none, 10.0, 0.0);
    EXPECT_EQ(none.score, -1e300);
}

TEST(ChipEnergies, SoftValues)
{
    const float e[] = {9, 1, 3, -1, 5, 4, 2};
    float soft[3];
    energies_to_soft(e, 3, soft, 2.0, 1.5);
    EXPECT_FLOAT_EQ(soft[0], (3 - 1) / 2.0 * 1.5);
    EXPECT_EQ(soft[1], 0.0f);  // chip 3 not measured
    EXPECT_FLOAT_EQ(soft[2], (2 - 4) / 2.0 * 1.5);
}

// ---- SNR ------------------------------------------------------------------------

struct SnrStats {
    double on_off = 0, bb = 0;
};

// Mean of (estimate + average correction - true SNR) over seeds, at the true
// position and frequency of the frame.
SnrStats snr_errors(double snr_db, int seeds)
{
    SnrStats err;
    for (int seed = 0; seed < seeds; ++seed) {
        const kvsim::Signal sig = opera(snr_db, 1523.7, 4.0 + 0.61 * seed);
        const kvsim::Recording rec = render({sig}, 40.0, 100 + seed);
        Baseband bb;
        cut(rec, bb);
        Spec spec;
        EXPECT_EQ(kv_spectrogram(&bb, &spec, CHIP05, 200.0, 0.0), 0);
        const kv_hyp h = truth_hyp(bb, spec, sig, rec.placed[0], RATE);
        EXPECT_EQ(h.chips, 239);
        err.on_off += kv_estimate_snr(&h, sig.step.symbols, CHIP05) + AVERAGE_DB - snr_db;
        err.bb +=
            kv_estimate_snr_bb(&bb, &spec, &h, sig.step.symbols, CHIP05) + AVERAGE_DB - snr_db;
    }
    err.on_off /= seeds;
    err.bb /= seeds;
    return err;
}

TEST(Snr, AgreesWithSimulator)
{
    constexpr int SEEDS = 6;
    for (double snr : {-10.0, -20.0, -25.0}) {
        const SnrStats e = snr_errors(snr, SEEDS);
        std::printf("SNR %.0f dB: mean error over %d seeds: on/off %+.2f dB, baseband %+.2f dB\n",
                    snr, SEEDS, e.on_off, e.bb);
        EXPECT_LT(std::fabs(e.on_off), 1.0) << snr;
        EXPECT_LT(std::fabs(e.bb), 1.0) << snr;
    }
}

TEST(Snr, FallbacksAndLimits)
{
    const kvsim::Signal sig = opera(-15.0, 1523.7, 4.0);
    const kvsim::Recording rec = render({sig}, 40.0, 41);
    Baseband bb;
    cut(rec, bb);
    Spec spec;
    ASSERT_EQ(kv_spectrogram(&bb, &spec, CHIP05, 200.0, 0.0), 0);
    const kv_hyp h = truth_hyp(bb, spec, sig, rec.placed[0], RATE);
    const uint8_t* pat = sig.step.symbols;
    const double on_off = kv_estimate_snr(&h, pat, CHIP05);
    ASSERT_GT(on_off, -40.0);

    // spc 15 or less, and spread mode: exactly the ON/OFF estimate.
    Spec copy;
    copy.spc = 15;
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &copy, &h, pat, CHIP05), on_off);
    copy.spc = spec.spc;
    copy.spread = 4;
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &copy, &h, pat, CHIP05), on_off);

    // No two adjacent ON chips: no noise windows, fallback.
    uint8_t alt[239];
    for (int k = 0; k < 239; ++k)
        alt[k] = k % 2;
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &spec, &h, alt, CHIP05), kv_estimate_snr(&h, alt, CHIP05));

    // All ON or all OFF: no estimate from either.
    uint8_t all[239];
    std::fill(all, all + 239, 1);
    EXPECT_EQ(kv_estimate_snr(&h, all, CHIP05), -99.0);
    std::fill(all, all + 239, 0);
    EXPECT_EQ(kv_estimate_snr(&h, all, CHIP05), -99.0);
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &spec, &h, all, CHIP05), -99.0);
    kv_hyp empty = h;
    empty.frame_chips = 0;
    EXPECT_EQ(kv_estimate_snr(&empty, pat, CHIP05), -99.0);
    EXPECT_EQ(kv_estimate_snr_bb(&bb, &spec, &empty, pat, CHIP05), -99.0);

    // Equal ON and OFF means: ratio 0, floored at 1e-4.
    kv_hyp flat = h;
    std::fill(flat.energies, flat.energies + 239, 3.0f);
    EXPECT_NEAR(kv_estimate_snr(&flat, pat, CHIP05), -65.05, 0.005);
    // ON chips at 5, OFF chips at 1: ratio 4; unmeasured chips of either kind
    // do not count.
    kv_hyp known = h;
    for (int k = 0; k < 239; ++k)
        known.energies[k] = pat[k] ? 5.0f : 1.0f;
    const double four = 10 * std::log10(4.0 / (CHIP05 * 2500));
    EXPECT_NEAR(kv_estimate_snr(&known, pat, CHIP05), four, 1e-12);
    for (int k = 0; k < 20; ++k)
        known.energies[k] = -1.0f;
    EXPECT_NEAR(kv_estimate_snr(&known, pat, CHIP05), four, 1e-12);
    // The spread factor scales the ratio.
    kv_hyp spread = h;
    spread.spread_factor = 2.0;
    EXPECT_NEAR(kv_estimate_snr(&spread, pat, CHIP05), on_off + 10 * std::log10(2.0), 1e-9);

    // A recording that ends inside the frame: windows past the end are skipped.
    Baseband whole;
    cut(rec, whole);
    whole.count = h.start + 180 * 64;
    kv_hyp cut_h = h;
    cut_h.chips = kv_chip_energies(&whole, 64, 239, h.start, cut_h.energies, h.freq, 0.0);
    EXPECT_EQ(cut_h.chips, 180);
    const double part = kv_estimate_snr_bb(&whole, &spec, &cut_h, pat, CHIP05);
    EXPECT_NEAR(part, kv_estimate_snr_bb(&bb, &spec, &h, pat, CHIP05), 1.5);
    EXPECT_NE(part, kv_estimate_snr(&cut_h, pat, CHIP05));
}

}  // namespace
