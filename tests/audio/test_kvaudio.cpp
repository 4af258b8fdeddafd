// Capture set-up, filter, push mode, the output callback and the behaviour
// without any sound server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "audio/kvaudio_internal.h"
#include "audio_support.h"
#include "sim/sim.h"

namespace {

// This program must find no sound server: JACK is pointed at a server name
// that does not exist before PortAudio is first initialised.
const bool no_server = [] {
    const std::string name = "kvaudio-none-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    return true;
}();

using kvtest::AudioPtr;
using kvtest::utc_now;

AudioPtr push_capture(int rate, double seconds = 60.0)
{
    AudioPtr a(kva_create());
    if (a && kva_start_input(a.get(), KVL_AUDIO_NONE, rate, seconds) != 0)
        a.reset();
    return a;
}

// F frames of K channels; a sine of amplitude amp on channel `on` (-1: all).
std::vector<float> sine(int rate, double freq, double amp, long frames, int channels, int on = -1)
{
    std::vector<float> x(size_t(frames) * channels, 0.0f);
    for (long i = 0; i < frames; ++i) {
        const float v = float(amp * std::sin(2.0 * M_PI * freq * double(i) / rate));
        for (int c = 0; c < channels; ++c)
            if (on < 0 || c == on)
                x[size_t(i) * channels + c] = v;
    }
    return x;
}

double rms_dbfs(const std::vector<float>& x)
{
    double s = 0.0;
    for (float v : x)
        s += double(v) * v;
    return 10.0 * std::log10(s / double(x.size()));
}

std::vector<float> last(kva_audio* a, int count)
{
    std::vector<float> x(static_cast<size_t>(count));
    x.resize(size_t(kva_last(a, x.data(), count)));
    return x;
}

// |H(f)| of the capture filter in dB, f in Hz at the device rate.
double response_db(const kva_audio* a, double f)
{
    std::complex<double> h = 0.0;
    for (int i = 0; i < a->ntaps; ++i)
        h += double(a->taps[i]) * std::polar(1.0, -2.0 * M_PI * f / a->rate_in * i);
    return 20.0 * std::log10(std::abs(h));
}

// ---------------------------------------------------------------- set-up

TEST(CaptureSetup, DecimationTapsAndRing)
{
    struct Case {
        int rate, decim, capture, taps;
    };
    const Case cases[] = {
        {48000, 4, 12000, 65}, {44100, 4, 11025, 65},    {22050, 2, 11025, 33},
        {16000, 1, 16000, 1},  {192000, 17, 11294, 273}, {96000, 8, 12000, 129},
        {8000, 1, 8000, 1},    {384000, 34, 11294, 545},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        AudioPtr a = push_capture(c.rate, 2.5);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->decim, c.decim);
        EXPECT_EQ(a->rate, c.capture);
        EXPECT_EQ(a->ntaps, c.taps);
        EXPECT_EQ(a->ring_len, int64_t(std::floor(c.capture * 2.5)));
        EXPECT_EQ(a->blk_len, c.capture / 10);
        kvl_audio_stats st{};
        kva_input_stats(a.get(), &st);
        EXPECT_EQ(st.rate, c.capture);
        EXPECT_EQ(st.peak_dbfs, -120.0);
        EXPECT_EQ(st.rms_dbfs, -120.0);
        EXPECT_EQ(st.latency, 0.0);
        if (c.taps == 1) {
            EXPECT_EQ(a->taps[0], 1.0f);
        }
    }
}

TEST(CaptureSetup, RingSeconds)
{
    // <= 0 means 60 s; a ring is never shorter than one second.
    const struct {
        double seconds;
        int64_t ring;
    } cases[] = {{0.0, 720000}, {-3.0, 720000}, {0.25, 12000}, {45.5, 546000}};
    for (const auto& c : cases) {
        AudioPtr a = push_capture(48000, c.seconds);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ring_len, c.ring) << c.seconds;
    }
}

