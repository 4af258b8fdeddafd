// Deep search of keyed frames: known-frame records, the threshold, the matched
// filter over simulated Op05 recordings, hit selection and refinement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/kavro.h"
#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

namespace {

using kvtest::kEdge;
using kvtest::kFa;
using kvtest::knowns;
using kvtest::opera_signal;
using kvtest::OperaRec;
using kvtest::search;
using kvtest::Search;

constexpr double kFrame = 30.592;  // Op05 frame, s

// The statistic of a cell computed straight from the spectrogram.
double direct_z(const kv_spec& sp, const kvk_known& k, int64_t pos, int64_t bin)
{
    double dot = 0, sq = 0;
    for (int i = 0; i < KVK_PAIRS; ++i) {
        const int64_t r1 = pos + (2 * i + 1) * sp.ppc, r2 = pos + (2 * i + 2) * sp.ppc;
        if (r1 < 0 || r2 >= sp.npos)
            continue;
        const double d = double(sp.power[r2 * sp.nbins + bin]) - sp.power[r1 * sp.nbins + bin];
        dot += k.tmpl[i] * d;
        sq += d * d;
    }
    return sq > 0 ? dot / std::sqrt(sq) : 0;
}

TEST(DeepThreshold, IsTheGaussianTailOfFalseAlarmsPerTrial)
{
    struct Case {
        double trials, fa, p;
    };
    for (const Case c :
         {Case{1e6, 1e-4, 1e-10}, Case{1, 0.5, 0.5}, Case{2e5, 1, 5e-6}, Case{1e9, 1e-2, 1e-11},
          Case{100, 0, 1e-8}, Case{100, -3, 1e-8}, Case{0.2, 1e-3, 1e-3}}) {
        const double z = kvk_deep_threshold(c.trials, c.fa);
        EXPECT_NEAR(0.5 * std::erfc(z / std::sqrt(2.0)) / c.p, 1.0, 1e-9)
            << c.trials << " " << c.fa;
    }
    EXPECT_NEAR(kvk_deep_threshold(1, 0.5), 0.0, 1e-12);
    EXPECT_NEAR(kvk_deep_threshold(1, 0.02275013194817921), 2.0, 1e-9);  // 2 sigma
}

TEST(DeepSearch, FindsAKnownCallsignAtMinus24dB)
{
    struct Case {
        const char* call;
        double freq, start;
        uint64_t seed;
    };
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    for (const Case c : {Case{"PA3FWM", 1500.0, 5.0, 1}, Case{"G4ZZZ", 1633.7, 0.7, 2},
                         Case{"OK1TEH", 1371.2, 11.3, 3}}) {
        const OperaRec r({opera_signal(c.call, -24.0, c.freq, c.start)}, 45.0, c.seed);
        ASSERT_TRUE(r.ok);
        const Search s = search(r, k);
        ASSERT_GT(s.n, 0) << c.call;
        const kvk_hit& h = s.hits[0];
        EXPECT_STREQ(k[h.known].bare, c.call);
        EXPECT_GT(h.z, s.threshold);
        EXPECT_NEAR(h.t, c.start, 0.02) << c.call;                    // 1/16 chip = 8 ms
        EXPECT_NEAR(h.f + kvtest::kOpCentre, c.freq, 1.5) << c.call;  // bins of 1.95 Hz
        EXPECT_DOUBLE_EQ(h.t, double(h.pos) * r.spec.step / r.spec.rate);
        EXPECT_DOUBLE_EQ(h.f, double(h.bin - r.spec.half) * r.spec.df);
        EXPECT_NEAR(h.z, direct_z(r.spec, k[h.known], h.pos, h.bin), 1e-4);
        for (int i = 1; i < s.n; ++i)
            EXPECT_GE(s.hits[i - 1].z, s.hits[i].z);
        // Nothing else is above the threshold of 1e-4 false alarms.
        EXPECT_EQ(s.n, 1) << c.call;

        kv_hyp ref;
        ASSERT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[h.known], &h, &ref, 0.0, kEdge), 0);
        // The keying ramps make the peak broad and a few samples late: 1.5 steps.
        EXPECT_NEAR(ref.start / r.bb.rate, c.start, 0.012) << c.call;
        EXPECT_NEAR(ref.freq + r.bb.center, c.freq, 0.3) << c.call;
        EXPECT_EQ(ref.chips, 239);
        EXPECT_EQ(ref.frame_chips, 239);
        EXPECT_GT(ref.score, h.z);
        // Soft values in noise units: (second - first) / noise x rescale, the
        // noise floor at the refined frequency.
        EXPECT_EQ(ref.noise, kv_noise_at(&r.spec, ref.freq));
        for (int i = 0; i < KVK_PAIRS; ++i)
            EXPECT_FLOAT_EQ(ref.soft[i],
                            float((double(ref.energies[2 * i + 2]) - ref.energies[2 * i + 1]) /
                                  ref.noise * ref.rescale))
                << i;
        // They favour the known frame's coded bits.
        int agree = 0;
        for (int i = 0; i < KVK_PAIRS; ++i)
            agree += (ref.soft[i] > 0) == (k[h.known].tmpl[i] > 0);
        EXPECT_GT(agree, 80);
    }
}

TEST(DeepSearch, RefinementFollowsDrift)
{
    const std::vector<kvk_known> k = knowns({"VK2XYZ"});
    const OperaRec r({opera_signal("VK2XYZ", -22.0, 1480.0, 6.0, 0.04)}, 45.0, 8);
    ASSERT_TRUE(r.ok);
    const Search s = search(r, k);
    ASSERT_GE(s.n, 1);
    kv_hyp flat, drift;
    ASSERT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &s.hits[0], &flat, 0.0, kEdge), 0);
    ASSERT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &s.hits[0], &drift, 0.1, kEdge), 0);
    EXPECT_EQ(flat.drift, 0.0);
    EXPECT_NEAR(drift.drift, 0.04, 0.01);
    EXPECT_GT(drift.score, flat.score);
    // The frequency holds at the frame's middle: 1480 + 0.04 x 15.3 Hz.
    EXPECT_NEAR(drift.freq + r.bb.center, 1480.0 + 0.04 * kFrame / 2, 0.3);
}

TEST(DeepSearch, WideDriftRangeIsSearchedInTwelfths)
{
    // Half a bin over the frame is q = 1.953 / 2 / 30.592 = 0.0319 Hz/s; a
    // range of 60 q is searched as 12 steps of 5 q = 0.16 Hz/s each way, so a
    // drift of 0.479 Hz/s is found as exactly 3 of those steps.
    const double q = 500.0 / 256 * 0.5 / (239 * kvtest::kOpChip);
    const std::vector<kvk_known> k = knowns({"ON4KST"});
    const OperaRec r({opera_signal("ON4KST", -14.0, 1530.0, 4.0, 15 * q)}, 45.0, 12);
    ASSERT_TRUE(r.ok);
    ASSERT_DOUBLE_EQ(r.spec.df, 500.0 / 256);
    const Search s = search(r, k);
    ASSERT_GE(s.n, 1);
    kv_hyp ref;
    ASSERT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &s.hits[0], &ref, 60 * q, kEdge), 0);
    EXPECT_NEAR(ref.drift, 3 * (60 * q / 12), 1e-12);
}

