// ptt_guard: the transmitter is keyed while the guard says so and released by
// unkey(), by the guard's end, by a signal, by the watchdog and by the next
// run after one that died keyed; on the dummy rig in process, behind rigctld,
// and on a serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "rig/dummy_rig.h"
#include "rig/guard.h"
#include "rig/pty_pair.h"
#include "rig/radio.h"
#include "rig/rigctld.h"

namespace {

using namespace std::chrono_literals;
using kvrigtest::fake_modem;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Polls until done() or the time is up.
bool within(double seconds, const std::function<bool()>& done)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (!done()) {
        if (seconds_since(t0) > seconds)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string own_state(bool keyed) { return std::to_string(getpid()) + (keyed ? " 1\n" : " 0\n"); }

// A fresh state folder for each test.
std::string state_dir()
{
    char name[] = "rig_state_XXXXXX";
    return mkdtemp(name) ? std::string(name) : std::string();
}

// SIGINT handled as kavrolive handles it, restored after the test.
class interrupt_handler {
public:
    interrupt_handler()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) { kvrig::unkey_from_signal(); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_);
    }
    ~interrupt_handler() { sigaction(SIGINT, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// A line that counts its calls and fails when told to.
class fake_line : public kvrig::ptt_line {
public:
    std::atomic<bool> key_ok{true}, unkey_ok{true}, on{false};
    std::atomic<int> keys{0}, unkeys{0};

    bool key() override
    {
        ++keys;
        if (!key_ok)
            return fail("fake: key refused");
        on = true;
        return true;
    }
    bool unkey() override
    {
        ++unkeys;
        if (!unkey_ok)
            return fail("fake: unkey refused");
        on = false;
        return true;
    }
    std::optional<bool> keyed() override { return on.load(); }
    std::string identity() const override { return "fake line"; }
};

// A guard on CAT PTT of the dummy rig, in process or behind rigctld.
class CatGuard : public kvrigtest::DummyRig {
protected:
    void SetUp() override
    {
        kvrigtest::DummyRig::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        line_ = kvrig::make_cat_ptt(*radio_);
        settings_.state_dir = state_dir();
        ASSERT_FALSE(settings_.state_dir.empty());
    }
    std::unique_ptr<kvrig::ptt_guard> make()
    {
        std::string error;
        auto g = kvrig::ptt_guard::make(*line_, settings_, &error);
        EXPECT_TRUE(g) << error;
        return g;
    }
    bool ptt() { return radio_->get_ptt().value_or(true); }

    std::unique_ptr<kvrig::ptt_line> line_;
    kvrig::guard_settings settings_;
};

TEST_P(CatGuard, KeyedUntilUnkeyAndTheStateFileSaysSo)
{
    auto g = make();
    ASSERT_TRUE(g);
    EXPECT_EQ(slurp(g->state_file()), own_state(false));
    ASSERT_TRUE(g->key()) << g->last_error();
    EXPECT_TRUE(g->keyed());
    EXPECT_TRUE(ptt());
    EXPECT_EQ(slurp(g->state_file()), own_state(true));
    ASSERT_TRUE(g->unkey());
    EXPECT_FALSE(g->keyed());
    EXPECT_FALSE(ptt());
    EXPECT_EQ(slurp(g->state_file()), own_state(false));
    EXPECT_FALSE(g->watchdog_fired());
}

TEST_P(CatGuard, EndOfTheGuardUnkeysAndRemovesTheStateFile)
{
    auto g = make();
    ASSERT_TRUE(g);
    const std::string file = g->state_file();
    ASSERT_TRUE(g->key());
    ASSERT_TRUE(ptt());
    g.reset();
    EXPECT_FALSE(ptt());
    EXPECT_FALSE(exists(file));
}

TEST_P(CatGuard, InterruptUnkeysThroughTheWatchdogThread)
{
    auto g = make();
    ASSERT_TRUE(g);
    interrupt_handler handler;
    ASSERT_TRUE(g->key());
    ASSERT_TRUE(ptt());
    raise(SIGINT);
    EXPECT_TRUE(within(2.0, [&] { return !ptt(); }));
    EXPECT_TRUE(within(1.0, [&] { return !g->keyed(); }));
    EXPECT_TRUE(g->interrupted());
    EXPECT_FALSE(g->watchdog_fired());
    // The run is ending: no new keying.
    EXPECT_FALSE(g->key());
    EXPECT_EQ(g->last_error(), "ptt: interrupted");
    EXPECT_FALSE(ptt());
}

TEST_P(CatGuard, WatchdogUnkeysAfterMaxKeyWhateverTheMainThreadDoes)
{
    // A margin of over a second between the look and max_key: a loaded
    // machine may hold the test thread long past its sleep.
    settings_.max_key = 1.5;
    auto g = make();
    ASSERT_TRUE(g);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g->key());
    // The main thread is busy elsewhere (a stuck audio loop) and calls nothing.
    std::this_thread::sleep_for(150ms);
    if (seconds_since(t0) < 1.5) {
        EXPECT_TRUE(ptt()) << "released before max_key";
    }
    EXPECT_TRUE(within(5.0, [&] { return g->watchdog_fired(); }));
    EXPECT_GE(seconds_since(t0), 1.5);
    EXPECT_FALSE(ptt());
    EXPECT_FALSE(g->keyed());
    EXPECT_EQ(slurp(g->state_file()), own_state(false));
    // The next keying starts a new watch.
    ASSERT_TRUE(g->key());
    EXPECT_FALSE(g->watchdog_fired());
    EXPECT_TRUE(ptt());
}

TEST_P(CatGuard, DelayRunsBetweenKeyAndAudio)
{
    settings_.delay_ms = 150;
    auto g = make();
    ASSERT_TRUE(g);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(g->key());
    EXPECT_GE(seconds_since(t0), 0.15);
    EXPECT_TRUE(ptt());
}

TEST_P(CatGuard, ASecondGuardOnTheLineIsRefused)
{
    auto g = make();
    ASSERT_TRUE(g);
    std::string error;
    EXPECT_FALSE(kvrig::ptt_guard::make(*line_, settings_, &error));
    EXPECT_EQ(error, "ptt: " + line_->identity() + " is in use by process " +
                         std::to_string(getpid()) + " (" + g->state_file() + ")");
    // Once the first is gone, the line is free again.
    g.reset();
    EXPECT_TRUE(make());
}

INSTANTIATE_TEST_SUITE_P(Rig, CatGuard, kvrigtest::both_places(), kvrigtest::place_name);

// A run keys a rigctld's rig and is killed with SIGKILL: the rig stays keyed
// (nothing ran in that process any more) until the next run's guard.
TEST(StaleRun, NextGuardReleasesTheRigOfAKilledRun)
{
    kvrigtest::rigctld server;
    if (!server.start())
        GTEST_SKIP() << server.why_not();
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        std::string error;
        auto r = kvrig::open(kvrig::kModelNetRigctl, server.address(), 0, &error);
        auto line = r ? kvrig::make_cat_ptt(*r) : nullptr;
        auto g = line ? kvrig::ptt_guard::make(*line, s, &error) : nullptr;
        const char ok = g && g->key() ? 'k' : 'x';
        (void)!write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    ASSERT_EQ(got, 'k');

    std::string error;
    auto r = kvrig::open(kvrig::kModelNetRigctl, server.address(), 0, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->get_ptt(), true);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r->get_ptt(), true) << "nothing released the rig";

    auto line = kvrig::make_cat_ptt(*r);
    const std::string file = kvrig::state_path(s.state_dir, line->identity());
    EXPECT_EQ(slurp(file), std::to_string(child) + " 1\n");
    auto g = kvrig::ptt_guard::make(*line, s, &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(r->get_ptt(), false);
    EXPECT_EQ(g->recovered(), "ptt: released " + line->identity() + ", left keyed by process " +
                                  std::to_string(child));
    EXPECT_EQ(slurp(file), own_state(false));
}

TEST(StaleRun, LineThatWouldNotUnkeyIsReleasedByTheNextGuard)
{
    fake_line line;
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    std::string error;
    auto g = kvrig::ptt_guard::make(line, s, &error);
    ASSERT_TRUE(g) << error;
    const std::string file = g->state_file();
    ASSERT_TRUE(g->key());
    line.unkey_ok = false;
    EXPECT_FALSE(g->unkey());
    EXPECT_EQ(g->last_error(), "fake: unkey refused");
    EXPECT_TRUE(g->keyed());
    g.reset();
    // Kept, still marked keyed, for the next run.
    EXPECT_EQ(slurp(file), own_state(true));
    EXPECT_TRUE(line.on);

    line.unkey_ok = true;
    g = kvrig::ptt_guard::make(line, s, &error);
    ASSERT_TRUE(g) << error;
    EXPECT_FALSE(line.on);
    EXPECT_EQ(g->recovered(),
              "ptt: released fake line, left keyed by process " + std::to_string(getpid()));
}

TEST(StaleRun, ReleaseThatFailsRefusesTheGuard)
{
    fake_line line;
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    const std::string file = kvrig::state_path(s.state_dir, line.identity());
    std::ofstream(file) << "4194999 1\n";
    line.unkey_ok = false;
    std::string error;
    EXPECT_FALSE(kvrig::ptt_guard::make(line, s, &error));
    EXPECT_EQ(error,
              "ptt: cannot release fake line, left keyed by process 4194999: fake: unkey refused");
    EXPECT_GE(line.unkeys.load(), 2) << "tried more than once";
    EXPECT_EQ(slurp(file), "4194999 1\n") << "kept for the next run";
}

TEST(Guard, FailedKeyLeavesTheLineReleased)
{
    fake_line line;
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    std::string error;
    auto g = kvrig::ptt_guard::make(line, s, &error);
    ASSERT_TRUE(g) << error;
    line.key_ok = false;
    EXPECT_FALSE(g->key());
    EXPECT_EQ(g->last_error(), "fake: key refused");
    EXPECT_FALSE(g->keyed());
    EXPECT_GE(line.unkeys.load(), 1);
    EXPECT_EQ(slurp(g->state_file()), own_state(false));
}

TEST(Guard, VoxKeepsNoStateFile)
{
    auto vox = kvrig::make_vox_ptt();
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    std::string error;
    auto g = kvrig::ptt_guard::make(*vox, s, &error);
    ASSERT_TRUE(g) << error;
    EXPECT_TRUE(g->key());
    EXPECT_TRUE(g->state_file().empty());
    EXPECT_TRUE(g->unkey());
}

// RTS and DTR come down inside the signal handler itself.
TEST(Guard, SerialLineDropsInsideTheHandler)
{
    kvrigtest::pty_pair pty;
    ASSERT_TRUE(pty.ok());
    fake_modem::fail = false;
    std::string error;
    auto line =
        kvrig::make_serial_ptt(pty.slave(), kvrig::ptt_method::rts, &error, fake_modem::calls());
    ASSERT_TRUE(line) << error;
    kvrig::guard_settings s;
    s.state_dir = state_dir();
    auto g = kvrig::ptt_guard::make(*line, s, &error);
    ASSERT_TRUE(g) << error;
    interrupt_handler handler;
    ASSERT_TRUE(g->key());
    ASSERT_EQ(fake_modem::bits.load() & TIOCM_RTS, TIOCM_RTS);
    raise(SIGINT);
    EXPECT_EQ(fake_modem::bits.load() & TIOCM_RTS, 0);
    EXPECT_TRUE(within(1.0, [&] { return !g->keyed(); }));
    EXPECT_TRUE(within(1.0, [&] { return slurp(g->state_file()) == own_state(false); }));
}

TEST(StateFile, NamedByTheLineInTheRuntimeFolder)
{
    const std::string a = kvrig::state_path("/run/x", "cat 2 127.0.0.1:4532");
    EXPECT_TRUE(std::regex_match(a, std::regex("/run/x/ptt-[0-9a-f]{16}\\.pid"))) << a;
    EXPECT_EQ(a, kvrig::state_path("/run/x", "cat 2 127.0.0.1:4532"));
    EXPECT_NE(a, kvrig::state_path("/run/x", "cat 2 127.0.0.1:4533"));
    EXPECT_NE(a, kvrig::state_path("/run/x", "rts /dev/ttyUSB0"));

    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(kvrig::default_state_dir(), "/run/user/1000/kavro");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(kvrig::default_state_dir(), "/tmp/kavro-" + std::to_string(getuid()));
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