TEST(CaptureSetup, PushRateLimits)
{
    AudioPtr a(kva_create());
    ASSERT_TRUE(a);
    for (int rate : {7999, 384001, 0, -48000}) {
        EXPECT_EQ(kva_start_input(a.get(), KVL_AUDIO_NONE, rate, 10.0), -1);
        EXPECT_STREQ(kva_error(a.get()), "rate out of range (8000-384000 Hz)");
        EXPECT_EQ(a->running, 0);
    }
    for (int rate : {8000, 384000}) {
        EXPECT_EQ(kva_start_input(a.get(), KVL_AUDIO_NONE, rate, 10.0), 0);
        EXPECT_STREQ(kva_error(a.get()), "");
    }
    // A ring that cannot be had: refused before any allocation, nothing kept.
    for (double seconds : {1e12, HUGE_VAL}) {
        EXPECT_EQ(kva_start_input(a.get(), KVL_AUDIO_NONE, 48000, seconds), -1) << seconds;
        EXPECT_STREQ(kva_error(a.get()), "out of memory");
        EXPECT_EQ(a->running, 0);
        EXPECT_EQ(a->ring, nullptr);
        EXPECT_EQ(a->taps, nullptr);
    }
}

// ---------------------------------------------------------------- filter

TEST(CaptureFilter, UnityDcGainAndRejectionAbove04C)
{
    for (int rate : {22050, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        AudioPtr a = push_capture(rate, 1.0);
        ASSERT_TRUE(a);
        double sum = 0.0;
        for (int i = 0; i < a->ntaps; ++i)
            sum += a->taps[i];
        EXPECT_NEAR(sum, 1.0, 1e-6);
        EXPECT_NEAR(response_db(a.get(), 0.0), 0.0, 1e-5);
        const double c = a->rate;
        for (double f = 0.0; f <= 0.25 * c; f += 0.01 * c)
            EXPECT_NEAR(response_db(a.get(), f), 0.0, 0.05) << f;
        EXPECT_NEAR(response_db(a.get(), 0.4 * c), -6.02, 0.1);  // the cut-off
        for (double f = 0.5 * c; f <= rate / 2.0; f += 0.01 * c)
            EXPECT_LT(response_db(a.get(), f), -28.0) << f;  // aliases onto 0.5 C
        for (double f = 0.6 * c; f <= rate / 2.0; f += 0.01 * c)
            EXPECT_LT(response_db(a.get(), f), -70.0) << f;
    }
}

TEST(CaptureFilter, PassesToneAndRejectsAlias)
{
    // 1000 Hz passes at full level; 9000 Hz (0.75 C) would alias onto 3000 Hz.
    const struct {
        double freq, lo, hi;
    } cases[] = {{1000.0, -3.06, -2.96}, {9000.0, -200.0, -70.0}};
    for (const auto& c : cases) {
        AudioPtr a = push_capture(48000, 5.0);
        ASSERT_TRUE(a);
        const std::vector<float> x = sine(48000, c.freq, 1.0, 96000, 1);
        ASSERT_EQ(kva_push(a.get(), x.data(), 96000, 1), 96000);
        const double level = rms_dbfs(last(a.get(), 12000));
        EXPECT_GT(level, c.lo) << c.freq;
        EXPECT_LT(level, c.hi) << c.freq;
    }
}

class NoiseCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kvsim::Config cfg;
        cfg.rate = 48000;
        cfg.seconds = 20.0;
        cfg.seed = 7;
        cfg.noise_rms = 0.1;
        std::string err;
        kvsim::Recording rec;
        ASSERT_TRUE(kvsim::render(cfg, {}, rec, &err)) << err;
        noise_ = new std::vector<float>(rec.x.begin(), rec.x.end());
    }
    static void TearDownTestSuite()
    {
        delete noise_;
        noise_ = nullptr;
    }
    static std::vector<float>* noise_;
};
std::vector<float>* NoiseCapture::noise_ = nullptr;

TEST_F(NoiseCapture, PowerFollowsTheTaps)
{
    const std::vector<float>& x = *noise_;
    AudioPtr a = push_capture(48000, 30.0);
    ASSERT_TRUE(a);
    ASSERT_EQ(kva_push(a.get(), x.data(), int(x.size()), 1), int(x.size()));
    const std::vector<float> y = last(a.get(), int(x.size()));
    ASSERT_EQ(y.size(), x.size() / 4);
    double sq = 0.0;
    for (int i = 0; i < a->ntaps; ++i)
        sq += double(a->taps[i]) * a->taps[i];
    // White noise keeps sum(h^2) of its power, about 0.4 C / (R / 2) = 0.2.
    const double gain_db = rms_dbfs(y) - rms_dbfs(x);
    EXPECT_NEAR(gain_db, 10.0 * std::log10(sq), 0.15);
    EXPECT_NEAR(sq, 0.2, 0.02);
}