TEST(DeepSearch, NonWalshTemplatesUseTheDirectSum)
{
    // A template that is no frame's pattern takes the plain sum over the 119
    // differences; both kinds report the statistic of their cell.
    std::vector<kvk_known> k = knowns({"PA3FWM", "PA3FWM"});
    for (int i = 0; i < KVK_PAIRS; i += 5)
        k[1].tmpl[i] = static_cast<int8_t>(-k[1].tmpl[i]);
    const OperaRec r({opera_signal("PA3FWM", -20.0, 1500.0, 5.0)}, 45.0, 4);
    ASSERT_TRUE(r.ok);
    const Search s = search(r, k);
    ASSERT_EQ(s.n, 2);
    for (const kvk_hit& h : s.hits)
        EXPECT_NEAR(h.z, direct_z(r.spec, k[h.known], h.pos, h.bin), 1e-4) << h.known;
    EXPECT_EQ(s.hits[0].known, 0);
    EXPECT_NEAR(s.hits[1].t, s.hits[0].t, 0.05);
    EXPECT_EQ(s.hits[1].bin, s.hits[0].bin);
}

TEST(DeepSearch, SelectionKeepsOneHitPerCallsignAndPlace)
{
    // One callsign twice, 40 Hz apart (more than 3 / chip = 23.4 Hz), and a
    // second callsign: three hits; the best first.
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM"});
    const OperaRec r(
        {opera_signal("DL1ABC", -20.0, 1450.0, 3.0), opera_signal("DL1ABC", -23.0, 1490.0, 3.0),
         opera_signal("PA3FWM", -21.0, 1600.0, 9.0)},
        45.0, 5);
    ASSERT_TRUE(r.ok);
    const Search s = search(r, k);
    ASSERT_EQ(s.n, 3);
    EXPECT_EQ(s.hits[0].known, 0);
    EXPECT_NEAR(s.hits[0].f + kvtest::kOpCentre, 1450.0, 1.5);
    EXPECT_EQ(s.hits[1].known, 1);
    EXPECT_EQ(s.hits[2].known, 0);
    EXPECT_NEAR(s.hits[2].f + kvtest::kOpCentre, 1490.0, 1.5);
    for (int i = 0; i < s.n; ++i)
        for (int j = 0; j < i; ++j)
            if (s.hits[i].known == s.hits[j].known) {
                EXPECT_TRUE(std::fabs(s.hits[i].t - s.hits[j].t) > 0.5 * kFrame ||
                            std::fabs(s.hits[i].f - s.hits[j].f) > 3 / kvtest::kOpChip);
            }

    // max_hits cuts the sorted list.
    const Search two = search(r, k, -1e9, 1e9, kvtest::kOpTol, kEdge, 2);
    ASSERT_EQ(two.n, 2);
    EXPECT_EQ(two.hits[0].pos, s.hits[0].pos);
    EXPECT_EQ(two.hits[1].pos, s.hits[1].pos);
    EXPECT_EQ(search(r, k, -1e9, 1e9, kvtest::kOpTol, kEdge, 0).n, 0);

    // A start window that excludes 3 s leaves only the frame at 9 s.
    const Search late = search(r, k, 5.0, 20.0);
    ASSERT_EQ(late.n, 1);
    EXPECT_EQ(late.hits[0].known, 1);
    // A frequency window of 80 Hz leaves the two frames below 1600 Hz.
    const Search narrow = search(r, k, -1e9, 1e9, 80.0);
    ASSERT_EQ(narrow.n, 2);
    EXPECT_EQ(narrow.hits[0].known, 0);
    EXPECT_EQ(narrow.hits[1].known, 0);
}

TEST(DeepSearch, SameHitsOnEveryThreadCount)
{
    // 80 s, frames at both edges and inside, weak ones near the threshold: the
    // starts are searched in many runs, and maxima sit on the runs' borders.
    std::vector<std::string> calls = {"DL1ABC", "PA3FWM", "G4JNT", "OZ7IT", "K1ABC"};
    for (int i = 0; i < 27; ++i)
        calls.push_back("Q" + std::to_string(i % 10) + std::string(1, char('A' + i)) + "XY");
    const std::vector<kvk_known> k = knowns(calls);
    const OperaRec r(
        {opera_signal("DL1ABC", -21.0, 1450.0, -5.0), opera_signal("PA3FWM", -26.0, 1600.0, 20.0),
         opera_signal("G4JNT", -27.5, 1380.0, 33.0), opera_signal("OZ7IT", -24.0, 1520.0, 55.0)},
        80.0, 11);
    ASSERT_TRUE(r.ok);
    struct Form {
        const char* name;
        kvk_deep_opts opts;
    };
    kvk_deep_opts own;
    own.form = KVK_DEEP_OWN_SCALE;
    own.guard = 0.0;
    kvk_deep_opts pre;
    pre.pre_z = KVK_COHERENT_PRE_Z;
    for (Form f : {Form{"noise scale", kvk_deep_opts{}}, Form{"own scale", own},
                   Form{"pre-detection", pre}}) {
        std::vector<std::vector<kvk_hit>> got;
        std::vector<double> thresholds;
        for (int threads : {1, 2, 3, 0}) {
            f.opts.threads = threads;
            std::vector<kvk_hit> hits(KVK_COHERENT_CANDS);
            double threshold = 0;
            const int n = kvk_deep_search_opts(&r.spec, k.data(), int(k.size()), int(hits.size()),
                                               hits.data(), &threshold, -1e9, 1e9, kvtest::kOpTol,
                                               kEdge, kFa, &f.opts);
            ASSERT_GE(n, 0) << f.name;
            hits.resize(n);
            got.push_back(hits);
            thresholds.push_back(threshold);
        }
        ASSERT_GE(got[0].size(), 2u) << f.name;
        for (size_t t = 1; t < got.size(); ++t) {
            EXPECT_EQ(thresholds[t], thresholds[0]) << f.name;
            ASSERT_EQ(got[t].size(), got[0].size()) << f.name << " " << t;
            for (size_t i = 0; i < got[0].size(); ++i) {
                EXPECT_EQ(got[t][i].known, got[0][i].known) << f.name << " " << i;
                EXPECT_EQ(got[t][i].pos, got[0][i].pos) << f.name << " " << i;
                EXPECT_EQ(got[t][i].bin, got[0][i].bin) << f.name << " " << i;
                EXPECT_EQ(got[t][i].z, got[0][i].z) << f.name << " " << i;
            }
        }
    }
}

