// libkvcore's sound-card exports through a real sound server: a private JACK
// server with the dummy backend (tests/audio/jack_server.h), the library's
// output ports wired to its input ports, so that a sequence played by
// kvl_audio_start_output is captured again by kvl_audio_start_input.
#include <libkvcore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "audio/jack_fixture.h"
#include "audio/jack_server.h"
#include "sim/sim.h"
#include "sim/support/transmitter.h"

namespace {

using txsupport::timed_step;

constexpr int CAPTURE_RATE = 12000;  // 48000 Hz decimated by 4
constexpr double CHIP = 0.128;

bool jack_up = false;

class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        jack_up = kvjack::start();
        if (!jack_up)
            std::printf("no JACK server: %s\n", kvjack::why_not().c_str());
    }
};
const auto* const jack_env = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

double utc_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// rms of x[from, to).
double rms(const std::vector<float>& x, long from, long to)
{
    double s = 0.0;
    for (long i = from; i < to; ++i)
        s += double(x[size_t(i)]) * x[size_t(i)];
    return std::sqrt(s / double(to - from));
}

// First sample from which a 2 ms rms exceeds half that of a tone of amplitude
// amp, or -1.
long onset(const std::vector<float>& x, double amp)
{
    const long w = 24;
    for (long i = 0; i + w <= long(x.size()); i += 4)
        if (rms(x, i, i + w) > 0.5 * amp / std::sqrt(2.0))
            return i + w / 2;
    return -1;
}

class LibKvcoreJack : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvjack::need_server(jack_up);
        if (IsSkipped() || HasFatalFailure())
            return;
        dev_ = kvjack::find_device(kvl_audio_device_count(), kvl_audio_device_info);
        ASSERT_GE(dev_, 0) << "PortAudio shows no JACK device";
        audio_ = kvl_audio_create();
        tx_ = kvl_tx_create();
        ASSERT_NE(audio_, nullptr);
        ASSERT_NE(tx_, nullptr);
    }
    void TearDown() override
    {
        kvl_audio_destroy(audio_);  // stops the streams before the transmitter goes
        kvl_tx_destroy(tx_);
    }

    // Captures at the device rate into a 30 s ring, plays the steps at level
    // from `when` on, and wires the outputs to the inputs (both links stand
    // within about 0.1 s; `when` must leave that time).
    void play(const std::vector<kvl_step>& steps, double level, double when)
    {
        kvl_tx_settings s;
        kvl_tx_settings_default(&s);
        s.tone = 1000;
        s.level = level;
        ASSERT_EQ(kvl_tx_start(tx_, &s, steps.data(), int(steps.size())), 0)
            << kvl_tx_last_error(tx_);
        ASSERT_EQ(kvl_audio_start_input(audio_, dev_, 0, 30.0), 0) << kvl_audio_last_error(audio_);
        ASSERT_EQ(kvl_audio_start_output_at(audio_, dev_, tx_, when), 0)
            << kvl_audio_last_error(audio_);
        ASSERT_EQ(kvjack::connect_loopback(), 2);
    }
    // Waits until the output stream has completed (at most limit UTC seconds)
    // and the tail has reached the ring.
    void wait_done(double limit)
    {
        while (utc_now() < limit && kvl_audio_output_active(audio_))
            sleep_s(0.01);
        sleep_s(0.3);
    }
    std::vector<float> captured()
    {
        std::vector<float> x(30 * CAPTURE_RATE);
        x.resize(size_t(kvl_audio_last(audio_, x.data(), int(x.size()))));
        return x;
    }

    int dev_ = -1;
    kva_audio* audio_ = nullptr;
    kvtx_transmitter* tx_ = nullptr;
};