TEST_F(NoiseCapture, SamplesAreTheFilterAtEveryDthFrame)
{
    const std::vector<float>& x = *noise_;
    AudioPtr whole = push_capture(48000, 30.0);
    AudioPtr split = push_capture(48000, 30.0);
    ASSERT_TRUE(whole && split);
    ASSERT_EQ(kva_push(whole.get(), x.data(), int(x.size()), 1), int(x.size()));
    // Odd block sizes cross the decimation phase and the history wrap.
    const int blocks[] = {1, 7, 480, 1023, 4096, 3, 65, 64};
    size_t pos = 0;
    for (int b = 0; pos < x.size(); ++b) {
        const int n = int(std::min<size_t>(blocks[b % 8], x.size() - pos));
        ASSERT_EQ(kva_push(split.get(), x.data() + pos, n, 1), n);
        pos += size_t(n);
    }
    const std::vector<float> y = last(whole.get(), int(x.size()));
    EXPECT_EQ(y, last(split.get(), int(x.size())));

    // Capture sample j is the dot product of the taps with the T frames that
    // end at frame (j + 1) D - 1 (oldest first, zeros before the start).
    const kva_audio* a = whole.get();
    for (size_t j :
         {size_t(0), size_t(1), size_t(5), size_t(16), size_t(17), size_t(1000), y.size() - 1}) {
        const long end = long((j + 1) * size_t(a->decim)) - 1;
        double ref = 0.0;
        for (int i = 0; i < a->ntaps; ++i) {
            const long k = end - (a->ntaps - 1) + i;
            if (k >= 0)
                ref += double(a->taps[i]) * x[size_t(k)];
        }
        EXPECT_NEAR(y[j], ref, 1e-6) << j;
    }
}

// ---------------------------------------------------------------- push mode

TEST(PushMode, ChannelsAreAveraged)
{
    const struct {
        int channels, on;
        double peak_db;
    } cases[] = {{1, -1, 0.0}, {2, 0, -6.02},  {2, 1, -6.02},
                 {2, -1, 0.0}, {4, 2, -12.04}, {16, 15, -24.08}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, sine on " << c.on);
        AudioPtr a = push_capture(48000, 2.0);
        ASSERT_TRUE(a);
        const std::vector<float> x = sine(48000, 1000.0, 1.0, 48000, c.channels, c.on);
        ASSERT_EQ(kva_push(a.get(), x.data(), 48000, c.channels), 48000);
        kvl_audio_stats st{};
        kva_input_stats(a.get(), &st);
        EXPECT_NEAR(st.peak_dbfs, c.peak_db, 0.1);
        EXPECT_NEAR(st.rms_dbfs, c.peak_db - 3.01, 0.1);
        EXPECT_DOUBLE_EQ(st.seconds, 1.0);
    }
}

TEST(PushMode, BlockStatisticsAfterTheFirst100ms)
{
    AudioPtr a = push_capture(48000, 5.0);
    ASSERT_TRUE(a);
    kvl_audio_stats st{};
    const std::vector<float> x = sine(48000, 1000.0, 0.5, 4800, 1);
    // 4799 frames give 1199 capture samples: the first block of 1200 is open.
    ASSERT_EQ(kva_push(a.get(), x.data(), 4799, 1), 4799);
    kva_input_stats(a.get(), &st);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    EXPECT_EQ(st.rms_dbfs, -120.0);
    EXPECT_DOUBLE_EQ(st.seconds, 1199.0 / 12000.0);
    EXPECT_EQ(st.rate, 12000);
    ASSERT_EQ(kva_push(a.get(), x.data() + 4799, 1, 1), 1);
    kva_input_stats(a.get(), &st);
    EXPECT_NEAR(st.peak_dbfs, -6.02, 0.1);
    EXPECT_NEAR(st.rms_dbfs, -9.03, 0.2);  // the filter's start-up is in this block
    EXPECT_DOUBLE_EQ(st.seconds, 0.1);

    // Silence: the block that holds the filter's tail still reads a level,
    // the next one reads nothing at all.
    const std::vector<float> zeros(9600, 0.0f);
    ASSERT_EQ(kva_push(a.get(), zeros.data(), 9600, 1), 9600);
    kva_input_stats(a.get(), &st);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    EXPECT_EQ(st.rms_dbfs, -120.0);
    EXPECT_EQ(st.overruns, 0);
}