TEST(DeepSearch, FramesMayStickOutOfTheRecordingByTheAllowedFraction)
{
    // Starts 4 s (31 chips) before the recording: inside the 47 chips of 0.2,
    // beyond none at all.
    const std::vector<kvk_known> k = knowns({"OK1TEH"});
    const OperaRec r({opera_signal("OK1TEH", -20.0, 1500.0, -4.0)}, 45.0, 6);
    ASSERT_TRUE(r.ok);
    const Search in = search(r, k);
    ASSERT_EQ(in.n, 1);
    EXPECT_NEAR(in.hits[0].t, -4.0, 0.02);
    EXPECT_LT(in.hits[0].pos, 0);
    EXPECT_EQ(search(r, k, -1e9, 1e9, kvtest::kOpTol, -1.0).n, 0);
    EXPECT_EQ(search(r, k, -1e9, 1e9, kvtest::kOpTol, 0.1).n, 0);  // 23 chips only

    kv_hyp ref;
    ASSERT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &in.hits[0], &ref, 0.0, kEdge), 0);
    EXPECT_LT(ref.chips, 239);
    EXPECT_GE(ref.chips, 192);
    // Unmeasured chips give soft value 0.
    EXPECT_EQ(ref.soft[0], 0.0f);
    // Refinement asks for ceil(239 x (1 - edge)) chips: 0.1 wants 216 and fails.
    EXPECT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &in.hits[0], &ref, 0.0, 0.1), -1);
    // ceil((1 - 0.2) x 239) = 192: a frame 47 chips before the recording
    // has just enough chips inside (offsets of up to one step later do not
    // reach the next chip), 48 chips before has 191 at most.
    for (const int before : {47, 48}) {
        kvk_hit at = in.hits[0];
        at.pos = -int64_t(before) * r.spec.ppc;
        const int rc = kvk_deep_refine(&r.bb, &r.spec, &k[0], &at, &ref, 0.0, kEdge);
        EXPECT_EQ(rc, before == 47 ? 0 : -1) << before;
        if (rc == 0) {
            EXPECT_EQ(ref.chips, 192);
        }
    }
    // A fraction that is not a number allows nothing outside, in both steps.
    EXPECT_EQ(search(r, k, -1e9, 1e9, kvtest::kOpTol, std::nan("")).n, 0);
    EXPECT_EQ(kvk_deep_refine(&r.bb, &r.spec, &k[0], &in.hits[0], &ref, 0.0, std::nan("")), -1);
}

TEST(DeepSearch, NothingToSearch)
{
    const std::vector<kvk_known> k = knowns({"DL1ABC"});
    const OperaRec r({opera_signal("DL1ABC", -20.0, 1500.0, 3.0)}, 45.0, 7);
    ASSERT_TRUE(r.ok);
    kvk_hit h[4];
    double thr = -1;
    EXPECT_EQ(kvk_deep_search(&r.spec, k.data(), 0, 4, h, &thr, -1e9, 1e9, 200, kEdge, kFa), 0);
    // Starts only after the last one that fits.
    EXPECT_EQ(search(r, k, 30.0, 40.0).n, 0);
    // A window narrower than a bin searches the centre column only.
    const Search c = search(r, k, -1e9, 1e9, 0.5);
    ASSERT_EQ(c.n, 1);
    EXPECT_EQ(c.hits[0].bin, r.spec.half);
    // Fewer trials, lower threshold.
    EXPECT_LT(c.threshold, search(r, k).threshold);
    // The threshold grows with the number of callsigns.
    EXPECT_GT(search(r, knowns({"DL1ABC", "PA3FWM", "G4ZZZ"})).threshold, search(r, k).threshold);
}

// A hand-made map (chip 1 s, 1 sample per chip, bins of 1 Hz) holding the
// exact chip pattern of a frame in chosen columns, starting at position 1 or
// at the given start of each column (chips outside the map are left out),
// with flat power elsewhere: equal statistics in several cells. The map has
// npos positions, or one more than the last frame needs.
struct PatternMap {
    std::vector<float> power;
    kv_spec spec{};

    PatternMap(const kvk_known& k, int nbins, const std::vector<int>& cols,
               const std::vector<int>& starts = {}, int npos = 0)
    {
        int last = 1;
        for (int s : starts)
            last = std::max(last, s);
        if (npos <= 0)
            npos = last + KVK_CHIPS + 1;
        power.assign(size_t(npos) * nbins, 0.5f);
        for (size_t i = 0; i < cols.size(); ++i) {
            const int s = i < starts.size() ? starts[i] : 1;
            for (int x = 0; x < KVK_CHIPS; ++x)
                if (s + x >= 0 && s + x < npos)
                    power[size_t(s + x) * nbins + cols[i]] = k.chips[x];
        }
        spec.chip = 1.0;
        spec.rate = 1.0;
        spec.spc = spec.ppc = spec.step = 1;
        spec.nfft = 1;
        spec.df = 1.0;
        spec.nbins = nbins;
        spec.half = nbins / 2;
        spec.npos = npos;
        spec.power = power.data();
        spec.pairs = 119;
        spec.frame_chips = KVK_CHIPS;
    }
};

TEST(DeepSelection, EqualNeighboursAndTheHalfFrameAndThreeOverChipRules)
{
    const std::vector<kvk_known> k = knowns({"G4ZZZ"});
    struct Case {
        std::vector<int> cols, starts;
        std::vector<int64_t> bins, pos;  // selected hits, in order
    };
    // Neighbouring equal columns are both peaks; the first in sorted order
    // (lower column) is kept. Columns exactly 3 / chip = 3 bins apart are one
    // place; 4 bins apart, two. Starts 119 positions (s) apart are within
    // half a frame (119.5 s), 120 apart are not.
    for (const Case& c :
         {Case{{2, 3}, {}, {2}, {1}}, Case{{1, 4}, {}, {1}, {1}}, Case{{1, 5}, {}, {1, 5}, {1, 1}},
          Case{{2, 4}, {1, 120}, {2}, {1}}, Case{{2, 4}, {1, 121}, {2, 4}, {1, 121}}}) {
        const PatternMap m(k[0], 7, c.cols, c.starts);
        kvk_hit h[8];
        double thr = 0;
        const int n =
            kvk_deep_search(&m.spec, k.data(), 1, 8, h, &thr, -1e9, 1e9, 100.0, -1.0, kFa);
        ASSERT_EQ(n, int(c.bins.size())) << c.cols[0] << " " << c.cols[1];
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(h[i].bin, c.bins[i]);
            EXPECT_EQ(h[i].pos, c.pos[i]);
            EXPECT_NEAR(h[i].z, std::sqrt(119.0), 1e-4);  // the template itself
            EXPECT_GT(h[i].z, thr);
        }
    }
}

TEST(DeepSearch, PairsWithARowOutsideTheMapCountZero)
{
    // The pair whose first chip is the map's first row, or whose second chip
    // is its last row, counts; one row further out it does not.
    const std::vector<kvk_known> k = knowns({"JA1XYZ"});
    struct Case {
        int start, npos;
        double z;
    };
    for (const Case& c : {Case{-1, 0, std::sqrt(119.0)}, Case{-2, 0, std::sqrt(118.0)},
                          Case{2, 241, std::sqrt(119.0)}, Case{3, 241, std::sqrt(118.0)}}) {
        const PatternMap m(k[0], 7, {3}, {c.start}, c.npos);
        kvk_hit h[8];
        double thr = 0;
        const int n = kvk_deep_search(&m.spec, k.data(), 1, 8, h, &thr, -1e9, 1e9, 100.0, 0.2, kFa);
        ASSERT_GE(n, 1) << c.start;
        EXPECT_EQ(h[0].pos, c.start);
        EXPECT_EQ(h[0].bin, 3);
        EXPECT_NEAR(h[0].z, c.z, 1e-4) << c.start;
        EXPECT_NEAR(h[0].z, direct_z(m.spec, k[0], h[0].pos, h[0].bin), 1e-4) << c.start;
    }
}

