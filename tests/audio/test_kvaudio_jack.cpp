// Playback and capture through a real sound server: a private JACK server with
// the dummy backend, reached through PortAudio's JACK host API, with the
// client's output ports wired to its input ports so that what the transmitter
// plays is captured again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "audio/kvaudio.h"
#include "audio_support.h"
#include "jack_fixture.h"
#include "jack_server.h"

namespace {

bool jack_up = false;

class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        jack_up = kvjack::start();
        if (!jack_up) {
            std::printf("no JACK server: %s\n", kvjack::why_not().c_str());
            return;
        }
        const int count = kva_device_count();
        std::printf("PortAudio host APIs:");
        for (int i = 0; i < Pa_GetHostApiCount(); ++i)
            if (const PaHostApiInfo* h = Pa_GetHostApiInfo(i))
                std::printf(" [%s: %d devices]", h->name, h->deviceCount);
        std::printf("\nPortAudio devices: %d\n", count);
        for (int i = 0; i < count; ++i) {
            kvl_audio_device d{};
            if (kva_device_info(i, &d) == 0)
                std::printf("  %d: %s [%s] in %d out %d %.0f Hz%s%s\n", i, d.name, d.host_api,
                            d.max_input_channels, d.max_output_channels, d.default_rate,
                            d.is_default_input ? " default-in" : "",
                            d.is_default_output ? " default-out" : "");
        }
    }
};
const auto* const jack_env = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

using kvtest::AudioPtr;
using kvtest::utc_now;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A stretch of captured tone: first and one-past-last sample above half level.
struct Pulse {
    long on, off;
};

// Pulses of a tone of amplitude amp: a 2 ms sliding rms above half the tone's rms.
std::vector<Pulse> pulses(const std::vector<float>& x, double amp)
{
    const int w = 24;
    const double thr = 0.5 * amp / std::sqrt(2.0);
    std::vector<Pulse> out;
    double s = 0.0;
    bool on = false;
    for (long i = 0; i < long(x.size()); ++i) {
        s += double(x[size_t(i)]) * x[size_t(i)];
        if (i >= w)
            s -= double(x[size_t(i - w)]) * x[size_t(i - w)];
        const bool now = i >= w - 1 && std::sqrt(std::max(0.0, s) / w) > thr;
        // The window is centred w/2 samples back.
        if (now && !on)
            out.push_back({i - w / 2, -1});
        if (!now && on)
            out.back().off = i - w / 2;
        on = now;
    }
    if (on)
        out.back().off = long(x.size());
    return out;
}

double rms_db(const std::vector<float>& x, long from, long to)
{
    double s = 0.0;
    for (long i = from; i < to; ++i)
        s += double(x[size_t(i)]) * x[size_t(i)];
    return 10.0 * std::log10(s / double(to - from));
}

// Frequency from the upward zero crossings (linearly interpolated) in [from, to).
double tone_hz(const std::vector<float>& x, long from, long to, int rate)
{
    double first = -1.0, last = -1.0;
    int n = 0;
    for (long i = from + 1; i < to; ++i) {
        const double a = x[size_t(i - 1)], b = x[size_t(i)];
        if (a < 0.0 && b >= 0.0) {
            const double t = double(i - 1) + a / (a - b);
            if (first < 0.0)
                first = t;
            last = t;
            ++n;
        }
    }
    return n > 1 ? (n - 1) * rate / (last - first) : 0.0;
}