TEST(PushMode, LastGivesTheNewestSamplesOldestFirst)
{
    // 16000 Hz is stored unfiltered, so the ring holds the pushed values.
    AudioPtr a = push_capture(16000, 1.0);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ring_len, 16000);
    std::vector<float> buf(20000);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 100), 0);

    std::vector<float> x(40000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i);
    ASSERT_EQ(kva_push(a.get(), x.data(), 100, 1), 100);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 1000), 100);  // fewer before enough were captured
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(buf[99], 99.0f);
    ASSERT_EQ(kva_last(a.get(), buf.data(), 50), 50);
    EXPECT_EQ(buf[0], 50.0f);
    EXPECT_EQ(buf[49], 99.0f);

    for (size_t pos = 100; pos < x.size(); pos += 3000) {
        const int n = int(std::min<size_t>(3000, x.size() - pos));
        ASSERT_EQ(kva_push(a.get(), x.data() + pos, n, 1), n);
    }
    ASSERT_EQ(kva_last(a.get(), buf.data(), 100), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(buf[size_t(i)], float(39900 + i));
    // At most the ring: the copy starts in the middle of the ring and wraps.
    ASSERT_EQ(kva_last(a.get(), buf.data(), 20000), 16000);
    for (int i = 0; i < 16000; ++i)
        ASSERT_EQ(buf[size_t(i)], float(24000 + i)) << i;
}

TEST(PushMode, TenSecondsAt12kHz)
{
    AudioPtr a = push_capture(48000);
    ASSERT_TRUE(a);
    const std::vector<float> zeros(48000, 0.0f);
    for (int s = 0; s < 10; ++s)
        ASSERT_EQ(kva_push(a.get(), zeros.data(), 48000, 1), 48000);
    std::vector<float> buf(540000);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 540000), 120000);
    kvl_audio_stats st{};
    kva_input_stats(a.get(), &st);
    EXPECT_DOUBLE_EQ(st.seconds, 10.0);
}

TEST(InputCallback, CountsOverflowsAndFeedsTheStreamChannels)
{
    // in_cb on a push-mode capture set up as a stereo device stream would be.
    AudioPtr a = push_capture(16000, 1.0);
    ASSERT_TRUE(a);
    a->in_channels = 2;
    const float x[] = {0.5f, 0.25f, -1.0f, 0.0f, 0.125f, 0.125f};
    const struct {
        const float* input;
        unsigned long frames;
        PaStreamCallbackFlags flags;
        int overruns;
        int64_t written;
    } cases[] = {
        {x, 3, 0, 0, 3},
        {x, 3, paInputOverflow, 1, 6},
        {nullptr, 3, paInputOverflow, 2, 6},               // no samples: counted, nothing fed
        {x, 1, paInputUnderflow | paPrimingOutput, 2, 7},  // only overflows count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_cb(c.input, nullptr, c.frames, nullptr, c.flags, a.get()), paContinue);
        EXPECT_EQ(a->overruns.load(), c.overruns);
        EXPECT_EQ(a->written.load(), c.written);
    }
    kvl_audio_stats st{};
    kva_input_stats(a.get(), &st);
    EXPECT_EQ(st.overruns, 2);
    // 16000 Hz is unfiltered: each sample is the mean of its frame's two channels.
    const std::vector<float> y = last(a.get(), 7);
    const std::vector<float> want = {0.375f, -0.5f, 0.125f, 0.375f, -0.5f, 0.125f, 0.375f};
    EXPECT_EQ(y, want);
}