TEST(DeepSearch, StartRangeColumnsAndTrialCount)
{
    // On the map (241 positions, 1 position per chip and per second, 7 bins of
    // 1 Hz, centre column 3) the frame sits at position 1 in the centre column.
    // Starts D = max(ceil(lo), -g) .. E = min(floor(hi), 241 + g - 239) with
    // g = floor(239 x fraction) (0 when negative or not a number, 119 above
    // 0.5); h = min(3, floor(tol)) and J = 2h + 1; trials (3 I + 1)(3 J + 1).
    const std::vector<kvk_known> k = knowns({"OK1TEH"});
    const PatternMap m(k[0], 7, {3});
    struct Case {
        double lo, hi, tol, edge;
        double trials;  // 0: nothing searched
        bool found;     // the hit at position 1
    };
    for (const Case& c : {
             Case{-1e9, 1e9, 100.0, -1.0, 10.0 * 22, true},  // D 0, E 2, J 7
             Case{-1e9, 1e9, 100.0, std::nan(""), 10.0 * 22, true},
             Case{-1e9, 1e9, 1.5, 0.2, 292.0 * 10, true},    // D -47, E 49, J 3
             Case{-1e9, 1e9, 2.0, 0.7, 724.0 * 16, true},    // D -119, E 121, J 5
             Case{-3.5, 60.2, 1.0, 0.2, 160.0 * 10, true},   // D -3, E 49
             Case{-0.5, 1.5, 0.0, 0.2, 7.0 * 4, true},       // D 0, E 1, J 1
             Case{1.2, 1e9, 100.0, -1.0, 4.0 * 22, false},   // D 2
             Case{-1e9, 0.9, 100.0, -1.0, 4.0 * 22, false},  // E 0
             Case{50.0, 60.0, 100.0, 0.2, 0.0, false},       // D 50 > E 49
         }) {
        kvk_hit h[8];
        double thr = -1;
        const int n =
            kvk_deep_search(&m.spec, k.data(), 1, 8, h, &thr, c.lo, c.hi, c.tol, c.edge, kFa);
        const std::string what = std::to_string(c.lo) + " " + std::to_string(c.hi) + " " +
                                 std::to_string(c.tol) + " " + std::to_string(c.edge);
        EXPECT_DOUBLE_EQ(thr, c.trials > 0 ? kvk_deep_threshold(c.trials, kFa) : 0.0) << what;
        ASSERT_GE(n, 0) << what;
        bool found = false;
        for (int i = 0; i < n; ++i)
            found = found || (h[i].pos == 1 && h[i].bin == 3);
        EXPECT_EQ(found, c.found) << what;
        if (c.found) {
            EXPECT_EQ(h[0].pos, 1) << what;
        }
    }
}

}  // namespace

// ---- the statistic at the map's noise scale, its guard, the coherent mode ----

namespace {

using kvtest::kOpCentre;
using kvtest::kOpTol;

kvk_deep_opts noise_scale(double guard = KVK_DEEP_GUARD, double pre_z = 0.0)
{
    kvk_deep_opts o;
    o.form = KVK_DEEP_NOISE_SCALE;
    o.guard = guard;
    o.pre_z = pre_z;
    return o;
}

Search search_noise(const OperaRec& r, const std::vector<kvk_known>& k, const kvk_deep_opts& o,
                    double fa = kFa, int max = 64)
{
    Search s;
    s.hits.resize(max);
    s.n = kvk_deep_search_opts(&r.spec, k.data(), int(k.size()), max, s.hits.data(), &s.threshold,
                               -1e9, 1e9, kOpTol, kEdge, fa, &o);
    s.hits.resize(s.n > 0 ? s.n : 0);
    return s;
}

// The noise-scale statistic of a cell and its guard inputs, from the map.
struct Cell {
    double z, td, dd;
    int n;
};
Cell direct_noise(const kv_spec& sp, const kvk_known& k, int64_t pos, int64_t bin)
{
    Cell c{0, 0, 0, 0};
    std::vector<float> scratch(size_t(3 * sp.nbins));
    for (int i = 0; i < KVK_PAIRS; ++i) {
        const int64_t r1 = pos + (2 * i + 1) * sp.ppc, r2 = pos + (2 * i + 2) * sp.ppc;
        if (r1 < 0 || r2 >= sp.npos)
            continue;
        const double d = (double(sp.power[r2 * sp.nbins + bin]) - sp.power[r1 * sp.nbins + bin]) *
                         kvk_row_weight(&sp, r1, scratch.data());
        c.td += k.tmpl[i] * d;
        c.dd += d * d;
        ++c.n;
    }
    c.z = c.n ? c.td / std::sqrt(2.0 * c.n) : 0;
    return c;
}

}  // namespace

TEST(DeepNoiseScale, LaplaceSumTailIsExact)
{
    // One Laplace variable: e^-s / 2; two: (2 + s) e^-s / 4; symmetric about 0.
    for (const double s : {0.0, 0.3, 1.0, 4.0, 17.0}) {
        EXPECT_NEAR(kvk_laplace_sum_tail(1, s), 0.5 * std::exp(-s), 1e-15) << s;
        EXPECT_NEAR(kvk_laplace_sum_tail(2, s) / ((2 + s) * std::exp(-s) / 4), 1.0, 1e-12) << s;
        EXPECT_NEAR(kvk_laplace_sum_tail(5, -s), 1.0 - kvk_laplace_sum_tail(5, s), 1e-12) << s;
    }
    // A sum of 119 (variance 238) is nearly Gaussian in its body, heavier in its tail.
    const double sd = std::sqrt(238.0);
    EXPECT_NEAR(kvk_laplace_sum_tail(119, sd), 0.5 * std::erfc(1 / std::sqrt(2.0)), 2e-3);
    for (const double z : {5.0, 6.0, 7.0})
        EXPECT_GT(kvk_laplace_sum_tail(119, z * sd), 0.5 * std::erfc(z / std::sqrt(2.0))) << z;
    // Numerical integration of the density of a sum of 3: the tail beyond 6.
    // Density of 3: e^-|s| (3 + 3|s| + s^2) / 16.
    double integral = 0;
    for (double x = 6; x < 80; x += 1e-4)
        integral +=
            1e-4 * std::exp(-(x + 5e-5)) * (3 + 3 * (x + 5e-5) + (x + 5e-5) * (x + 5e-5)) / 16;
    EXPECT_NEAR(kvk_laplace_sum_tail(3, 6.0) / integral, 1.0, 1e-6);
}

TEST(DeepNoiseScale, ThresholdCountsTheNoiseMaximaOfItsTail)
{
    struct Case {
        double trials, fa;
        int n;
    };
    for (const Case c :
         {Case{1.5e6, 1e-4, 119}, Case{1e5, 1.0, 119}, Case{2e4, 0.0, 96}, Case{1e7, 1e-2, 60}}) {
        const double z = kvk_deep_threshold_noise(c.trials, c.fa, c.n);
        const double fa = c.fa > 0 ? c.fa : 1e-6;
        const double expected =
            c.trials * KVK_DEEP_PEAKS * z * z * kvk_laplace_sum_tail(c.n, z * std::sqrt(2.0 * c.n));
        EXPECT_NEAR(expected / fa, 1.0, 1e-6) << c.trials << " " << c.n;
        // Above the Gaussian threshold of the same trials (heavier tail, more maxima).
        EXPECT_GT(z, kvk_deep_threshold(c.trials, c.fa));
    }
    // Fewer pairs inside the recording, a heavier tail, a higher threshold.
    EXPECT_GT(kvk_deep_threshold_noise(1e6, 1e-4, 96), kvk_deep_threshold_noise(1e6, 1e-4, 119));
}

