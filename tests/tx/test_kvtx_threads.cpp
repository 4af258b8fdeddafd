// One thread renders (as the audio callback does) while another polls the
// report, changes the level and finally stops. Meant to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tx_fixture.h"

using namespace txtest;

TEST(KvtxThreads, RenderWhileAnotherThreadPollsStopsAndSetsLevel)
{
    auto tx = make_tx();
    const kvl_tx_settings s = settings(48000, 0.005, 0.5, 1500);
    std::vector<int> chips(239);
    for (int i = 0; i < 239; ++i)
        chips[i] = i % 2;
    const std::vector<kvl_step> v = {carrier(0.2), frame(chips, 0.128), pause(1.0)};
    ASSERT_EQ(kvtx_start(tx.get(), &s, v.data(), (int)v.size()), 0);

    std::atomic<int64_t> rendered{0};
    std::atomic<bool> render_ended{false};
    std::atomic<bool> stop_sent{false};
    std::thread audio([&] {
        float buf[256];
        int got;
        do {
            // A slow poller must not let the sequence end before the stop arrives.
            while (rendered.load(std::memory_order_relaxed) >= 48000 * 20 && !stop_sent.load())
                std::this_thread::yield();
            got = kvtx_render(tx.get(), buf, 256);
            rendered.fetch_add(got, std::memory_order_relaxed);
        } while (got > 0);
        render_ended.store(true);
    });

    kvl_tx_report r{};
    double last_elapsed = 0.0;
    int polls = 0;
    while (rendered.load(std::memory_order_relaxed) < 48000 * 2) {
        kvtx_status(tx.get(), &r);
        ASSERT_GE(r.elapsed, last_elapsed);  // the position only moves forward
        last_elapsed = r.elapsed;
        if (!r.finished) {
            ASSERT_GE(r.step, 0);
            ASSERT_LT(r.step, 3);
        }
        EXPECT_EQ(kvtx_set_level(tx.get(), polls % 2 ? 0.25 : 0.75), 0);
        ++polls;
        std::this_thread::yield();
    }
    kvtx_stop(tx.get());
    stop_sent.store(true);
    audio.join();
    ASSERT_TRUE(render_ended.load());
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.step, -1);
    // Stopped early: well short of the whole sequence.
    EXPECT_LT(rendered.load(), (int64_t)(r.total * 48000));
    EXPECT_DOUBLE_EQ(r.elapsed, rendered.load() / 48000.0);
}