TEST(PushMode, ArgumentLimits)
{
    AudioPtr a = push_capture(48000, 1.0);
    ASSERT_TRUE(a);
    const std::vector<float> x(17 * 10, 0.25f);
    const struct {
        const float* samples;
        int frames, channels, result;
    } cases[] = {
        {x.data(), 10, 16, 10}, {x.data(), 10, 17, -1}, {x.data(), 10, 0, -1},
        {x.data(), 10, -1, -1}, {x.data(), 0, 2, 0},    {x.data(), -1, 1, -1},
        {nullptr, 10, 1, -1},   {nullptr, 0, 1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kva_push(a.get(), c.samples, c.frames, c.channels), c.result)
            << c.frames << " frames, " << c.channels << " channels";
        EXPECT_STREQ(kva_error(a.get()), "");
    }
    std::vector<float> buf(10);
    EXPECT_EQ(kva_last(a.get(), nullptr, 10), 0);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 0), 0);
    EXPECT_EQ(kva_last(a.get(), buf.data(), -5), 0);
}

TEST(PushMode, StopFreesTheBuffers)
{
    AudioPtr a = push_capture(48000, 10.0);
    ASSERT_TRUE(a);
    const std::vector<float> x = sine(48000, 1000.0, 0.5, 48000, 1);
    ASSERT_EQ(kva_push(a.get(), x.data(), 48000, 1), 48000);
    kva_stop_input(a.get());
    EXPECT_EQ(a->running, 0);
    EXPECT_EQ(a->ring, nullptr);
    EXPECT_EQ(a->taps, nullptr);
    EXPECT_EQ(a->hist, nullptr);
    std::vector<float> buf(100);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 100), 0);
    EXPECT_EQ(kva_push(a.get(), x.data(), 100, 1), -1);
    kvl_audio_stats st;
    std::memset(&st, 0x55, sizeof st);
    kva_input_stats(a.get(), &st);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    EXPECT_EQ(st.rms_dbfs, -120.0);
    EXPECT_EQ(st.seconds, 0.0);
    EXPECT_EQ(st.latency, 0.0);
    EXPECT_EQ(st.overruns, 0);
    EXPECT_EQ(st.rate, 0);
    kva_stop_input(a.get());  // twice is fine

    // A new capture starts from nothing.
    ASSERT_EQ(kva_start_input(a.get(), KVL_AUDIO_NONE, 44100, 10.0), 0);
    EXPECT_EQ(kva_last(a.get(), buf.data(), 100), 0);
    kva_input_stats(a.get(), &st);
    EXPECT_EQ(st.rate, 11025);
    EXPECT_EQ(st.seconds, 0.0);
}

TEST(AudioObject, NullHandle)
{
    EXPECT_STREQ(kva_error(nullptr), "no audio");
    EXPECT_EQ(kva_available(), 1);
    EXPECT_EQ(kva_start_input(nullptr, KVL_AUDIO_NONE, 48000, 1.0), -1);
    float buf[4];
    EXPECT_EQ(kva_push(nullptr, buf, 1, 1), -1);
    EXPECT_EQ(kva_last(nullptr, buf, 4), 0);
    kvl_audio_stats st{};
    st.rate = 77;
    kva_input_stats(nullptr, &st);
    EXPECT_EQ(st.rate, 0);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    kva_input_stats(nullptr, nullptr);
    kva_stop_input(nullptr);
    EXPECT_EQ(kva_start_output_at(nullptr, KVL_AUDIO_DEFAULT, nullptr, 0.0), -1);
    EXPECT_EQ(kva_output_active(nullptr), 0);
    EXPECT_EQ(kva_output_started(nullptr), 0.0);
    EXPECT_EQ(kva_output_latency(nullptr), 0.0);
    kva_stop_output(nullptr);
    kva_destroy(nullptr);
}

// ---------------------------------------------------------------- no server

