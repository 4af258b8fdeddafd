// Beacon schedules: the starts aligned to UTC, the checks of --every and
// --offset, the start lines, and the loop under a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "rig/schedule.h"

namespace {

// 2024-05-01 12:00:00 UTC.
constexpr double kNoon = 1714564800.0;

kvrig::schedule make(double every_min, double offset_s)
{
    kvrig::schedule s;
    std::string error;
    EXPECT_TRUE(kvrig::schedule::make(every_min, offset_s, &s, &error)) << error;
    return s;
}

// Time that passes only when the program sleeps or works.
class fake_clock : public kvrig::clock {
public:
    explicit fake_clock(double t) : t_(t) {}
    double now() override { return t_; }
    bool sleep_until(double t, const volatile std::sig_atomic_t* quit) override
    {
        if (quit && *quit)
            return false;
        t_ = std::max(t_, t);
        return true;
    }
    void pass(double s) { t_ += s; }

private:
    double t_;
};

// What the loop printed.
std::string printed(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f))
        text += buf;
    std::fclose(f);
    return text;
}

TEST(Schedule, EveryAndOffsetAreChecked)
{
    struct Case {
        double every, offset;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {1, 0, nullptr},
        {10, 599.5, nullptr},
        {1440, 0, nullptr},
        {0.5, 0, "--every expects minutes from 1 to 1440"},
        {1441, 0, "--every expects minutes from 1 to 1440"},
        {NAN, 0, "--every expects minutes from 1 to 1440"},
        {2, 120, "--offset expects seconds within the period (0 to below 120)"},
        {2, -1, "--offset expects seconds within the period (0 to below 120)"},
        {2, NAN, "--offset expects seconds within the period (0 to below 120)"},
    };
    for (const Case& c : cases) {
        kvrig::schedule s;
        std::string error;
        EXPECT_EQ(kvrig::schedule::make(c.every, c.offset, &s, &error), c.error == nullptr)
            << c.every << " " << c.offset;
        EXPECT_EQ(error, c.error ? c.error : "");
    }
}

TEST(Schedule, StartsAlignToUtc)
{
    struct Case {
        double every, offset, t, after, start;
    };
    const double none = -1.0e300;
    const Case cases[] = {
        {1, 0, kNoon + 0.5, none, kNoon + 60},           // the next minute
        {1, 0, kNoon, none, kNoon},                      // exactly on a start
        {1, 0, kNoon, kNoon, kNoon + 60},                // that start was sent
        {2, 30, kNoon + 31, none, kNoon + 150},          // even minutes + 30 s
        {2, 30, kNoon - 100, none, kNoon - 90},          // 11:58:20 -> 11:58:30
        {10, 0, kNoon + 1, none, kNoon + 600},           // on the tens of minutes
        {1, 0, kNoon + 70, kNoon, kNoon + 120},          // a long sequence skips a start
        {60, 15, kNoon + 3600 - 1, none, kNoon + 3615},  // hourly at :00:15
    };
    for (const Case& c : cases) {
        const kvrig::schedule s = make(c.every, c.offset);
        EXPECT_EQ(s.next_start(c.t, c.after), c.start)
            << c.every << " min +" << c.offset << " s at " << c.t - kNoon;
    }
}

TEST(Schedule, StartLineGivesTheUtcTime)
{
    EXPECT_EQ(kvrig::start_line("kavrolive", 1, kNoon),
              "kavrolive: transmission 1 at 2024-05-01 12:00:00 UTC");
    EXPECT_EQ(kvrig::start_line("kavrolive", 12, kNoon + 3599.6),
              "kavrolive: transmission 12 at 2024-05-01 13:00:00 UTC");
}

TEST(BeaconLoop, TwoTransmissionsOneMinuteApart)
{
    fake_clock c(kNoon + 12.25);
    const kvrig::schedule s = make(1, 0);
    std::vector<double> sent, heard;
    kvrig::beacon_hooks hooks;
    hooks.transmit = [&](double start) {
        EXPECT_EQ(c.now(), start);
        sent.push_back(start);
        c.pass(38.0);  // a sequence of 38 s
        return 0;
    };
    hooks.listen = [&](double until) {
        heard.push_back(until);
        c.pass(until - c.now());
        return 0;
    };
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    volatile std::sig_atomic_t quit = 0;
    EXPECT_EQ(kvrig::run_beacon(s, c, hooks, &quit, out, "kavrolive", 2), 0);
    EXPECT_EQ(sent, (std::vector<double>{kNoon + 60, kNoon + 120}));
    EXPECT_EQ(heard, sent) << "decoding until each start";
    EXPECT_EQ(printed(out),
              "kavrolive: transmission 1 at 2024-05-01 12:01:00 UTC\n"
              "kavrolive: transmission 2 at 2024-05-01 12:02:00 UTC\n");
}