class ThroughJack : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvjack::need_server(jack_up);
        if (IsSkipped() || HasFatalFailure())
            return;
        dev_ = kvjack::find_device(kva_device_count(), kva_device_info);
        ASSERT_GE(dev_, 0) << "PortAudio shows no JACK device";
        a_.reset(kva_create());
        ASSERT_TRUE(a_);
    }

    // Capture at 48000 Hz into a 30 s ring, play the steps from `when` on,
    // and wire the output ports to the input ports.
    void start(const std::vector<kvl_step>& steps, double when)
    {
        tx_ = kvtest::started_tx(steps, 48000, kLevel);
        ASSERT_TRUE(tx_);
        ASSERT_EQ(kva_start_input(a_.get(), dev_, 0, 30.0), 0) << kva_error(a_.get());
        ASSERT_EQ(kva_start_output_at(a_.get(), dev_, tx_.get(), when), 0) << kva_error(a_.get());
        ASSERT_EQ(kvjack::connect_loopback(), 2);
    }

    // Waits until `done` holds or `limit` UTC seconds, noting (time, W) pairs.
    template <class Done>
    void poll_until(double limit, Done done)
    {
        while (utc_now() < limit && !done()) {
            note();
            sleep_s(0.005);
        }
        note();
    }
    void note() { polls_.push_back({utc_now(), a_->written.load(std::memory_order_acquire)}); }
    // Everything captured so far; sample k is the k-th since the start.
    std::vector<float> captured()
    {
        std::vector<float> x(30 * kRate);
        x.resize(size_t(kva_last(a_.get(), x.data(), int(x.size()))));
        EXPECT_LT(x.size(), size_t(28 * kRate));  // the copy started at sample 0
        return x;
    }
    // UTC time at which capture sample k was taken, the newest sample of a
    // block counting as taken when the block reached the ring. From the polls
    // within half a second of it, so that a server clock that runs late under
    // load does not bend the estimate.
    double arrival(long k) const
    {
        double t = 1e300;
        for (const Poll& p : polls_)
            if (std::labs(long(p.written) - k) < kRate / 2)
                t = std::min(t, p.time - double(p.written - k) / kRate);
        return t;
    }

    static constexpr int kRate = 12000;
    static constexpr double kLevel = 0.5;
    static constexpr double kPeriod = 1024.0 / 48000.0;
    int dev_ = -1;
    AudioPtr a_;
    kvtest::TxPtr tx_;
    struct Poll {
        double time;
        int64_t written;
    };
    std::vector<Poll> polls_;
};

TEST_F(ThroughJack, DeviceAndStreamInformation)
{
    kvl_audio_device d{};
    ASSERT_EQ(kva_device_info(dev_, &d), 0);
    EXPECT_STREQ(d.host_api, "JACK Audio Connection Kit");
    EXPECT_EQ(d.max_input_channels, 2);
    EXPECT_EQ(d.max_output_channels, 2);
    EXPECT_EQ(d.default_rate, 48000.0);

    ASSERT_EQ(kva_start_input(a_.get(), dev_, 0, 10.0), 0) << kva_error(a_.get());
    EXPECT_STREQ(kva_error(a_.get()), "");
    EXPECT_EQ(a_->in_channels, 2);
    float x[4] = {};
    EXPECT_EQ(kva_push(a_.get(), x, 2, 2), -1);
    EXPECT_STREQ(kva_error(a_.get()), "push needs device KVL_AUDIO_NONE");
    const double t0 = utc_now();
    sleep_s(1.0);
    kvl_audio_stats st{};
    kva_input_stats(a_.get(), &st);
    EXPECT_EQ(st.rate, 12000);
    EXPECT_GE(st.latency, 0.0);
    EXPECT_NEAR(st.seconds, utc_now() - t0, 0.15);
    EXPECT_EQ(st.peak_dbfs, -120.0);  // the dummy backend captures silence
    std::printf("input latency %.4f s, overruns %d\n", st.latency, st.overruns);
    kva_stop_input(a_.get());
    EXPECT_EQ(a_->in_stream, nullptr);
    EXPECT_EQ(a_->ring, nullptr);
}

TEST_F(ThroughJack, ReadingAFullRingKeepsClearOfTheProducer)
{
    // A 1.5 s ring (18000 samples) after 2 s of capture: the copy keeps a
    // slack of min(C, N / 2) = 9000 samples to the slot written next.
    ASSERT_EQ(kva_start_input(a_.get(), dev_, 0, 1.5), 0) << kva_error(a_.get());
    ASSERT_EQ(a_->ring_len, 18000);
    sleep_s(2.0);
    std::vector<float> x(30000);
    EXPECT_EQ(kva_last(a_.get(), x.data(), 30000), 9000);
    EXPECT_EQ(kva_last(a_.get(), x.data(), 100), 100);
}