TEST(NoServer, DevicesAndErrors)
{
    const int count = kva_device_count();
    ASSERT_GE(count, 0);
    std::printf("devices without a sound server: %d\n", count);
    kvl_audio_device d;
    bool default_in = false, default_out = false;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(kva_device_info(i, &d), 0);
        std::printf("  %d: %s [%s] in %d out %d %.0f Hz\n", i, d.name, d.host_api,
                    d.max_input_channels, d.max_output_channels, d.default_rate);
        default_in |= d.is_default_input == 1;
        default_out |= d.is_default_output == 1;
    }
    for (int bad : {count, -1, -2, 1000}) {
        std::memset(&d, 0x55, sizeof d);
        EXPECT_EQ(kva_device_info(bad, &d), -1);
        EXPECT_EQ(d.name[0], '\0');
        EXPECT_EQ(d.max_input_channels, 0);
    }
    EXPECT_EQ(kva_device_info(0, nullptr), -1);

    AudioPtr a(kva_create());
    ASSERT_TRUE(a);
    for (int dev : {count, -3, 4096}) {
        EXPECT_EQ(kva_start_input(a.get(), dev, 48000, 5.0), -1);
        EXPECT_STREQ(kva_error(a.get()), "no such input device");
        EXPECT_EQ(a->running, 0);
        EXPECT_EQ(a->ring, nullptr);
    }
    if (!default_in) {
        EXPECT_EQ(kva_start_input(a.get(), KVL_AUDIO_DEFAULT, 0, 0.0), -1);
        EXPECT_STREQ(kva_error(a.get()), "no such input device");
    }

    EXPECT_EQ(kva_start_output(a.get(), KVL_AUDIO_DEFAULT, nullptr), -1);
    EXPECT_STREQ(kva_error(a.get()), "no transmit sequence prepared");
    kvtest::TxPtr idle(kvtx_create());
    EXPECT_EQ(kva_start_output(a.get(), KVL_AUDIO_DEFAULT, idle.get()), -1);
    EXPECT_STREQ(kva_error(a.get()), "no transmit sequence prepared");
    kvtest::TxPtr tx = kvtest::started_tx({kvtest::carrier(1.0)});
    ASSERT_TRUE(tx);
    for (int dev : {count, -3}) {
        EXPECT_EQ(kva_start_output_at(a.get(), dev, tx.get(), utc_now() + 1.0), -1);
        EXPECT_STREQ(kva_error(a.get()), "no such output device");
    }
    if (!default_out) {
        EXPECT_EQ(kva_start_output(a.get(), KVL_AUDIO_DEFAULT, tx.get()), -1);
        EXPECT_STREQ(kva_error(a.get()), "no such output device");
    }
    EXPECT_EQ(a->tx, nullptr);
    EXPECT_EQ(a->out_stream, nullptr);
    EXPECT_EQ(kva_output_active(a.get()), 0);
    EXPECT_EQ(kva_output_started(a.get()), 0.0);
    EXPECT_EQ(kva_output_latency(a.get()), 0.0);
}

// ---------------------------------------------------------------- out_cb

// Drives out_cb by hand: an object with the transmitter attached as a running
// output stream would have it, and a reference copy of the same sequence.
class OutputCallback : public ::testing::Test {
protected:
    void attach(const std::vector<kvl_step>& steps, int channels, double when)
    {
        tx_ = kvtest::started_tx(steps);
        ref_ = kvtest::started_tx(steps);
        ASSERT_TRUE(tx_ && ref_);
        a_.reset(kva_create());
        ASSERT_TRUE(a_);
        a_->tx = tx_.get();
        a_->out_channels = channels;
        a_->out_latency = kLatency;
        a_->when = when;
    }
    int run(std::vector<float>& out, long frames, const PaStreamCallbackTimeInfo* time = nullptr)
    {
        out.assign(size_t(frames) * a_->out_channels, -1.0f);
        return out_cb(nullptr, out.data(), (unsigned long)frames, time, 0, a_.get());
    }
    // The output from frame k on is the sequence from its start, on every channel.
    void expect_sequence_from(const std::vector<float>& out, long k)
    {
        const int ch = a_->out_channels;
        const long frames = long(out.size()) / ch;
        std::vector<float> ref(size_t(frames - k));
        kvtx_render(ref_.get(), ref.data(), int(ref.size()));
        for (long i = 0; i < frames; ++i)
            for (int c = 0; c < ch; ++c)
                ASSERT_EQ(out[size_t(i * ch + c)], i < k ? 0.0f : ref[size_t(i - k)]) << i;
    }
    static long leading_zeros(const std::vector<float>& out, int ch)
    {
        long i = 0;
        while (size_t(i * ch) < out.size() && out[size_t(i * ch)] == 0.0f)
            ++i;
        return i;
    }

    static constexpr double kLatency = 0.05;
    kvtest::TxPtr tx_, ref_;
    AudioPtr a_;
};