TEST(DeepNoiseScale, GuardOnTheResidualScatter)
{
    // n = 119 pairs; sum T d = 119 g; residual r = (sum d^2 - (sum T d)^2 / n) / (n - 1).
    auto dd = [](double g, double r) { return 118 * r + 119 * g * g; };
    struct Case {
        double g, r, limit;
        bool pass;
    };
    for (const Case c : {Case{0.0, 2.0, 1.6, true},        // noise
                         Case{1.0, 4.0, 1.6, true},        // a keyed carrier of chip energy 1
                         Case{3.0, 2 + 6 + 9, 1.6, true},  // the same, Rayleigh-faded
                         Case{0.9, 9.0, 1.6, false},       // energy the template does not explain
                         Case{0.9, 2 + 1.8 + 0.81 + 0.01, 1.0, false},
                         Case{-2.0, 3.1, 1.6, true},     // g < 0 counts as 0: limit 3.2
                         Case{0.9, 40.0, 0.0, true}}) {  // guard off
        EXPECT_EQ(kvk_deep_consistent(119 * c.g, dd(c.g, c.r), 119, c.limit), c.pass)
            << c.g << " " << c.r << " " << c.limit;
    }
    EXPECT_TRUE(kvk_deep_consistent(5.0, 1e9, 1, 1.6));  // nothing to judge with one pair
}

TEST(DeepNoiseScale, RowWeightsLeaveNoiseAloneAndDiscountWidebandBursts)
{
    // Clean noise with a beacon: (almost) every row keeps weight 1. Static
    // crashes: the rows of a crash are discounted by its power.
    const OperaRec clean({opera_signal("G4ZZZ", -20.0, 1500.0, 3.0)}, 45.0, 31);
    ASSERT_TRUE(clean.ok);
    std::vector<float> scratch(size_t(3 * clean.spec.nbins));
    int below = 0, rows = 0;
    double mean = 0;
    for (int64_t r = 0; r + clean.spec.ppc < clean.spec.npos; r += 7, ++rows) {
        const float w = kvk_row_weight(&clean.spec, r, scratch.data());
        below += w < 0.9f;
        mean += w;
    }
    EXPECT_LT(below, rows / 200 + 1);
    EXPECT_GT(mean / rows, 0.998);
    kvsim::Config cfg = simrec::config(12000, 45.0, false, 32);
    cfg.crash_rate = 1.0;
    kvsim::Recording rec;
    std::string err;
    ASSERT_TRUE(kvsim::render(cfg, {}, rec, &err)) << err;
    kv_baseband bb{};
    kv_spec sp{};
    ASSERT_EQ(kv_baseband_real(rec.x.data(), int64_t(rec.x.size()), rec.rate, kvtest::kOpRate, &bb,
                               1500.0),
              0);
    ASSERT_EQ(kv_spectrogram(&bb, &sp, kvtest::kOpChip, kvtest::kOpTol, 0.0), 0);
    int hit = 0, n = 0;
    float lowest = 1.0f;
    for (int64_t r = 0; r + sp.ppc < sp.npos; r += 7, ++n) {
        const float w = kvk_row_weight(&sp, r, scratch.data());
        hit += w < 0.9f;
        lowest = std::min(lowest, w);
    }
    // About one crash a second touching two chips of lag: a fifth of the rows or so.
    EXPECT_GT(hit, n / 20);
    EXPECT_LT(hit, n / 2);
    EXPECT_LT(lowest, 0.1f);
    EXPECT_EQ(kvk_row_weight(&sp, sp.npos - 1, scratch.data()), 1.0f);  // no partner row
    kv_spectrogram_free(&sp);
    kv_baseband_free(&bb);
}

TEST(DeepNoiseScale, FindsWeakFramesTheOwnScaleMisses)
{
    // -27.5 dB: below what the own-scale form detects, above the noise-scale one.
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    int own = 0, noise = 0;
    for (uint64_t seed = 21; seed < 27; ++seed) {
        const double f = 1400.0 + 20.0 * double(seed - 20), t = 0.5 * double(seed - 20);
        const OperaRec r({opera_signal("G4ZZZ", -27.5, f, t)}, 45.0, seed);
        ASSERT_TRUE(r.ok);
        own += search(r, k).n > 0;
        const Search s = search_noise(r, k, noise_scale());
        if (s.n == 0)
            continue;
        ++noise;
        EXPECT_EQ(s.n, 1) << seed;
        const kvk_hit& h = s.hits[0];
        EXPECT_STREQ(k[h.known].bare, "G4ZZZ");
        EXPECT_NEAR(h.t, t, 0.02);
        EXPECT_NEAR(h.f + kOpCentre, f, 1.5);
        const Cell c = direct_noise(r.spec, k[h.known], h.pos, h.bin);
        EXPECT_NEAR(h.z, c.z, 1e-3);
        EXPECT_GE(h.z, s.threshold);
        EXPECT_TRUE(kvk_deep_consistent(c.td, c.dd, c.n, KVK_DEEP_GUARD));
        // Refined with the same statistic: better placed, consistent, soft
        // values in noise units as before.
        kv_hyp ref;
        bool consistent = false;
        const kvk_deep_opts o = noise_scale();
        ASSERT_EQ(kvk_deep_refine_opts(&r.bb, &r.spec, &k[h.known], &h, &ref, 0.1, kEdge, &o,
                                       &consistent),
                  0);
        EXPECT_TRUE(consistent);
        EXPECT_GE(ref.score, h.z - 0.5);
        // Near the threshold the refinement is as good as the noise lets it be.
        EXPECT_NEAR(ref.start / r.bb.rate, t, 0.03);
        EXPECT_NEAR(ref.freq + r.bb.center, f, 1.0);
        double td = 0;
        std::vector<float> scratch(size_t(3 * r.spec.nbins));
        for (int i = 0; i < KVK_PAIRS; ++i)
            td += k[h.known].tmpl[i] * double(ref.soft[i]) *
                  kvk_row_weight(&r.spec, h.pos + (2 * i + 1) * r.spec.ppc, scratch.data());
        EXPECT_NEAR(ref.score, td / std::sqrt(2.0 * 119), 1e-3);
    }
    EXPECT_LE(own, 2);
    EXPECT_GE(noise, 5);
    // The threshold is the noise-scale one of the search's trial count.
    const OperaRec r({}, 45.0, 30);
    const Search s = search_noise(r, k, noise_scale());
    const int64_t g = 47 * r.spec.ppc;
    const double I = double((r.spec.npos + g - 238 * r.spec.ppc - 1) - (-g) + 1);
    const int J = 2 * int(std::floor(kOpTol / r.spec.df)) + 1;
    const double trials = (3 * I / r.spec.ppc + 1) * (3 * J * r.spec.df * r.spec.chip + 1) * 4;
    EXPECT_NEAR(s.threshold, kvk_deep_threshold_noise(trials, kFa, 119), 1e-9);
}