TEST_F(ThroughJack, RatesTheServerDoesNotRunFail)
{
    EXPECT_EQ(kva_start_input(a_.get(), dev_, 44100, 10.0), -1);
    const std::string in = kva_error(a_.get());
    EXPECT_EQ(in.rfind("cannot open the input device: ", 0), 0u) << in;
    EXPECT_GT(in.size(), std::string("cannot open the input device: ").size());
    EXPECT_EQ(a_->running, 0);
    EXPECT_EQ(a_->in_stream, nullptr);
    EXPECT_EQ(a_->ring, nullptr);

    kvtest::TxPtr tx = kvtest::started_tx({kvtest::carrier(1.0)}, 44100);
    ASSERT_TRUE(tx);
    EXPECT_EQ(kva_start_output(a_.get(), dev_, tx.get()), -1);
    const std::string out = kva_error(a_.get());
    EXPECT_EQ(out.rfind("cannot open the output device: ", 0), 0u) << out;
    EXPECT_EQ(a_->out_stream, nullptr);
    EXPECT_EQ(a_->tx, nullptr);
    EXPECT_EQ(kva_output_active(a_.get()), 0);
}

TEST_F(ThroughJack, SequenceIsCapturedWithItsLevelTimingAndTone)
{
    // carrier 1 s, pause 1 s, carrier 1 s, starting in 1 s.
    const double when = utc_now() + 1.0;
    start({kvtest::carrier(1.0), kvtest::pause(1.0), kvtest::carrier(1.0)}, when);
    EXPECT_EQ(kva_output_active(a_.get()), 1);
    const double lat_out = kva_output_latency(a_.get());
    EXPECT_GT(lat_out, 0.0);
    EXPECT_LT(lat_out, 0.5);
    const double t_end = when + 3.005 + lat_out;
    poll_until(t_end + 2.0, [&] { return kva_output_active(a_.get()) == 0; });
    EXPECT_EQ(kva_output_active(a_.get()), 0) << "the stream completes after the sequence";
    EXPECT_LT(utc_now(), t_end + 1.0);
    poll_until(utc_now() + 0.2, [] { return false; });  // the tail reaches the ring

    kvl_audio_stats st{};
    kva_input_stats(a_.get(), &st);
    const double started = kva_output_started(a_.get());
    EXPECT_NEAR(started, when, 0.05);
    const std::vector<float> x = captured();
    const std::vector<Pulse> p = pulses(x, kLevel);
    ASSERT_EQ(p.size(), 2u);
    std::printf("pulses at %ld-%ld and %ld-%ld; output latency %.4f s, input latency %.4f s\n",
                p[0].on, p[0].off, p[1].on, p[1].off, lat_out, st.latency);

    // Durations in capture samples: 1 s on, 1 s off, 1 s on.
    EXPECT_NEAR(double(p[0].off - p[0].on), kRate, 0.005 * kRate);
    EXPECT_NEAR(double(p[1].on - p[0].off), kRate, 0.005 * kRate);
    EXPECT_NEAR(double(p[1].off - p[1].on), kRate, 0.005 * kRate);
    // Nothing outside the pulses.
    for (long i = 0; i < p[0].on - 60; ++i)
        ASSERT_LT(std::fabs(x[size_t(i)]), 1e-4) << i;
    for (long i = p[1].off + 60; i < long(x.size()); ++i)
        ASSERT_LT(std::fabs(x[size_t(i)]), 1e-4) << i;

    for (const Pulse& q : p) {
        const long from = q.on + kRate / 10, to = q.off - kRate / 10;
        EXPECT_NEAR(rms_db(x, from, to), 20.0 * std::log10(kLevel / std::sqrt(2.0)), 0.1);
        EXPECT_NEAR(tone_hz(x, from, to, kRate), 1000.0, 0.1);
    }

    // The captured start lies within the latencies of the time the first
    // sample reached the converter: the callback's converter time runs a
    // buffer beyond the stream's reported latency, and the connection of the
    // client to itself adds up to one period.
    const double onset = arrival(p[0].on);
    const double slack = lat_out + st.latency + 2 * kPeriod + 0.02;
    std::printf(
        "first sample at the converter %.4f s after the wanted time; captured %.4f s "
        "from it\n",
        started - when, onset - started);
    EXPECT_NEAR(onset, started, slack);
}

