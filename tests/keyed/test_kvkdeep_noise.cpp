// Deep search on noise only (OPERA templates): false alarms against the threshold.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

namespace {

using kvtest::kEdge;
using kvtest::knowns;
using kvtest::OperaRec;
using kvtest::search;

// Noise only: the largest statistic per recording over many recordings, and
// the hits above the threshold of 1e-4 false alarms per search (none expected)
// and above a loose threshold of 1 false alarm per search (about one each).
TEST(DeepSearchNoise, FalseAlarmsStayWithinTheirBudget)
{
    const std::vector<kvk_known> k =
        knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH", "VK2XYZ", "K1JT", "ON4KST", "JA1XYZ"});
    const int runs = 200;
    int strict = 0, loose = 0;
    for (int i = 0; i < runs; ++i) {
        const OperaRec r({}, 45.0, 1000 + i);
        ASSERT_TRUE(r.ok);
        strict += search(r, k).n;
        loose += search(r, k, -1e9, 1e9, kvtest::kOpTol, kEdge, 64, 1.0).n;
    }
    EXPECT_EQ(strict, 0);
    // The trial count is an estimate of independent cells: within a factor of 5.
    EXPECT_GT(loose, runs / 5);
    EXPECT_LT(loose, runs * 5);
    RecordProperty("loose_hits", loose);
}

// The noise-scale statistic on the same kind of recordings: its threshold
// follows the real (Laplace-sum) tail and the number of noise maxima, so
// the hits per search match the accepted rate itself (measured 1.05 at 1 per
// search with 16 callsigns, bench/deep_noise), and none at 1e-4.
TEST(DeepSearchNoise, NoiseScaleThresholdHoldsTheAcceptedRate)
{
    const std::vector<kvk_known> k =
        knowns({"DL1ABC", "PA3FWM", "G4ZZZ", "OK1TEH", "VK2XYZ", "K1JT", "ON4KST", "JA1XYZ"});
    kvk_deep_opts o;
    o.form = KVK_DEEP_NOISE_SCALE;
    const int runs = 200;
    int strict = 0, loose = 0, tenth = 0;
    std::vector<kvk_hit> h(64);
    for (int i = 0; i < runs; ++i) {
        const OperaRec r({}, 45.0, 2000 + i);
        ASSERT_TRUE(r.ok);
        double thr = 0;
        for (const auto& [fa, count] :
             {std::pair<double, int*>{kvtest::kFa, &strict}, {1.0, &loose}, {0.1, &tenth}})
            *count += kvk_deep_search_opts(&r.spec, k.data(), int(k.size()), 64, h.data(), &thr,
                                           -1e9, 1e9, kvtest::kOpTol, kEdge, fa, &o);
    }
    EXPECT_EQ(strict, 0);
    EXPECT_GT(loose, runs / 2);
    EXPECT_LT(loose, runs * 2);
    EXPECT_LT(tenth, runs / 10 * 2 + 8);
    RecordProperty("loose_hits", loose);
    RecordProperty("tenth_hits", tenth);
}

}  // namespace