TEST_F(OutputCallback, StartsAtOnceWithoutOrWithAPastStartTime)
{
    for (double when : {0.0, -1.0, utc_now() - 5.0}) {
        attach({kvtest::carrier(1.0)}, 2, when);
        std::vector<float> out;
        const double t0 = utc_now();
        EXPECT_EQ(run(out, 2500), paContinue);  // more than one render chunk of 1024
        const double t1 = utc_now();
        EXPECT_EQ(a_->started.load(), 1);
        // The callback's clock read lies between t0 and t1, however loaded the machine.
        EXPECT_GE(kva_output_started(a_.get()), t0 + kLatency - 1e-6);
        EXPECT_LE(kva_output_started(a_.get()), t1 + kLatency + 1e-6);
        expect_sequence_from(out, 0);
    }
}

TEST_F(OutputCallback, SilentLeadInUpToTheStartTime)
{
    attach({kvtest::carrier(1.0)}, 2, 0.0);
    const double when = utc_now() + kLatency + 4096.0 / 48000.0;
    a_->when = when;
    std::vector<float> out;
    EXPECT_EQ(run(out, 10000), paContinue);
    ASSERT_EQ(a_->started.load(), 1);
    // The sequence's first sample is 0 (sine phase 0), so k + 1 leading zeros.
    // k is 4096 less the frames of time that passed since `when` was taken:
    // up to 50 ms (2400 frames) on a loaded machine under a sanitizer.
    const long k = leading_zeros(out, 2) - 1;
    EXPECT_LE(k, 4096);
    EXPECT_GT(k, 4096 - 2400);
    expect_sequence_from(out, k);
    EXPECT_NEAR(kva_output_started(a_.get()), when, 0.51 / 48000.0);
}

TEST_F(OutputCallback, WholeBuffersOfSilenceBeforeAFarStartTime)
{
    attach({kvtest::carrier(1.0)}, 1, utc_now() + 10.0);
    std::vector<float> out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(out, 1024), paContinue);
        EXPECT_EQ(leading_zeros(out, 1), 1024);
        EXPECT_EQ(kva_output_started(a_.get()), 0.0);
    }
    kvl_tx_report rep{};
    kvtx_status(tx_.get(), &rep);
    EXPECT_EQ(rep.elapsed, 0.0);  // nothing was rendered yet
}

TEST_F(OutputCallback, LatencyFromTheCallbackTimes)
{
    const struct {
        double current, dac, latency;
    } cases[] = {
        {10.0, 10.2, 0.2},       // converter time minus current time
        {10.0, 16.0, kLatency},  // 6 s is implausible: the stream's latency
        {10.0, 9.9, kLatency},   // negative
        {0.0, 0.3, kLatency},    // current time unknown
        {10.0, 0.0, kLatency},   // converter time unknown
    };
    for (const auto& c : cases) {
        attach({kvtest::carrier(1.0)}, 2, 0.0);
        PaStreamCallbackTimeInfo ti{};
        ti.currentTime = c.current;
        ti.outputBufferDacTime = c.dac;
        std::vector<float> out;
        const double t0 = utc_now();
        EXPECT_EQ(run(out, 256, &ti), paContinue);
        const double t1 = utc_now();
        EXPECT_GE(kva_output_started(a_.get()), t0 + c.latency - 1e-6) << c.current << " " << c.dac;
        EXPECT_LE(kva_output_started(a_.get()), t1 + c.latency + 1e-6) << c.current << " " << c.dac;
    }
}

TEST_F(OutputCallback, CompletesInTheFirstCallbackWithNothingLeft)
{
    // 0.05 s at 48000 Hz plus a 5 ms ramp: 2640 samples.
    attach({kvtest::carrier(0.05)}, 1, 0.0);
    std::vector<float> out;
    EXPECT_EQ(run(out, 1024), paContinue);
    EXPECT_EQ(run(out, 1024), paContinue);
    EXPECT_EQ(run(out, 1024), paContinue);              // 592 samples, then silence
    EXPECT_TRUE(out[590] != 0.0f || out[591] != 0.0f);  // the end of the final ramp
    for (size_t i = 592; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(run(out, 1024), paComplete);
    EXPECT_EQ(leading_zeros(out, 1), 1024);
}

}  // namespace