TEST(DeepNoiseScale, GuardRejectsStrongSignalsThatAreNotTheTemplate)
{
    // Against the known noise scale, energy changes of other signals correlate
    // with a wrong template. Without the guard they make hits; with it none.
    // (The sidelobes of a strong frame of an unlisted callsign can pass it:
    // the pass's copy test meets those, see test_kvcpass.)
    const std::vector<kvk_known> k =
        knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH", "VK2XYZ", "K1JT", "ON4KST", "JA1XYZ"});
    kvl_step cw{};
    cw.kind = KVL_STEP_CW;
    cw.wpm = 20;
    std::strcpy(cw.text, "DE F5ABC F5ABC F5ABC");
    kvl_step kvs{};
    ASSERT_TRUE(kvsim::kavro_step("DL1ABC", "", kvs));
    kvsim::Signal carrier_on = simrec::carrier(10.0, 1520.0, 20.0);
    carrier_on.start_s = 18.0;
    struct Case {
        const char* what;
        std::vector<kvsim::Signal> sig;
        double crashes;
    };
    const std::vector<Case> cases = {
        {"KVS frame", {simrec::signal(kvs, -14.0, 1550.0, 3.0)}, 0},
        {"keyed CW",
         {simrec::signal(cw, 10.0, 1450.0, 5.0), simrec::signal(cw, 10.0, 1450.0, 14.0)},
         0},
        {"carrier switched on and off", {carrier_on}, 0},
        {"static crashes", {}, 2.0},
    };
    int unguarded = 0, guarded = 0;
    for (const Case& c : cases) {
        kvsim::Config cfg = simrec::config(12000, 45.0, false, 41);
        cfg.crash_rate = c.crashes;
        kvsim::Recording rec;
        std::string err;
        ASSERT_TRUE(kvsim::render(cfg, c.sig, rec, &err)) << err;
        kv_baseband bb{};
        kv_spec sp{};
        ASSERT_EQ(kv_baseband_real(rec.x.data(), int64_t(rec.x.size()), rec.rate, kvtest::kOpRate,
                                   &bb, kOpCentre),
                  0);
        ASSERT_EQ(kv_spectrogram(&bb, &sp, kvtest::kOpChip, kOpTol, 0.0), 0);
        std::vector<kvk_hit> h(64);
        double thr = 0;
        kvk_deep_opts off = noise_scale(0.0), on = noise_scale();
        const int n_off = kvk_deep_search_opts(&sp, k.data(), int(k.size()), 64, h.data(), &thr,
                                               -1e9, 1e9, kOpTol, kEdge, kFa, &off);
        const int n_on = kvk_deep_search_opts(&sp, k.data(), int(k.size()), 64, h.data(), &thr,
                                              -1e9, 1e9, kOpTol, kEdge, kFa, &on);
        unguarded += n_off;
        // (A switching carrier can leave one cell; the pass's neighbour test meets it.)
        EXPECT_LE(n_on, 1) << c.what << " (" << n_off << " without the guard)";
        guarded += n_on;
        RecordProperty(c.what, n_off);
        kv_spectrogram_free(&sp);
        kv_baseband_free(&bb);
    }
    EXPECT_GT(unguarded, 10 * std::max(guarded, 1));  // the guard is what keeps them out
}

TEST(CoherentMode, ThresholdAndGrid)
{
    for (const double trials : {1.0, 3e4, 2.6e7}) {
        const double c = kvk_coherent_threshold(trials, kFa);
        EXPECT_NEAR(trials * (1 + c) * std::exp(-c) / kFa, 1.0, 1e-6) << trials;
    }
    EXPECT_DOUBLE_EQ(kvk_coherent_threshold(10, 0), kvk_coherent_threshold(10, 1e-6));
    // Op05 map (bins of 1.953 Hz): +-1 bin in FFT steps of 1 / (1024 chips) =
    // 0.0076 Hz, 256 each way; drifts in steps of 1 / T^2 (T = 30.6 s) to
    // +-0.025 Hz/s, 24 each way; within a smaller drift range only that.
    const OperaRec r({}, 45.0, 50);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(kvk_coherent_cells(&r.spec, 0.128), 513 * 49);
    EXPECT_DOUBLE_EQ(kvk_coherent_drift(&r.spec, 0.128), KVK_COHERENT_DRIFT);
    EXPECT_DOUBLE_EQ(kvk_coherent_drift(&r.spec, 0.01), 0.01);
    EXPECT_EQ(kvk_coherent_cells(&r.spec, 0.0), 513);
}

TEST(CoherentMode, FindsAPhaseStableFrameBelowTheNoncoherentLimit)
{
    // -31 dB with a drift of 0.012 Hz/s: no hit of the matched filter, but a
    // candidate of the low pre-detection level whose coherent sum clears the
    // coherent threshold, at the frame's frequency to a few hundredths of a Hz.
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    const double drift = 0.012, f0 = 1463.3, t0 = 3.1;
    const double mid = f0 + drift * 0.5 * 239 * kvtest::kOpChip;
    int found = 0;
    for (uint64_t seed = 61; seed < 64; ++seed) {
        const OperaRec r({opera_signal("PA3FWM", -31.0, f0, t0, drift)}, 45.0, seed);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(search_noise(r, k, noise_scale()).n, 0) << seed;
        const Search pre = search_noise(r, k, noise_scale(KVK_DEEP_GUARD, KVK_COHERENT_PRE_Z), kFa,
                                        KVK_COHERENT_CANDS);
        ASSERT_GT(pre.n, 10);
        const double thr = kvk_coherent_threshold(
            double(KVK_COHERENT_CANDS) * kvk_coherent_cells(&r.spec, 0.128), kFa);
        kvk_coherent_work work;
        kvk_coherent best{};
        best.z = -1;
        const kvk_hit* at = nullptr;
        for (const kvk_hit& h : pre.hits) {
            kvk_coherent c;
            ASSERT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[h.known], &h, 0.128, kEdge, &c, &work),
                      0);
            EXPECT_EQ(c.cells, 513 * 49);
            if (c.z > best.z) {
                best = c;
                at = &h;
            }
        }
        ASSERT_NE(at, nullptr);
        if (best.z < thr)
            continue;
        ++found;
        EXPECT_STREQ(k[at->known].bare, "PA3FWM") << seed;
        EXPECT_NEAR(best.start / r.bb.rate, t0, 0.02) << seed;
        EXPECT_NEAR(best.freq + r.bb.center, mid, 0.05) << seed;
        EXPECT_NEAR(best.drift, drift, 0.003) << seed;
        EXPECT_LT(best.off, KVK_COHERENT_OFF) << seed;
        EXPECT_GT(best.quiet, 0.98) << seed;
    }
    EXPECT_GE(found, 2);
}