TEST_F(ThroughJack, StartTwoSecondsAheadStaysSilentUntilThen)
{
    const double when = utc_now() + 2.0;
    start({kvtest::carrier(0.5)}, when);
    poll_until(when - 0.1, [] { return false; });
    EXPECT_EQ(kva_output_started(a_.get()), 0.0) << "started before the wanted time";
    EXPECT_EQ(kva_output_active(a_.get()), 1);
    kvl_tx_report rep{};
    kvtx_status(tx_.get(), &rep);
    EXPECT_EQ(rep.elapsed, 0.0);
    const std::vector<float> before = captured();
    for (float v : before)
        ASSERT_EQ(v, 0.0f);

    poll_until(when + 0.5, [&] { return kva_output_started(a_.get()) != 0.0; });
    const double started = kva_output_started(a_.get());
    ASSERT_NE(started, 0.0);
    EXPECT_NEAR(started, when, 0.05);
    poll_until(when + 2.0, [&] { return kva_output_active(a_.get()) == 0; });
    poll_until(utc_now() + 0.2, [] { return false; });

    kvl_audio_stats st{};
    kva_input_stats(a_.get(), &st);
    const std::vector<float> x = captured();
    const std::vector<Pulse> p = pulses(x, kLevel);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NEAR(double(p[0].off - p[0].on), 0.5 * kRate, 0.005 * kRate);
    EXPECT_NEAR(arrival(p[0].on), when,
                kva_output_latency(a_.get()) + st.latency + 2 * kPeriod + 0.02);
}

TEST_F(ThroughJack, StoppingOutputMidSequenceEndsIt)
{
    const double when = utc_now() + 1.0;
    start({kvtest::carrier(1.0), kvtest::pause(1.0), kvtest::carrier(1.0)}, when);
    poll_until(when + 1.0, [&] { return kva_output_started(a_.get()) != 0.0; });
    const double started = kva_output_started(a_.get());
    ASSERT_NE(started, 0.0);
    poll_until(started + 0.4, [] { return false; });
    kva_stop_output(a_.get());
    EXPECT_EQ(kva_output_active(a_.get()), 0);
    EXPECT_EQ(a_->out_stream, nullptr);
    EXPECT_EQ(a_->tx, nullptr);
    kvl_tx_report rep{};
    kvtx_status(tx_.get(), &rep);
    const double elapsed = rep.elapsed;
    EXPECT_LT(elapsed, 0.7);
    poll_until(utc_now() + 1.5, [] { return false; });
    kvtx_status(tx_.get(), &rep);
    EXPECT_EQ(rep.elapsed, elapsed) << "nothing renders after the stop";

    const std::vector<float> x = captured();
    const std::vector<Pulse> p = pulses(x, kLevel);
    ASSERT_EQ(p.size(), 1u);
    const double seconds = double(p[0].off - p[0].on) / kRate;
    EXPECT_GT(seconds, 0.35);
    EXPECT_LT(seconds, 0.4 + kva_output_latency(a_.get()) + 2 * kPeriod + 0.05);
    for (long i = p[0].off + 60; i < long(x.size()); ++i)
        ASSERT_EQ(x[size_t(i)], 0.0f) << i;
    // The capture runs on.
    EXPECT_GT(long(x.size()), p[0].off + kRate);
}

}  // namespace