TEST(BeaconLoop, TransmitIsCalledTheLeadBeforeEachStart)
{
    // 12:00:59.5: the start at 12:01:00 is too close for a lead of 0.8 s.
    fake_clock c(kNoon + 59.5);
    const kvrig::schedule s = make(1, 0);
    std::vector<double> woke, starts, heard;
    kvrig::beacon_hooks hooks;
    hooks.lead = 0.8;
    hooks.transmit = [&](double start) {
        woke.push_back(c.now());
        starts.push_back(start);
        c.pass(30.0);
        return 0;
    };
    hooks.listen = [&](double until) {
        heard.push_back(until);
        return 0;  // returns early: the loop sleeps the rest
    };
    std::FILE* out = std::tmpfile();
    volatile std::sig_atomic_t quit = 0;
    EXPECT_EQ(kvrig::run_beacon(s, c, hooks, &quit, out, "kavrolive", 2), 0);
    EXPECT_EQ(starts, (std::vector<double>{kNoon + 120, kNoon + 180}));
    EXPECT_EQ(woke, (std::vector<double>{kNoon + 120 - 0.8, kNoon + 180 - 0.8}));
    EXPECT_EQ(heard, woke);
    EXPECT_EQ(printed(out),
              "kavrolive: transmission 1 at 2024-05-01 12:02:00 UTC\n"
              "kavrolive: transmission 2 at 2024-05-01 12:03:00 UTC\n");
}

TEST(BeaconLoop, EndsOnQuitOrTheFirstFailure)
{
    const kvrig::schedule s = make(2, 10);
    volatile std::sig_atomic_t quit = 0;
    {
        fake_clock c(kNoon);
        int sent = 0;
        kvrig::beacon_hooks hooks;
        hooks.transmit = [&](double) {
            // Interrupted during the third transmission.
            if (++sent == 3)
                quit = 1;
            return 0;
        };
        std::FILE* out = std::tmpfile();
        EXPECT_EQ(kvrig::run_beacon(s, c, hooks, &quit, out, "kavrolive"), 0);
        EXPECT_EQ(sent, 3);
        EXPECT_EQ(printed(out),
                  "kavrolive: transmission 1 at 2024-05-01 12:00:10 UTC\n"
                  "kavrolive: transmission 2 at 2024-05-01 12:02:10 UTC\n"
                  "kavrolive: transmission 3 at 2024-05-01 12:04:10 UTC\n");
    }
    {
        quit = 0;
        fake_clock c(kNoon);
        int sent = 0;
        kvrig::beacon_hooks hooks;
        hooks.transmit = [&](double) { return ++sent == 2 ? 1 : 0; };  // e.g. a device error
        std::FILE* out = std::tmpfile();
        EXPECT_EQ(kvrig::run_beacon(s, c, hooks, &quit, out, "kavrolive"), 1);
        EXPECT_EQ(sent, 2);
        std::fclose(out);
    }
    {
        quit = 1;  // interrupted before the first start
        fake_clock c(kNoon);
        kvrig::beacon_hooks hooks;
        hooks.transmit = [&](double) {
            ADD_FAILURE() << "transmitted after the interrupt";
            return 0;
        };
        std::FILE* out = std::tmpfile();
        EXPECT_EQ(kvrig::run_beacon(s, c, hooks, &quit, out, "kavrolive"), 0);
        EXPECT_EQ(printed(out), "");
    }
}

TEST(BeaconLoop, SystemClockSleepEndsOnQuit)
{
    kvrig::clock& c = kvrig::system_clock();
    volatile std::sig_atomic_t quit = 1;
    const double t0 = c.now();
    EXPECT_FALSE(c.sleep_until(t0 + 30.0, &quit));
    quit = 0;
    EXPECT_TRUE(c.sleep_until(t0 + 0.05, &quit));
    EXPECT_GE(c.now(), t0 + 0.05);
    EXPECT_LT(c.now(), t0 + 5.0);
}

}  // namespace