TEST(CoherentMode, TheSpanFollowsACarrierDriftingBeyondTheOldGrid)
{
    // The drift grid to +-KVK_COHERENT_SPAN (Op05: 47 steps of 1 / T^2 each
    // way, every one counted in the budget): a -31 dB frame drifting 0.045
    // Hz/s either way turns its ends by 33 rad, which the grid to
    // KVK_COHERENT_DRIFT cannot undo, so its sum stays well below the
    // threshold there; over the span it clears its own, at its drift.
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    const OperaRec grid({}, 45.0, 50);
    ASSERT_TRUE(grid.ok);
    const double span = kvk_coherent_span(0.128);
    EXPECT_DOUBLE_EQ(span, KVK_COHERENT_SPAN);
    EXPECT_DOUBLE_EQ(kvk_coherent_span(0.01), 0.01);
    EXPECT_DOUBLE_EQ(kvk_coherent_span(-1.0), 0.0);
    EXPECT_EQ(kvk_coherent_cells_span(&grid.spec, span), 513 * 95);
    EXPECT_EQ(kvk_coherent_cells_span(&grid.spec, 0.025), kvk_coherent_cells(&grid.spec, 0.128));
    EXPECT_EQ(kvk_coherent_cells_span(nullptr, span), 0);
    const double thr_old = kvk_coherent_threshold(
        double(KVK_COHERENT_CANDS) * kvk_coherent_cells(&grid.spec, 0.128), kFa);
    const double thr_span = kvk_coherent_threshold(
        double(KVK_COHERENT_CANDS) * kvk_coherent_cells_span(&grid.spec, span), kFa);
    EXPECT_LT(thr_span - thr_old, 1.0);  // twice the cells: ln 2 more
    struct Case {
        double drift;
        uint64_t seed;
    };
    const double f0 = 1463.3, t0 = 3.1;
    int found = 0;
    for (const Case& c : {Case{0.045, 81}, Case{-0.045, 82}, Case{0.045, 83}}) {
        const double mid = f0 + c.drift * 0.5 * 239 * kvtest::kOpChip;
        const OperaRec r({opera_signal("PA3FWM", -31.0, f0, t0, c.drift)}, 45.0, c.seed);
        ASSERT_TRUE(r.ok);
        const Search pre = search_noise(r, k, noise_scale(KVK_DEEP_GUARD, KVK_COHERENT_PRE_Z), kFa,
                                        KVK_COHERENT_CANDS);
        kvk_coherent_work work;
        kvk_coherent best{}, best_old{};
        best.z = best_old.z = -1;
        for (const kvk_hit& h : pre.hits) {
            if (std::strcmp(k[h.known].bare, "PA3FWM") != 0 ||
                std::fabs(h.t - t0) > 2 * kvtest::kOpChip)
                continue;
            kvk_coherent old, now;
            ASSERT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[h.known], &h, 0.128, kEdge, &old, &work),
                      0);
            ASSERT_EQ(
                kvk_coherent_test_span(&r.bb, &r.spec, &k[h.known], &h, span, kEdge, &now, &work),
                0);
            EXPECT_EQ(now.cells, 513 * 95);
            if (old.z > best_old.z)
                best_old = old;
            if (now.z > best.z)
                best = now;
        }
        ASSERT_GT(best.z, 0) << c.seed;  // the frame's place among the candidates
        EXPECT_LT(best_old.z, 0.7 * thr_old) << c.seed;
        if (best.z < thr_span)
            continue;
        ++found;
        EXPECT_NEAR(best.start / r.bb.rate, t0, 0.02) << c.seed;
        EXPECT_NEAR(best.freq + r.bb.center, mid, 0.05) << c.seed;
        EXPECT_NEAR(best.drift, c.drift, 0.003) << c.seed;
    }
    EXPECT_GE(found, 2);
}

TEST(CoherentMode, NoiseStaysBelowTheThresholdAndASteadyCarrierFillsTheOffChips)
{
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    for (uint64_t seed = 70; seed < 72; ++seed) {
        const OperaRec r({}, 45.0, seed);
        ASSERT_TRUE(r.ok);
        const Search pre = search_noise(r, k, noise_scale(KVK_DEEP_GUARD, KVK_COHERENT_PRE_Z), kFa,
                                        KVK_COHERENT_CANDS);
        const double thr = kvk_coherent_threshold(
            double(KVK_COHERENT_CANDS) * kvk_coherent_cells(&r.spec, 0.128), kFa);
        double top = 0;
        kvk_coherent_work work;
        for (const kvk_hit& h : pre.hits) {
            kvk_coherent c;
            ASSERT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[h.known], &h, 0.128, kEdge, &c, &work),
                      0);
            top = std::max(top, c.z);
        }
        EXPECT_LT(top, thr) << seed;
        EXPECT_GT(top, 5.0) << seed;  // the maximum of many exponentials
    }
    // A weak steady carrier (-30 dB) under a cell: both chip sets hold it.
    const OperaRec r({simrec::carrier(-30.0, 1520.0, 45.0)}, 45.0, 74);
    kvk_hit h{0, 200, 0, 0.8, 20.0, 0.0};
    h.bin = r.spec.half + std::lround(20.0 / r.spec.df);
    h.f = (h.bin - r.spec.half) * r.spec.df;
    kvk_coherent c;
    ASSERT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[1], &h, 0.128, kEdge, &c), 0);
    EXPECT_GT(c.z, 30.0);
    EXPECT_GT(c.off, 0.5 * c.z);
    // Spread mode has no phase to follow; too little of the frame inside fails.
    kv_spec spread = r.spec;
    spread.spread = 2;
    EXPECT_EQ(kvk_coherent_test(&r.bb, &spread, &k[1], &h, 0.128, kEdge, &c), -1);
    h.pos = -100 * r.spec.ppc;
    EXPECT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[1], &h, 0.128, kEdge, &c), -1);
}

namespace {

// The hypothesis of a frame of known k measured at a given start and frequency.
kv_hyp measured_at(const OperaRec& r, const kvk_known& k, double start_s, double freq)
{
    kv_hyp h{};
    h.score = -1e30;
    const kv_spec sp = r.spec;
    kvk_try_deep(&r.bb, &sp, &k, std::llround(start_s * r.bb.rate), 119, &h, freq - r.bb.center,
                 0.0);
    return h;
}

}  // namespace

