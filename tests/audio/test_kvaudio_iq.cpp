// The I/Q capture: complex samples at the device rate in the order of the
// pair (swapped or not), whoever feeds them (the input callback, a push, or
// another producer through feed_iq), their level, and what a mono capture and
// an I/Q capture refuse of each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/kvaudio_internal.h"
#include "audio_support.h"

namespace {

const bool no_server = [] {
    const std::string name = "kvaudio-iq-none-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    return true;
}();

using kvtest::AudioPtr;

AudioPtr iq_capture(int rate, double seconds, int swap)
{
    AudioPtr a(kva_create());
    if (a && kva_start_input_iq(a.get(), KVL_AUDIO_NONE, rate, seconds, swap) != 0)
        a.reset();
    return a;
}

// The newest count complex samples, I and Q interleaved.
std::vector<float> last_iq(kva_audio* a, int count)
{
    std::vector<float> v(2 * static_cast<size_t>(count));
    v.resize(2 * static_cast<size_t>(kva_last_iq(a, v.data(), count)));
    return v;
}

}  // namespace

TEST(IqCapture, PairsInOrderOrSwappedAtTheDeviceRate)
{
    const float frames[] = {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.0f};
    const struct {
        int swap;
        std::vector<float> want;
    } cases[] = {
        {0, {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.0f}},
        {1, {-0.25f, 0.5f, 1.0f, 0.125f, 0.0f, -1.0f}},
    };
    for (const auto& c : cases) {
        // 192 kHz: no decimation, no filter.
        AudioPtr a = iq_capture(192000, 1.0, c.swap);
        ASSERT_TRUE(a);
        EXPECT_EQ(kva_push_iq(a.get(), frames, 3), 3);
        EXPECT_EQ(last_iq(a.get(), 10), c.want) << c.swap;
        kvl_audio_stats st{};
        kva_input_stats(a.get(), &st);
        EXPECT_EQ(st.rate, 192000);
        EXPECT_DOUBLE_EQ(st.seconds, 3.0 / 192000);
    }
}

TEST(IqCapture, TheRingKeepsTheNewestPairs)
{
    // A ring of one second at 8000 Hz: 20000 pushed, the last 8000 kept, in order.
    AudioPtr a = iq_capture(8000, 1.0, 0);
    ASSERT_TRUE(a);
    std::vector<float> x(2 * 20000);
    for (size_t k = 0; k < 20000; ++k) {
        x[2 * k] = static_cast<float>(k);
        x[2 * k + 1] = -static_cast<float>(k);
    }
    for (int pos = 0; pos < 20000; pos += 777) {
        const int n = std::min(777, 20000 - pos);
        ASSERT_EQ(kva_push_iq(a.get(), x.data() + 2 * pos, n), n);
    }
    const std::vector<float> y = last_iq(a.get(), 30000);
    ASSERT_EQ(y.size(), 2u * 8000);
    for (size_t k = 0; k < 8000; ++k) {
        ASSERT_EQ(y[2 * k], static_cast<float>(12000 + k)) << k;
        ASSERT_EQ(y[2 * k + 1], -static_cast<float>(12000 + k)) << k;
    }
    const std::vector<float> few = last_iq(a.get(), 2);
    EXPECT_EQ(few, (std::vector<float>{19998.0f, -19998.0f, 19999.0f, -19999.0f}));
}