TEST_F(LibKvcoreJack, DeviceAndCaptureInformation)
{
    kvl_audio_device d{};
    ASSERT_EQ(kvl_audio_device_info(dev_, &d), 0);
    EXPECT_STREQ(d.host_api, "JACK Audio Connection Kit");
    EXPECT_EQ(d.max_input_channels, 2);
    EXPECT_EQ(d.max_output_channels, 2);
    EXPECT_EQ(d.default_rate, 48000.0);

    ASSERT_EQ(kvl_audio_start_input(audio_, dev_, 0, 10.0), 0) << kvl_audio_last_error(audio_);
    float x[4] = {};
    EXPECT_EQ(kvl_audio_push(audio_, x, 2, 2), -1);
    EXPECT_STREQ(kvl_audio_last_error(audio_), "push needs device KVL_AUDIO_NONE");
    sleep_s(0.5);
    kvl_audio_stats st{};
    kvl_audio_input_stats(audio_, &st);
    EXPECT_EQ(st.rate, CAPTURE_RATE);
    EXPECT_GT(st.seconds, 0.2);
    EXPECT_GE(st.latency, 0.0);
    EXPECT_EQ(st.peak_dbfs, -120.0);  // the dummy backend captures silence

    EXPECT_EQ(kvl_audio_start_input(audio_, dev_, 44100, 10.0), -1);
    const std::string err = kvl_audio_last_error(audio_);
    EXPECT_EQ(err.rfind("cannot open the input device: ", 0), 0u) << err;
    kvl_audio_input_stats(audio_, &st);
    EXPECT_EQ(st.rate, 0) << "a failed start leaves no capture running";

    // Output at once: a 0.2 s carrier plays out and the stream completes.
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    const kvl_step carrier = timed_step(KVL_STEP_CARRIER, 0.2);
    ASSERT_EQ(kvl_tx_start(tx_, &s, &carrier, 1), 0);
    const double t = utc_now();
    ASSERT_EQ(kvl_audio_start_output(audio_, dev_, tx_), 0) << kvl_audio_last_error(audio_);
    EXPECT_STREQ(kvl_audio_last_error(audio_), "");
    while (utc_now() < t + 2.0 && kvl_audio_output_active(audio_))
        sleep_s(0.01);
    EXPECT_EQ(kvl_audio_output_active(audio_), 0);
    EXPECT_GT(kvl_audio_output_latency(audio_), 0.0);
    EXPECT_NEAR(kvl_audio_output_started(audio_), t, 0.5);
    kvl_tx_report r{};
    kvl_tx_status(tx_, &r);
    EXPECT_EQ(r.finished, 1);
    kvl_audio_stop_output(audio_);
}

// Carrier, kept pause and 40 chips of an OPERA frame, from 1 s ahead: the
// capture holds the chips in order, the report follows the sequence, and the
// keying detector finds the tone in the capture with receiver noise added.
TEST_F(LibKvcoreJack, SequenceCapturedAndKeyingFound)
{
    constexpr double LEVEL = 0.05;
    kvl_step frame{};
    ASSERT_TRUE(kvsim::opera_step("DL1ABC", 0.5, frame));
    frame.count = 40;
    const double when = utc_now() + 1.0;
    play({timed_step(KVL_STEP_CARRIER, 0.5), timed_step(KVL_STEP_PAUSE, 0.5, 1), frame}, LEVEL,
         when);
    EXPECT_EQ(kvl_audio_output_active(audio_), 1);
    EXPECT_GT(kvl_audio_output_latency(audio_), 0.0);

    // Poll the report from this thread while the sound card renders.
    bool saw_pause = false, saw_frame = false;
    int last_symbol = -1;
    bool symbols_in_order = true;
    while (utc_now() < when + 8.0 && kvl_audio_output_active(audio_)) {
        kvl_tx_report r{};
        kvl_tx_status(tx_, &r);
        saw_pause |= r.kind == KVL_STEP_PAUSE && r.keyed == 1;
        if (r.step == 2 && r.symbol >= 0) {
            saw_frame = true;
            symbols_in_order &= r.symbol >= last_symbol && r.count == 40;
            last_symbol = r.symbol;
        }
        sleep_s(0.01);
    }
    wait_done(when + 9.0);
    EXPECT_EQ(kvl_audio_output_active(audio_), 0) << "the stream completes after the sequence";
    EXPECT_NEAR(kvl_audio_output_started(audio_), when, 0.05);
    EXPECT_TRUE(saw_pause);
    EXPECT_TRUE(saw_frame);
    EXPECT_TRUE(symbols_in_order);
    kvl_tx_report r{};
    kvl_tx_status(tx_, &r);
    EXPECT_EQ(r.finished, 1);

    const std::vector<float> x = captured();
    const long on = onset(x, LEVEL);
    ASSERT_GT(on, 0);
    ASSERT_GT(long(x.size()), on + long(6.2 * CAPTURE_RATE));
    // The carrier, then silence for the pause, then each chip as sent.
    EXPECT_NEAR(rms(x, on + 600, on + 5400), LEVEL / std::sqrt(2.0), 0.02 * LEVEL);
    EXPECT_LT(rms(x, on + 6600, on + 11400), 1e-4);
    int wrong = 0;
    for (int k = 0; k < 40; ++k) {
        const long mid = on + long((1.0 + (k + 0.5) * CHIP) * CAPTURE_RATE);
        const bool keyed = rms(x, mid - 384, mid + 384) > 0.5 * LEVEL / std::sqrt(2.0);
        wrong += keyed != (frame.symbols[k] != 0);
    }
    EXPECT_EQ(wrong, 0);
    for (long i = 0; i < on - 60; ++i)
        ASSERT_LT(std::fabs(x[size_t(i)]), 1e-4) << "sound before the start, at " << i;

    // Receiver noise of 0.2 rms at 12 kHz: the keyed chips are -11 dB in
    // 2500 Hz. The strongest hit is the tone; weaker ones may be its sidelobes.
    kvsim::Rng rng(7, 0);
    std::vector<float> noisy(x.begin(), x.begin() + on + long(6.2 * CAPTURE_RATE));
    for (float& v : noisy)
        v += float(0.2 * rng.gauss());
    kvdec_settings band{};
    band.freq = 1020;
    band.tol = 50;
    kvl_keyed_hit hits[4];
    const int n =
        kvl_keyed(noisy.data(), int(noisy.size()), CAPTURE_RATE, &band, hits, 4, 4.0, 6.0);
    ASSERT_GE(n, 1);
    EXPECT_NEAR(hits[0].freq, 1000.0, 3.0);
    EXPECT_GE(hits[0].score, 6.0);
    for (int i = 1; i < n; ++i)
        EXPECT_NEAR(hits[i].freq, 1000.0, 30.0) << i;
}