TEST(RivalFrames, KnownFromChipsIsTheRecordOfThoseChips)
{
    kvk_known a, b;
    ASSERT_EQ(kvc_known_init("PA3FWM", &a), 0);
    ASSERT_EQ(kvk_known_from_chips("PA3FWM", a.chips, &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(kvk_known_from_chips(nullptr, a.chips, &b), -1);
    EXPECT_EQ(kvk_known_from_chips("X", nullptr, &b), -1);
}

// A listed frame under a wrong template, or a KVS frame under the OPERA
// template of its callsign: the rival that explains the energy better is
// found at its offset, with a higher score than the hit's own; at the right
// template and place every rival scores less.
TEST(RivalFrames, TheFrameThatExplainsAHitBetterIsFound)
{
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ"});
    kvl_step kvs_step{};
    ASSERT_TRUE(kvsim::kavro_step("G4ZZZ", "", kvs_step));
    uint8_t kvs_chips[KVK_CHIPS];
    ASSERT_EQ(kv_encode(KV_KVS, "G4ZZZ", "", kvs_chips), 0);
    kvk_known kvs;
    ASSERT_EQ(kvk_known_from_chips("G4ZZZ", kvs_chips, &kvs), 0);
    const std::vector<const kvk_known*> rivals = {&k[0], &k[1], &k[2], &kvs};
    struct Case {
        const char* what;
        kvsim::Signal sig;
        int hit;     // template of the hit
        double lag;  // chips from the frame's start to the hit's
        int rival;   // -1: the hit's own is best
    };
    const double f = 1480.0, t0 = 6.0;
    const std::vector<Case> cases = {
        {"listed frame, own template", opera_signal("PA3FWM", -24.0, f, t0), 1, 0.0, -1},
        {"listed frame, wrong template", opera_signal("PA3FWM", -24.0, f, t0), 0, 13.0, 1},
        {"listed frame, its template 30 chips off", opera_signal("PA3FWM", -24.0, f, t0), 1, -30.0,
         1},
        {"KVS frame, OPERA template", simrec::signal(kvs_step, -22.0, f, t0), 2, 5.5, 3},
    };
    for (const Case& c : cases) {
        const OperaRec r({c.sig}, 45.0, 71);
        ASSERT_TRUE(r.ok);
        const double hit_t = t0 + c.lag * kvtest::kOpChip;
        const kv_hyp h = measured_at(r, k[c.hit], hit_t, f);
        ASSERT_GT(h.chips, 200) << c.what;
        kvk_rival rv{};
        ASSERT_EQ(kvk_rival_noise(&r.bb, &r.spec, &k[c.hit], &h, rivals.data(), 4, &rv), 0);
        if (c.rival < 0) {
            EXPECT_LT(rv.best, 0.5 * rv.own) << c.what;
            continue;
        }
        EXPECT_EQ(rv.index, c.rival) << c.what;
        EXPECT_GT(rv.best, 2.0 * std::max(rv.own, 1.0)) << c.what;
        EXPECT_NEAR(rv.offset + 0.25 * rv.sub, -c.lag, 0.3) << c.what;
    }
    // Nothing to measure.
    kvk_rival rv{};
    const OperaRec r({}, 45.0, 72);
    kv_hyp far{};
    far.start = -100000000;
    EXPECT_EQ(kvk_rival_noise(&r.bb, &r.spec, &k[0], &far, rivals.data(), 4, &rv), -1);
    EXPECT_EQ(kvk_rival_noise(nullptr, &r.spec, &k[0], &far, rivals.data(), 4, &rv), -1);
}

// The coherent form's rival test on a phase-stable frame: the sent callsign
// at its own place has no better rival; a wrong template a few chips off is
// outscored by the sent one at the true start.
TEST(RivalFrames, CoherentRivalsAtTheHitsPhase)
{
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH"});
    const std::vector<const kvk_known*> rivals = {&k[0], &k[1], &k[2], &k[3]};
    const double f = 1463.3, t0 = 3.1;
    const OperaRec r({opera_signal("PA3FWM", -27.0, f, t0)}, 45.0, 61);
    ASSERT_TRUE(r.ok);
    kvk_coherent_work work;
    for (const int hit_known : {1, 0}) {
        const double lag = hit_known == 1 ? 0.0 : 9.0;  // chips
        kvk_hit h{};
        h.known = hit_known;
        h.pos = std::llround((t0 + lag * kvtest::kOpChip) * r.bb.rate / r.spec.step);
        h.f = f - r.bb.center;
        h.bin = std::llround(h.f / r.spec.df) + r.spec.half;
        h.t = double(h.pos) * r.spec.step / r.bb.rate;
        kvk_coherent coh;
        ASSERT_EQ(kvk_coherent_test(&r.bb, &r.spec, &k[hit_known], &h, 0.0, kEdge, &coh, &work), 0);
        kvk_rival rv{};
        ASSERT_EQ(kvk_rival_coherent(&r.bb, &r.spec, &k[hit_known], &coh, rivals.data(), 4, &rv),
                  0);
        if (hit_known == 1) {
            EXPECT_GT(rv.own, 100.0);
            EXPECT_LT(rv.best, 0.6 * rv.own);
        } else {
            EXPECT_EQ(rv.index, 1);
            EXPECT_GT(rv.best, 2.0 * rv.own);
            EXPECT_NEAR(rv.offset + 0.25 * rv.sub, -lag, 0.3);
        }
    }
}

// Blind rivals: another station's frame under a listed template some chips
// off is decoded at its own start and takes the hit; a listed frame at its
// own place keeps it (its own callsign is not offered, no other valid frame
// comes near), and the margin is that of 2^28 codewords at the 965 starts
// that cover half the hit's pairs, against the list.
TEST(RivalFrames, BlindFramesOfOtherCallsignsAreDecodedAtTheirStart)
{
    const std::vector<kvk_known> k = knowns({"DL1ABC", "PA3FWM", "G4ZZZ"});
    kvc_blind_ctx ctx;
    const std::vector<kvk_known> listed = {k[0], k[2]};  // PA3FWM is not listed
    ctx.known = listed.data();
    ctx.count = 2;
    const kvk_blind_source src = kvc_blind_source(&ctx);
    struct Case {
        const char* what;
        const char* sent;
        double snr;
        int hit;     // template of the hit
        double lag;  // chips from the frame's start to the hit's
        bool taken;  // a blind frame takes the hit
    };
    const double f = 1480.0, t0 = 6.0;
    const std::vector<Case> cases = {
        {"unlisted frame under a listed template 13 chips late", "PA3FWM", -23.0, 0, 13.0, true},
        {"unlisted frame under a listed template 40 chips early", "PA3FWM", -23.0, 2, -40.0, true},
        {"listed frame at its own place", "DL1ABC", -24.0, 0, 0.0, false},
        {"weak listed frame at its own place", "DL1ABC", -28.0, 0, 0.0, false},
    };
    for (const Case& c : cases) {
        const OperaRec r({opera_signal(c.sent, c.snr, f, t0)}, 45.0, 81);
        ASSERT_TRUE(r.ok);
        const kv_hyp h = measured_at(r, k[c.hit], t0 + c.lag * kvtest::kOpChip, f);
        kvk_blind b;
        ASSERT_EQ(kvk_rival_blind(&r.bb, &r.spec, &k[c.hit], &h, 2, &src, &b), 0) << c.what;
        EXPECT_NEAR(b.margin, 2.0 * std::log(268435456.0 * 965 / 2), 1e-9);
        EXPECT_EQ(kvk_blind_better(&b), c.taken)
            << c.what << ": " << b.call << " " << b.best << " against " << b.own;
        if (c.taken) {
            EXPECT_STREQ(b.call, "PA3FWM") << c.what;
            EXPECT_NEAR(b.offset + 0.25 * b.sub, -c.lag, 0.3) << c.what;
        }
    }
    // No source, nothing measured.
    const OperaRec r({}, 45.0, 82);
    kv_hyp far{};
    far.start = -100000000;
    kvk_blind b;
    EXPECT_EQ(kvk_rival_blind(&r.bb, &r.spec, &k[0], &far, 2, &src, &b), -1);
    EXPECT_EQ(kvk_rival_blind(&r.bb, &r.spec, &k[0], &far, 2, nullptr, &b), -1);
    EXPECT_FALSE(kvk_blind_better(&b));
}
