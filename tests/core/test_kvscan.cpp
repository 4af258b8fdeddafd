// Wideband keying scan on simulated audio and I/Q: keyed carriers found,
// steady ones not, the neighbour and separation rules, and the -1 cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/kvscan.h"
#include "dsp_sim.h"
#include "support/printf_line.h"

namespace {

using dsp_sim::carrier;
using dsp_sim::opera;
using dsp_sim::render;

constexpr double CHIP05 = 0.128;
constexpr int RATE = 12000;

// The scan's options at the Op05 chip.
kv_scan_options scan_options(double f_lo, double f_hi, double z_min, double sep_hz,
                             double var_ratio, int jumps, int verbose, int threads)
{
    kv_scan_options o;
    kv_scan_options_default(&o);
    o.chip_s = CHIP05;
    o.f_lo = f_lo;
    o.f_hi = f_hi;
    o.z_min = z_min;
    o.sep_hz = sep_hz;
    o.var_ratio = var_ratio;
    o.jumps = jumps;
    o.verbose = verbose;
    o.threads = threads;
    return o;
}
constexpr double BIN = RATE / (2.0 * 1536);  // 3.90625 Hz at Op05

int scan(const kvsim::Recording& rec, std::vector<kv_hit>& hits, double f_lo, double f_hi,
         double sep_hz, double z_min = 6.0, int64_t* nb = nullptr)
{
    hits.assign(40, kv_hit{});
    const int n =
        kv_scan(rec.x.data(), rec.iq ? rec.q.data() : nullptr, static_cast<int64_t>(rec.x.size()),
                rec.rate, 40, hits.data(), CHIP05, f_lo, f_hi, z_min, sep_hz, nb, 0);
    hits.resize(n > 0 ? n : 0);
    return n;
}

// Hits within tol Hz of f.
int near(const std::vector<kv_hit>& hits, double f, double tol)
{
    int n = 0;
    for (const auto& h : hits)
        n += std::fabs(h.freq - f) <= tol;
    return n;
}

TEST(Scan, KeyedCarrierFoundSteadyCarrierNot)
{
    const double keyed = 1601.3, steady = 1300.0;
    const kvsim::Recording rec =
        render({opera(-15.0, keyed, 3.0), carrier(10.0, steady, 44.0)}, 45.0, 51);
    std::vector<kv_hit> hits;
    int64_t nb = 0;
    const int n = scan(rec, hits, 1000.0, 2000.0, 30.0, 6.0, &nb);
    ASSERT_GE(n, 1);
    EXPECT_EQ(nb, 257);  // bins 256 .. 512 of 3.90625 Hz
    EXPECT_NEAR(hits[0].freq, keyed, BIN);
    EXPECT_GE(hits[0].z, 6.0);
    EXPECT_EQ(near(hits, steady, 3 * BIN), 0);
    for (size_t i = 1; i < hits.size(); ++i)
        EXPECT_LE(hits[i].z, hits[i - 1].z);
    // The keying-depth test keeps the keyed carrier.
    std::vector<kv_hit> deep(16);
    const int m = kv_scan_w(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, 16,
                            deep.data(), CHIP05, 1000.0, 2000.0, 6.0, 15.0, 0.85, nullptr, 238, 0);
    ASSERT_GE(m, 1);
    EXPECT_NEAR(deep[0].freq, keyed, BIN);
    // On/off keying varies the power by about its squared mean: a demand of
    // three times that rejects the keyed carrier.
    const int k = kv_scan_w(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, 16,
                            deep.data(), CHIP05, 1000.0, 2000.0, 6.0, 15.0, 3.0, nullptr, 238, 0);
    ASSERT_GE(k, 0);
    deep.resize(k);
    EXPECT_EQ(near(deep, keyed, 3 * BIN), 0);
}

TEST(Scan, NeighbourAndSeparationRules)
{
    // Two frames 25 Hz apart, the upper one stronger.
    const double lo = 1500.0, hi = 1525.0;
    const kvsim::Recording rec = render(
        {opera(-16.0, lo, 2.0, 0.0, "DL1ABC"), opera(-10.0, hi, 6.0, 0.0, "G4XYZ")}, 45.0, 52);
    std::vector<kv_hit> hits;
    // No separation: each carrier is one local maximum, never two neighbouring bins.
    ASSERT_GE(scan(rec, hits, 1200.0, 1800.0, 0.0), 2);
    EXPECT_EQ(near(hits, lo, 1.5 * BIN), 1);
    EXPECT_EQ(near(hits, hi, 1.5 * BIN), 1);
    for (size_t i = 0; i < hits.size(); ++i)
        for (size_t j = i + 1; j < hits.size(); ++j)
            EXPECT_GT(std::fabs(hits[i].freq - hits[j].freq), 1.5 * BIN);
    // 30 Hz separation: only the stronger of the two.
    ASSERT_GE(scan(rec, hits, 1200.0, 1800.0, 30.0), 1);
    EXPECT_NEAR(hits[0].freq, hi, BIN);
    EXPECT_EQ(near(hits, lo, 1.5 * BIN), 0);
    for (size_t i = 0; i < hits.size(); ++i)
        for (size_t j = i + 1; j < hits.size(); ++j)
            EXPECT_GE(std::fabs(hits[i].freq - hits[j].freq), 30.0);
}

TEST(Scan, IqNegativeOffsets)
{
    const kvsim::Recording rec = render({opera(-15.0, -1200.0, 4.0)}, 40.0, 53, true, 8000);
    std::vector<kv_hit> hits;
    int64_t nb = 0;
    ASSERT_GE(scan(rec, hits, -4000.0, 4000.0, 30.0, 6.0, &nb), 1);
    EXPECT_EQ(nb, 2047);  // bins -1023 .. 1023 of 3.90625 Hz
    EXPECT_NEAR(hits[0].freq, -1200.0, 8000.0 / 2048);
}

TEST(Scan, GeometryLimits)
{
    const kvsim::Recording rec = render({}, 10.0, 54);
    const int64_t full = static_cast<int64_t>(rec.x.size());
    struct Case {
        const char* name;
        int64_t count;
        double chip_s;
        double f_lo, f_hi;
        bool ok;        // false: -1
        int64_t nbins;  // expected nbins_out, -2 = not written
    };
    const int64_t win = 1536, hop = 384;
    const Case cases[] = {
        {"chip of 7 samples", full, 7.0 / RATE, 100, 2000, false, -2},
        {"chip of 8 samples", full, 8.0 / RATE, 100, 5000, true, 6},  // bins of 750 Hz
        {"31 windows", win + 30 * hop, CHIP05, 100, 2000, false, -2},
        {"32 windows", win + 31 * hop, CHIP05, 100, 2000, true, 487},
        {"4 bins", full, CHIP05, 1000, 1012, false, 4},
        {"5 bins", full, CHIP05, 1000, 1016, true, 5},
        {"real input starts at bin 1", full, CHIP05, -500, 100, true, 25},
        {"real input ends below Nyquist", full, CHIP05, 5900, 7000, true, 1536 - 1511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv_hit hits[8];
        int64_t nb = -2;
        const int n = kv_scan(rec.x.data(), nullptr, c.count, RATE, 8, hits, c.chip_s, c.f_lo,
                              c.f_hi, 6.0, 30.0, &nb, 0);
        if (c.ok)
            EXPECT_GE(n, 0);
        else
            EXPECT_EQ(n, -1);
        EXPECT_EQ(nb, c.nbins);
    }
}

TEST(Scan, MaxHitsZeroAndDiagnosticLine)
{
    const kvsim::Recording rec = render({opera(-12.0, 1500.0, 2.0)}, 40.0, 55);
    kv_hit hits[4];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kv_scan(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, 0, hits,
                      CHIP05, 1000.0, 2000.0, 6.0, 30.0, nullptr, 1),
              0);
    const std::string line = ::testing::internal::GetCapturedStderr();
    const std::string fixed =
        "Scan: 257 bins of 3.91 Hz from 1000 to 2000 Hz, 1247 windows; jump statistic median ";
    EXPECT_EQ(line.rfind(fixed, 0), 0u) << line;
    EXPECT_TRUE(
        printf_line::matches("Scan: %ld bins of %.2f Hz from %.0f to %.0f Hz, %ld windows; "
                             "jump statistic median %.3f, sigma %.4f\n",
                             line))
        << line;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kv_scan(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, 4, hits,
                      CHIP05, 1000.0, 2000.0, 6.0, 30.0, nullptr, 0),
              1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NEAR(hits[0].freq, 1500.0, BIN);
}

// The scan shares windows and bins out among threads: hits, z values, bin
// count and diagnostic line must be those of the sequential scan, bit for bit,
// for any thread count. The cases cut the work into unequal chunks (windows
// not a multiple of 16, bins just over 256 or a few thousand).
TEST(Scan, ThreadCountDoesNotChangeResult)
{
    struct Case {
        const char* name;
        kvsim::Recording rec;
        double f_lo, f_hi, var_ratio;
        int jumps;
    };
    const Case cases[] = {
        {"audio, keying-depth test",
         render({opera(-15.0, 1431.0, 2.0), opera(-17.0, 1702.4, 9.0, 0.05, "G4XYZ"),
                 carrier(5.0, 1250.0, 45.0)},
                45.0, 56),
         1000.0, 2000.0, 0.85, 238},
        {"I/Q over negative offsets, short window",
         render({opera(-14.0, -2210.0, 4.0), opera(-16.0, 1333.0, 1.0, 0.0, "DL1ABC")}, 40.0, 57,
                true, 8000),
         -4000.0, 4000.0, 0.0, 64},
    };
    const unsigned cores = std::thread::hardware_concurrency();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kvsim::Recording& rec = c.rec;
        const double* q = rec.iq ? rec.q.data() : nullptr;
        const int64_t count = static_cast<int64_t>(rec.x.size());
        // A low threshold and no separation keep hundreds of hits to compare.
        auto once = [&](int threads, std::vector<kv_hit>& hits, int64_t& nb, std::string& line) {
            hits.assign(2000, kv_hit{});
            const kv_scan_options o =
                scan_options(c.f_lo, c.f_hi, 1.0, 0.0, c.var_ratio, c.jumps, 1, threads);
            ::testing::internal::CaptureStderr();
            const int n =
                threads < 0
                    ? kv_scan_w(rec.x.data(), q, count, rec.rate, 2000, hits.data(), CHIP05, c.f_lo,
                                c.f_hi, 1.0, 0.0, c.var_ratio, &nb, c.jumps, 1)
                    : kv_scan_run(rec.x.data(), q, count, rec.rate, &o, hits.data(), 2000, &nb);
            line = ::testing::internal::GetCapturedStderr();
            hits.resize(n > 0 ? n : 0);
            return n;
        };
        std::vector<kv_hit> ref;
        int64_t ref_nb = 0;
        std::string ref_line;
        const int n = once(-1, ref, ref_nb, ref_line);
        ASSERT_GE(n, 20);
        EXPECT_NE(ref_line, "");
        for (int threads : {1, 2, 3, 0}) {
            SCOPED_TRACE(threads ? std::to_string(threads) + " threads"
                                 : "one thread per core (" + std::to_string(cores) + ")");
            std::vector<kv_hit> hits;
            int64_t nb = 0;
            std::string line;
            ASSERT_EQ(once(threads, hits, nb, line), n);
            EXPECT_EQ(nb, ref_nb);
            EXPECT_EQ(line, ref_line);
            for (int k = 0; k < n; ++k) {
                EXPECT_EQ(hits[k].freq, ref[k].freq) << k;
                EXPECT_EQ(hits[k].z, ref[k].z) << k;
            }
        }
    }
    // kv_scan_run with the default options is kv_scan with a thread count.
    const kvsim::Recording& rec = cases[0].rec;
    kv_hit a[8], b[8];
    const int na = kv_scan(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, 8, a,
                           CHIP05, 1000.0, 2000.0, 6.0, 30.0, nullptr, 0);
    ASSERT_GE(na, 2);
    kv_scan_options o;
    kv_scan_options_default(&o);
    o.f_lo = 1000.0;
    o.f_hi = 2000.0;
    o.threads = 0;
    ASSERT_EQ(kv_scan_run(rec.x.data(), nullptr, static_cast<int64_t>(rec.x.size()), RATE, &o, b, 8,
                          nullptr),
              na);
    for (int k = 0; k < na; ++k) {
        EXPECT_EQ(a[k].freq, b[k].freq);
        EXPECT_EQ(a[k].z, b[k].z);
    }
    EXPECT_NEAR(a[0].freq, 1431.0, BIN);
}

// NaN and infinite samples (a damaged float capture) give NaN powers of
// either sign in the noise medians: the scan must still return normally, on
// one thread or several.
TEST(Scan, NonFiniteSamplesReturnNormally)
{
    kvsim::Recording rec = render({opera(-12.0, 1500.0, 2.0)}, 40.0, 58, true, 8000);
    for (size_t k = 1000; k < rec.x.size(); k += 7919) {
        rec.x[k] = std::numeric_limits<double>::quiet_NaN();
        rec.q[k + 1] = -std::numeric_limits<double>::infinity();
    }
    for (int threads : {1, 0}) {
        kv_hit hits[8];
        const kv_scan_options o = scan_options(-4000.0, 4000.0, 6.0, 30.0, 0.0, 238, 0, threads);
        const int n = kv_scan_run(rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()),
                                  8000, &o, hits, 8, nullptr);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, 8);
    }
}

}  // namespace