TEST(IqCapture, CallbackAndOtherProducersFeedTheSameRing)
{
    // The input callback of a stereo stream and feed_iq (a receiver's thread
    // would call it) both land in the ring, after one another.
    AudioPtr a = iq_capture(48000, 1.0, 0);
    ASSERT_TRUE(a);
    a->in_channels = 2;
    const float card[] = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(in_cb(card, nullptr, 2, nullptr, 0, a.get()), paContinue);
    // A producer of four channels: the first two are the pair.
    const float wide[] = {0.5f, 0.6f, 9.0f, 9.0f};
    feed_iq(a.get(), wide, 1, 4);
    EXPECT_EQ(last_iq(a.get(), 3), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
}

TEST(IqCapture, LevelOfTheComplexSample)
{
    // |I + jQ| = 0.5 for 100 ms: peak and rms -6 dBFS.
    AudioPtr a = iq_capture(10000, 1.0, 0);
    ASSERT_TRUE(a);
    std::vector<float> x(2 * 1000);
    for (size_t k = 0; k < 1000; ++k) {
        const double ph = 0.01 * static_cast<double>(k);
        x[2 * k] = static_cast<float>(0.5 * std::cos(ph));
        x[2 * k + 1] = static_cast<float>(0.5 * std::sin(ph));
    }
    ASSERT_EQ(kva_push_iq(a.get(), x.data(), 1000), 1000);
    kvl_audio_stats st{};
    kva_input_stats(a.get(), &st);
    EXPECT_NEAR(st.peak_dbfs, 20 * std::log10(0.5), 0.01);
    EXPECT_NEAR(st.rms_dbfs, 20 * std::log10(0.5), 0.01);
}

TEST(IqCapture, MonoAndIqCallsRefuseTheOtherKind)
{
    AudioPtr iq = iq_capture(48000, 1.0, 0);
    ASSERT_TRUE(iq);
    const float x[4] = {};
    float buf[8];
    EXPECT_EQ(kva_push(iq.get(), x, 2, 2), -1);
    EXPECT_STREQ(kva_error(iq.get()), "the capture is I/Q: push with kvl_audio_push_iq");
    ASSERT_EQ(kva_push_iq(iq.get(), x, 2), 2);
    EXPECT_EQ(kva_last(iq.get(), buf, 2), 0);

    AudioPtr mono(kva_create());
    ASSERT_TRUE(mono);
    ASSERT_EQ(kva_start_input(mono.get(), KVL_AUDIO_NONE, 12000, 1.0), 0);
    EXPECT_EQ(kva_push_iq(mono.get(), x, 2), -1);
    EXPECT_STREQ(kva_error(mono.get()), "push_iq needs an I/Q capture of device KVL_AUDIO_NONE");
    ASSERT_EQ(kva_push(mono.get(), x, 2, 1), 2);
    EXPECT_EQ(kva_last_iq(mono.get(), buf, 2), 0);

    // Rates and arguments.
    AudioPtr b(kva_create());
    EXPECT_EQ(kva_start_input_iq(b.get(), KVL_AUDIO_NONE, 7999, 1.0, 0), -1);
    EXPECT_STREQ(kva_error(b.get()), "rate out of range (8000-384000 Hz)");
    EXPECT_EQ(kva_start_input_iq(nullptr, KVL_AUDIO_NONE, 48000, 1.0, 0), -1);
    EXPECT_EQ(kva_push_iq(b.get(), x, 2), -1);  // nothing started
    ASSERT_EQ(kva_start_input_iq(b.get(), KVL_AUDIO_NONE, 48000, 1.0, 0), 0);
    EXPECT_EQ(kva_push_iq(b.get(), nullptr, 2), -1);
    EXPECT_EQ(kva_push_iq(b.get(), x, -1), -1);
    EXPECT_EQ(kva_last_iq(b.get(), nullptr, 2), 0);
    // Stopped: the ring is gone, a mono start after it is mono again.
    kva_stop_input(b.get());
    EXPECT_EQ(kva_last_iq(b.get(), buf, 2), 0);
    ASSERT_EQ(kva_start_input(b.get(), KVL_AUDIO_NONE, 12000, 1.0), 0);
    EXPECT_EQ(kva_push(b.get(), x, 2, 1), 2);
}

TEST(IqCapture, NoDeviceForIq)
{
    // Without a sound server there is no device to open.
    AudioPtr a(kva_create());
    ASSERT_TRUE(a);
    EXPECT_EQ(kva_start_input_iq(a.get(), 0, 0, 1.0, 0), -1);
    EXPECT_NE(std::string(kva_error(a.get())), "");
}
