// OPERA deep search on noise only: false alarms against the threshold.
#include <gtest/gtest.h>

#include <vector>

#include "kvcdeep.h"
#include "support/opera_rec.h"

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
    const std::vector<kvc_known> k =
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

}  // namespace