// A level change and a stop sent from this thread while the sound card
// renders: the capture drops by 6 dB, then ends, and the stream completes.
// The capture is read at the times of the calls (the stream's start is
// capture sample `on`), so a late wake-up of this thread moves the windows.
TEST_F(LibKvcoreJack, LevelAndStopWhilePlaying)
{
    constexpr double LEVEL = 0.4;
    play({timed_step(KVL_STEP_CARRIER, 5.0)}, LEVEL, utc_now() + 0.5);
    double t0 = 0;
    while ((t0 = kvl_audio_output_started(audio_)) == 0.0 && kvl_audio_output_active(audio_))
        sleep_s(0.01);
    ASSERT_GT(t0, 0.0);
    while (utc_now() < t0 + 1.5)
        sleep_s(0.01);
    const double t_level = utc_now();
    EXPECT_EQ(kvl_tx_set_level(tx_, LEVEL / 2), 0);
    while (utc_now() < t_level + 2.0)
        sleep_s(0.01);
    const double t_stop = utc_now();
    kvl_tx_stop(tx_);
    wait_done(t_stop + 1.5);
    EXPECT_EQ(kvl_audio_output_active(audio_), 0) << "a stopped sequence completes the stream";
    while (utc_now() < t_stop + 1.0)  // the capture runs on
        sleep_s(0.01);
    kvl_tx_report r{};
    kvl_tx_status(tx_, &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_LT(r.elapsed, 4.5);

    const std::vector<float> x = captured();
    const long on = onset(x, LEVEL / 2);
    ASSERT_GT(on, 0);
    auto at = [&](double t) { return on + long((t - t0) * CAPTURE_RATE); };
    // The capture runs up to the output latency ahead of the converter times,
    // the render as far behind the calls (more on a loaded machine): the
    // windows keep 0.4 s from both.
    // The full level until the level call, half the level (smoothed over
    // 10 ms) until the stop, nothing from 0.5 s after it.
    EXPECT_NEAR(rms(x, on + 600, at(t_level - 0.4)), LEVEL / std::sqrt(2.0), 0.02 * LEVEL);
    EXPECT_NEAR(rms(x, at(t_level + 0.4), at(t_stop - 0.4)), LEVEL / 2 / std::sqrt(2.0),
                0.02 * LEVEL);
    const long quiet = at(t_stop + 0.5);
    ASSERT_GT(long(x.size()), quiet + CAPTURE_RATE / 4);
    EXPECT_LT(rms(x, quiet, long(x.size())), 1e-4);
}

}  // namespace
