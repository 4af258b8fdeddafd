// The history of repeated PI4 frames (pi4comb.h): how much of the stream it
// keeps as blocks arrive on one clock, and what makes it start afresh.
#include "pi4/pi4comb.h"

#include <gtest/gtest.h>

#include <vector>

#include "pi4/pi4sync.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int64_t kBlock = 60 * PI4_RATE;
constexpr int64_t kEvery = 30 * PI4_RATE;
constexpr double kTone0 = 800.0 + PI4_OFFSET_HZ;

std::vector<double> noise(double seconds, uint64_t seed)
{
    kvsim::Recording rec;
    std::string err;
    EXPECT_TRUE(kvsim::render(simrec::config(PI4_RATE, seconds, false, seed), {}, rec, &err));
    return rec.x;
}

// Feeds x in 60 s blocks every 30 s ending at clock + the block's end.
void feed(pi4_comb_history& h, const std::vector<double>& x, int64_t clock)
{
    const int64_t total = static_cast<int64_t>(x.size());
    for (int64_t end = kBlock; end <= total; end += kEvery) {
        std::vector<pi4_comb_spot> out;
        ASSERT_GE(h.run(x.data() + end - kBlock, kBlock, clock + end, kTone0, 150.0, 0.0, 35.0, {},
                        false, out),
                  0);
        EXPECT_TRUE(out.empty());
    }
}

TEST(Pi4CombHistory, KeepsTheWindowAndAFrameOnly)
{
    pi4_comb_history h;
    h.set_window(120.0);
    const auto x = noise(12 * 60.0, 3);
    feed(h, x, 1'000'000'000);
    // The window, a frame and the 60 s by which the history is trimmed at a time.
    const double kept = 120.0 + 146.0 / 6.0 + 2.0 + 60.0;
    EXPECT_LE(h.rows(), static_cast<int64_t>(kept * 60.0));
    EXPECT_GE(h.rows(), static_cast<int64_t>(120.0 * 60.0));
    EXPECT_GE(h.first_sample(), 1'000'000'000 + static_cast<int64_t>(x.size()) -
                                    static_cast<int64_t>(kept * PI4_RATE) - PI4_RATE);
}

TEST(Pi4CombHistory, StartsAfresh)
{
    const auto x = noise(4 * 60.0, 4);
    const int64_t one_block = (kBlock - PI4_FRAME_SAMPLES) / 200 + 1;  // starts of one block
    struct Case {
        const char* what;
        int64_t next_clock;  // the second block ends this long after the first feed
        double tone0;
    };
    const Case cases[] = {
        {"a gap in the clock", 10 * 60 * PI4_RATE, kTone0},
        {"a clock gone back", -2 * 60 * PI4_RATE, kTone0},
        {"another search band", kEvery, kTone0 + 50.0},
    };
    for (const Case& c : cases) {
        pi4_comb_history h;
        h.set_window(300.0);
        feed(h, x, 10 * 60 * PI4_RATE);
        ASSERT_GT(h.rows(), 3 * 60 * 60) << c.what;
        std::vector<pi4_comb_spot> out;
        const int64_t end = 10 * 60 * PI4_RATE + 4 * 60 * PI4_RATE + c.next_clock;
        ASSERT_GE(h.run(x.data(), kBlock, end, c.tone0, 150.0, 0.0, 35.0, {}, false, out), 0);
        EXPECT_EQ(h.rows(), one_block) << c.what;
        EXPECT_EQ(h.first_sample(), end - kBlock) << c.what;
    }
    // Off frees the history; a block of its own (no clock) holds only itself.
    pi4_comb_history h;
    h.set_window(300.0);
    feed(h, x, 0);
    h.set_window(0.0);
    EXPECT_EQ(h.rows(), 0);
    h.set_window(300.0);
    std::vector<pi4_comb_spot> out;
    ASSERT_GE(h.run(x.data(), kBlock, -1, kTone0, 150.0, 0.0, 35.0, {}, false, out), 0);
    EXPECT_EQ(h.rows(), one_block);
    EXPECT_EQ(h.first_sample(), 0);
}

}  // namespace
