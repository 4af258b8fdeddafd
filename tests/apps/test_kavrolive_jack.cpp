// kavrolive on a real sound server: a private JACK server with the dummy
// backend, reached through PortAudio's JACK host API. One kavrolive decodes
// the server live while others transmit into it; this test process wires the
// transmitters' output ports to the decoder's input ports and adds white
// noise, since the decoders measure their signals against noise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_support.h"
#include "audio/jack_fixture.h"
#include "audio/jack_server.h"
#include "audio/kvaudio.h"
#include "rig/rigctld.h"
#include "sim/sim.h"
#include "support/child_program.h"
#include "support/run_program.h"
#include "support/sim_recording.h"

namespace {

const std::string kProg = KAVROLIVE_PATH;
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

using kvtest::utc_now;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A kavrolive process with its standard output and error in files.
struct Child : testprog::child {
    Child(const std::vector<std::string>& args, const std::string& name)
        : testprog::child(kProg, args, "kavrolive_jack_" + name)
    {
    }
};

// The ports of the server, "client:port".
std::vector<std::string> jack_ports()
{
    std::vector<std::string> v;
    // A client can hang on a server in trouble: the poll then sees no ports.
    FILE* p = popen("timeout 5 jack_lsp 2>/dev/null", "r");
    if (!p)
        return v;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        v.push_back(s);
    }
    pclose(p);
    return v;
}

// Ports of clients that were not in `before`, whose port name starts with tag.
std::vector<std::string> new_ports(const std::set<std::string>& before, const std::string& tag)
{
    std::vector<std::string> v;
    for (const std::string& p : jack_ports())
        if (!before.count(p) && p.find(":" + tag) != std::string::npos)
            v.push_back(p);
    std::sort(v.begin(), v.end());
    return v;
}

std::set<std::string> port_set()
{
    const std::vector<std::string> v = jack_ports();
    return {v.begin(), v.end()};
}

// Waits up to limit s for count new ports with the tag.
std::vector<std::string> wait_ports(const std::set<std::string>& before, const std::string& tag,
                                    size_t count, double limit)
{
    const double until = utc_now() + limit;
    std::vector<std::string> v;
    while ((v = new_ports(before, tag)).size() < count && utc_now() < until)
        sleep_s(0.005);
    return v;
}

// Connects outs[k] to ins[k] (each link tried three times, as a busy machine
// can make jack_connect fail now and then); the number of links made.
int wire(const std::vector<std::string>& outs, const std::vector<std::string>& ins)
{
    int n = 0;
    for (size_t k = 0; k < std::min(outs.size(), ins.size()); ++k)
        n += kvjack::connect(outs[k], ins[k]) ? 1 : 0;
    return n;
}

// White Gaussian noise of rms sigma on both channels of a PortAudio output
// stream of this process (its ports are then wired by the test).
class NoiseSource {
public:
    NoiseSource(int device, double sigma) : rng_(11, 0), sigma_(sigma)
    {
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = 2;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
        ok_ = Pa_OpenStream(&stream_, nullptr, &out, 48000, paFramesPerBufferUnspecified, paClipOff,
                            callback, this) == paNoError &&
              Pa_StartStream(stream_) == paNoError;
    }
    ~NoiseSource()
    {
        if (stream_) {
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }
    bool ok() const { return ok_; }

private:
    static int callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<NoiseSource*>(user);
        float* o = static_cast<float*>(output);
        for (unsigned long i = 0; i < 2 * frames; ++i)
            o[i] = static_cast<float>(self->sigma_ * self->rng_.gauss());
        return paContinue;
    }
    kvsim::Rng rng_;  // the callback thread's alone
    double sigma_;
    PaStream* stream_ = nullptr;
    bool ok_ = false;
};

// The device list of `kavrolive -l`: the index of the JACK device.
int jack_device(const std::string& list)
{
    for (const std::string& l : testprog::lines(list))
        if (l.size() > 36 && l.substr(20, 16) == "JACK Audio Conne")
            return std::atoi(l.c_str());
    return -1;
}

// A spot line: its UTC time of day, display name and what follows " : ".
struct Spot {
    double seconds = -1;
    std::string name, tail;
};

std::vector<Spot> spots_of(const std::string& out)
{
    std::vector<Spot> v;
    for (const std::string& l : testprog::lines(out)) {
        int h, m;
        double s;
        const size_t colon = l.find(" : ");
        if (l.size() < 37 || colon == std::string::npos ||
            std::sscanf(l.c_str() + 11, "%2d:%2d:%lf", &h, &m, &s) != 3)
            continue;
        v.push_back({h * 3600.0 + m * 60.0 + s, l.substr(36, colon - 36), l.substr(colon + 3)});
    }
    return v;
}

double day_seconds(double utc) { return std::fmod(utc, 86400.0); }

class KavroliveJack : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvjack::need_server(jack_up);
        if (IsSkipped() || HasFatalFailure())
            return;
        // PortAudio of this process (noise, capture) numbers the devices as
        // kavrolive does.
        dev_ = kvjack::find_device(kva_device_count(), kva_device_info);
        ASSERT_GE(dev_, 0) << "PortAudio shows no JACK device";
        const testprog::Outcome r = testprog::run_program(kProg, {"-l"}, "kavrolive_jack_", 30);
        ASSERT_EQ(r.status, 0) << r.err;
        list_ = r.out;
        ASSERT_EQ(jack_device(r.out), dev_) << r.out;
    }
    int dev_ = -1;
    std::string list_;
};

TEST_F(KavroliveJack, DeviceList)
{
    const auto out = testprog::lines(list_);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], " #  in out    rate  host API          name");
    char want[256];
    std::snprintf(want, sizeof want, "%2d %3d %3d %7.0f  %-16.16s  ", dev_, 2, 2, 48000.0,
                  "JACK Audio Connection Kit");
    bool found = false;
    for (const std::string& l : out)
        if (l.rfind(want, 0) == 0) {
            found = true;
            // The one JACK device is PortAudio's default in and out here.
            EXPECT_NE(l.find("  [default input]  [default output]"), std::string::npos) << l;
        }
    EXPECT_TRUE(found) << want << "\n" << list_;
}

TEST_F(KavroliveJack, CtrlCEndsATransmissionWithARamp)
{
    // This process captures what the transmitter plays.
    kvtest::AudioPtr cap(kva_create());
    ASSERT_TRUE(cap);
    std::set<std::string> before = port_set();
    ASSERT_EQ(kva_start_input(cap.get(), dev_, 0, 30.0), 0) << kva_error(cap.get());
    const std::vector<std::string> ins = wait_ports(before, "in_", 2, 5.0);
    ASSERT_EQ(ins.size(), 2u);

    before = port_set();
    Child tx({"-s", "carrier:30", "-o", std::to_string(dev_), "-a", "1000"}, "ctrlc");
    const std::vector<std::string> outs = wait_ports(before, "out_", 2, 10.0);
    ASSERT_EQ(wire(outs, ins), 2);
    sleep_s(2.0);
    const double sent = utc_now();
    const int64_t at_signal = cap->written.load();
    kill(tx.pid, SIGINT);
    const int status = tx.wait(5.0);
    const double took = utc_now() - sent;
    EXPECT_EQ(status, 0) << tx.stderr_text();
    EXPECT_LT(took, 1.0);
    sleep_s(0.3);
    std::vector<float> x(30 * 12000);
    x.resize(size_t(kva_last(cap.get(), x.data(), int(x.size()))));
    const int64_t first = cap->written.load() - int64_t(x.size());

    // The carrier ends within the polling interval (50 ms) and the output
    // latency after the signal, with a ramp: no sample jumps from the
    // carrier's level to silence.
    const double amp = 0.5;
    long last_loud = -1;
    for (long i = 0; i < long(x.size()); ++i)
        if (std::fabs(x[size_t(i)]) > 0.5 * amp)
            last_loud = i;
    ASSERT_GT(last_loud, 0) << "no carrier captured";
    const double after_signal = double(first + last_loud - at_signal) / 12000.0;
    EXPECT_GT(after_signal, -0.05);
    EXPECT_LT(after_signal, 0.05 + 0.2)
        << "output latency of the dummy server: a few periods of 21 ms";
    // From 90 % to 10 % of the carrier's envelope takes about the 5 ms ramp.
    long quiet = last_loud;
    while (quiet < long(x.size()) && std::fabs(x[size_t(quiet)]) > 0.02 * amp)
        ++quiet;
    double peak = 0;
    for (long i = last_loud - 24; i < last_loud; ++i)
        peak = std::max(peak, double(std::fabs(x[size_t(i)])));
    EXPECT_GT(quiet - last_loud, 12) << "a cut instead of a ramp";
    EXPECT_LT(quiet - last_loud, 240);

    const std::string err = tx.stderr_text();
    EXPECT_NE(err.find("kavrolive: transmitting 1 step(s), 30.0 s, tone 1000 Hz at 48000 Hz on '"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" s  step 1: carrier\n"), std::string::npos) << err;
    double elapsed = 0;
    const size_t at = err.find("kavrolive: stopped after ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "kavrolive: stopped after %lf s\n", &elapsed), 1);
    EXPECT_NEAR(elapsed, 2.0, 0.5);
}

TEST_F(KavroliveJack, SequencesShowTheirSteps)
{
    // Trailing comma, one step; pauses named by their PTT state.
    std::set<std::string> before = port_set();
    Child tx({"-s", "pause:0.3,rest:0.3,carrier:0.3,", "-o", std::to_string(dev_)}, "steps");
    EXPECT_EQ(tx.wait(20.0), 0) << tx.stderr_text();
    const std::string err = tx.stderr_text();
    const auto l = testprog::lines(err);
    ASSERT_GE(l.size(), 5u) << err;
    EXPECT_NE(err.find("kavrolive: transmitting 3 step(s), 0.9 s, tone 1500 Hz at 48000 Hz on '"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" s  step 1: pause (PTT held)\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" s  step 2: pause (PTT released)\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" s  step 3: carrier\n"), std::string::npos) << err;
    EXPECT_EQ(l.back().rfind("kavrolive: done after ", 0), 0u) << err;

    // Identification in Morse code: the -C callsign at the item's speed.
    Child id({"-s", "cw:40", "-C", "K1ABC", "-o", std::to_string(dev_)}, "cw");
    EXPECT_EQ(id.wait(20.0), 0) << id.stderr_text();
    EXPECT_NE(id.stderr_text().find(" s  step 1: cw\n"), std::string::npos) << id.stderr_text();
    Child nocall({"-s", "cw", "-o", std::to_string(dev_)}, "cw_nocall");
    EXPECT_EQ(nocall.wait(20.0), 2);
    EXPECT_EQ(nocall.stderr_text(), "kavrolive: cw needs -C CALL\n");
}

TEST_F(KavroliveJack, LiveLoopPassesUntilSignalled)
{
    // The capture callback, the passes (1 s apart, on noise) and the signal
    // handler together; CI runs this under ThreadSanitizer as well.
    std::set<std::string> before = port_set();
    Child rx({"-d", std::to_string(dev_), "-P", "1", "-v", "-p", "all,pi4"}, "loop");
    const std::vector<std::string> rx_in = wait_ports(before, "in_", 2, 10.0);
    ASSERT_EQ(rx_in.size(), 2u);
    before = port_set();
    NoiseSource noise(dev_, 0.05);
    ASSERT_TRUE(noise.ok());
    ASSERT_EQ(wire(wait_ports(before, "out_", 2, 5.0), rx_in), 2);
    sleep_s(35.0);
    kill(rx.pid, SIGTERM);
    ASSERT_EQ(rx.wait(60.0), 0) << rx.stderr_text();
    const std::string err = rx.stderr_text();
    EXPECT_EQ(rx.stdout_text(), "");
    // A status line per period with -v, and a last one after the signal.
    int status_lines = 0, passes = 0;
    for (const std::string& l : testprog::lines(err)) {
        const size_t at = l.find(" overrun(s), ");
        if (l.rfind("[", 0) != 0 || at == std::string::npos)
            continue;
        ++status_lines;
        passes = std::atoi(l.c_str() + at + 13);
        EXPECT_NE(l.find(" dBFS rms, 12000 Hz, "), std::string::npos) << l;
    }
    EXPECT_GE(status_lines, 25) << err;
    EXPECT_GE(passes, 1) << err;
    // Noise of rms 0.05 per channel at 48 kHz: -36 dBFS rms after the mix
    // to mono (-3 dB) and the low-pass to 4.8 kHz (-7 dB).
    const size_t at = err.rfind(" dBFS peak, ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NEAR(std::atof(err.c_str() + at + 12), -36.0, 3.0) << err;
}

TEST_F(KavroliveJack, StatusLineEveryTwentiethPeriod)
{
    // Without -v: one status line after 20 periods, and one at the end.
    Child rx({"-d", std::to_string(dev_), "-P", "1"}, "status");
    sleep_s(23.0);
    kill(rx.pid, SIGINT);
    ASSERT_EQ(rx.wait(30.0), 0) << rx.stderr_text();
    int status_lines = 0;
    for (const std::string& l : testprog::lines(rx.stderr_text()))
        if (l.rfind("[", 0) == 0 && l.find("] level ") != std::string::npos)
            ++status_lines;
    EXPECT_EQ(status_lines, 2) << rx.stderr_text();
}

TEST_F(KavroliveJack, TransmittedFramesDecodedLive)
{
    const std::string dev = std::to_string(dev_);
    const std::string call = "DL1ABC", loc = "JO62";

    // The decoder, and white noise into its inputs (rms 0.5 at 48 kHz: the
    // frames at the default level 0.5 arrive some 4 dB above noise in 2500 Hz).
    std::set<std::string> before = port_set();
    Child rx({"-d", dev, "-p", "all,pi4", "-v"}, "rx");
    const std::vector<std::string> rx_in = wait_ports(before, "in_", 2, 10.0);
    ASSERT_EQ(rx_in.size(), 2u);
    before = port_set();
    NoiseSource noise(dev_, 0.5);
    ASSERT_TRUE(noise.ok());
    const std::vector<std::string> noise_out = wait_ports(before, "out_", 2, 5.0);
    ASSERT_EQ(wire(noise_out, rx_in), 2);

    // KVL, a 2 s pause, OPERA; then a PI4 frame at 800 Hz. The frames start
    // when the transmitter's ports appear (the first sample reaches them then).
    before = port_set();
    Child tx1({"-s", "kvl,pause:2,classic", "-C", call, "-L", loc, "-o", dev}, "tx1");
    std::vector<std::string> outs = wait_ports(before, "out_", 2, 10.0);
    const double kvl_start = utc_now();
    ASSERT_EQ(wire(outs, rx_in), 2);
    ASSERT_EQ(tx1.wait(120.0), 0) << tx1.stderr_text();
    before = port_set();
    Child tx2({"-s", "pi4", "-C", call, "-a", "800", "-o", dev}, "tx2");
    outs = wait_ports(before, "out_", 2, 10.0);
    const double pi4_start = utc_now();
    ASSERT_EQ(wire(outs, rx_in), 2);
    ASSERT_EQ(tx2.wait(60.0), 0) << tx2.stderr_text();
    // The last frame is reported within P + 1 s of its end, plus the pass.
    sleep_s(8.0);
    kill(rx.pid, SIGINT);
    ASSERT_EQ(rx.wait(30.0), 0) << rx.stderr_text();

    const std::string out = rx.stdout_text(), err = rx.stderr_text();
    std::printf("transmitter:\n%s%s", tx1.stderr_text().c_str(), tx2.stderr_text().c_str());
    std::printf("decoder, standard output:\n%sdecoder, standard error:\n%s", out.c_str(),
                err.c_str());
    const std::vector<Spot> spots = spots_of(out);
    ASSERT_EQ(spots.size(), 3u) << out;
    const double opera_start = kvl_start + 321 * 0.128 + 2.0;
    struct Want {
        std::string name, tail;
        double start;
    } const want[] = {
        {"KAVRO L", call + " " + loc, kvl_start},
        {"OPERA", call, opera_start},
        {"PI4", call, pi4_start},
    };
    for (const Want& w : want) {
        int n = 0;
        for (const Spot& s : spots)
            if (s.name == w.name && s.tail == w.tail) {
                ++n;
                EXPECT_NEAR(s.seconds, day_seconds(w.start), 1.0) << w.name;
                std::printf("%s: printed start %.1f s of the day, sent %.2f, difference %+.2f s\n",
                            w.name.c_str(), s.seconds, day_seconds(w.start),
                            s.seconds - day_seconds(w.start));
            }
        EXPECT_EQ(n, 1) << w.name << " in\n" << out;
    }
    // The capture line (after what PortAudio's host APIs print), the status line last.
    EXPECT_NE(
        err.find(
            "kavrolive: capturing, decoded at 12000 Hz; a pass every 3 s once 31 s are captured; "
            "Ctrl-C to stop\n"),
        std::string::npos)
        << err;
    const auto el = testprog::lines(err);
    ASSERT_FALSE(el.empty());
    EXPECT_NE(el.back().find("] level "), std::string::npos) << el.back();
    EXPECT_NE(el.back().find(" dBFS rms, 12000 Hz, "), std::string::npos) << el.back();
    EXPECT_NE(el.back().find(", 3 spot(s)"), std::string::npos) << el.back();
}

// The PTT of a rigctld with the dummy rig, polled every 20 ms over a socket
// of this test with rigctld's own "t" command (no Hamlib in between, whose
// client caches the state) while a kavrolive keys the rig.
class PttWatch {
public:
    explicit PttWatch(kvrigtest::rigctld& server)
    {
        const std::string& a = server.address();
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(uint16_t(std::atoi(a.c_str() + a.find(':') + 1)));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        EXPECT_TRUE(up) << "no connection to rigctld at " << a;
        if (up)
            thread_ = std::thread([this] { poll(); });
    }
    ~PttWatch()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The UTC times at which the PTT went to 1 and back to 0 (0 when never).
    double keyed_at() const { return when(true); }
    double released_at() const { return when(false); }
    int changes() const
    {
        std::lock_guard<std::mutex> l(lock_);
        return int(changes_.size());
    }
    // Every change, after stop(): its UTC time and the state.
    const std::vector<std::pair<double, bool>>& all() const { return changes_; }
    // The state the rig reports now (after stop()), -1 when it cannot be read.
    int now() { return read_ptt(); }

private:
    int read_ptt()
    {
        if (fd_ < 0 || write(fd_, "t\n", 2) != 2)
            return -1;
        std::string line;
        char c = 0;
        while (read(fd_, &c, 1) == 1 && c != '\n')
            line += c;
        return line == "0" || line == "1" ? line[0] - '0' : -1;
    }
    void poll()
    {
        int last = 0;
        while (!done_) {
            const int p = read_ptt();
            if (p >= 0 && p != last) {
                std::lock_guard<std::mutex> l(lock_);
                changes_.push_back({utc_now(), p == 1});
                last = p;
            }
            sleep_s(0.02);
        }
    }
    double when(bool state) const
    {
        std::lock_guard<std::mutex> l(lock_);
        for (const auto& [t, p] : changes_)
            if (p == state)
                return t;
        return 0.0;
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex lock_;
    std::vector<std::pair<double, bool>> changes_;
};

class KavroliveRig : public KavroliveJack {
protected:
    void SetUp() override
    {
        KavroliveJack::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!server_.start())
            GTEST_SKIP() << server_.why_not();
    }
    std::vector<std::string> args(const std::string& seq) const
    {
        return {"-s",    seq, "-C",         "Q6ABC",           "-o",    std::to_string(dev_),
                "--rig", "2", "--rig-port", server_.address(), "--ptt", "cat"};
    }
    kvrigtest::rigctld server_;
};

TEST_F(KavroliveRig, CatPttKeyedWhileSendingAndReleasedAfter)
{
    PttWatch ptt(server_);
    std::vector<std::string> a = args("carrier:4");
    a.insert(a.end(), {"--ptt-delay", "100"});
    Child tx(a, "rig_cat");
    EXPECT_EQ(tx.wait(30.0), 0) << tx.stderr_text();
    const double ended = utc_now();
    sleep_s(0.2);
    ptt.stop();
    const std::string err = tx.stderr_text();
    EXPECT_NE(err.find("kavrolive: transmitting 1 step(s), 4.0 s, tone 1500 Hz at 48000 Hz on '"),
              std::string::npos)
        << err;
    EXPECT_EQ(testprog::lines(err).back().rfind("kavrolive: done after 4.", 0), 0u) << err;
    // Keyed once, for the sequence (4 s, the 0.1 s delay, the stream's start
    // and end), and released before the program ended.
    EXPECT_EQ(ptt.changes(), 2);
    ASSERT_GT(ptt.keyed_at(), 0.0);
    ASSERT_GT(ptt.released_at(), ptt.keyed_at());
    EXPECT_NEAR(ptt.released_at() - ptt.keyed_at(), 4.3, 0.5);
    EXPECT_LT(ptt.released_at(), ended + 0.05);
    EXPECT_EQ(ptt.now(), 0);
}

TEST_F(KavroliveRig, RestsReleaseThePttAndPausesHoldIt)
{
    // carrier 1 s, rest 2 s, carrier 1 s, pause 1 s (held), carrier 1 s:
    // keyed twice, the gap the rest's length.
    PttWatch ptt(server_);
    Child tx(args("carrier:1,rest:2,carrier:1,pause:1,carrier:1"), "rig_rest");
    EXPECT_EQ(tx.wait(30.0), 0) << tx.stderr_text();
    ptt.stop();
    const auto& c = ptt.all();
    ASSERT_EQ(c.size(), 4u) << tx.stderr_text();
    EXPECT_TRUE(c[0].second && !c[1].second && c[2].second && !c[3].second);
    EXPECT_NEAR(c[1].first - c[0].first, 1.0, 0.3);
    EXPECT_NEAR(c[2].first - c[1].first, 2.0, 0.3);
    EXPECT_NEAR(c[3].first - c[2].first, 3.0, 0.3);
    EXPECT_EQ(ptt.now(), 0);
}

TEST_F(KavroliveRig, SignalsAndTheWatchdogReleaseThePtt)
{
    // A signal 1.5 s into a 30 s carrier: released at once, status 0. The
    // watchdog after --max-key 1.5 s: released, the sequence stopped, status 1.
    struct Case {
        const char* name;
        int signal;  // 0: none, the watchdog
        int status;
        const char* last_line;
    } const cases[] = {
        {"sigint", SIGINT, 0, "kavrolive: stopped after "},
        {"sigterm", SIGTERM, 0, "kavrolive: stopped after "},
        {"watchdog", 0, 1,
         "kavrolive: PTT released by the watchdog after 1.5 s (--max-key); sequence stopped"},
    };
    for (const Case& c : cases) {
        PttWatch ptt(server_);
        std::vector<std::string> a = args("carrier:30");
        if (!c.signal)
            a.insert(a.end(), {"--max-key", "1.5"});
        Child tx(a, std::string("rig_") + c.name);
        const double until = utc_now() + 10.0;
        while (ptt.keyed_at() == 0.0 && utc_now() < until)
            sleep_s(0.01);
        ASSERT_GT(ptt.keyed_at(), 0.0) << c.name << ": never keyed\n" << tx.stderr_text();
        const double keyed = ptt.keyed_at();
        if (c.signal) {
            sleep_s(1.5);
            kill(tx.pid, c.signal);
        }
        const int status = tx.wait(10.0);
        sleep_s(0.2);
        ptt.stop();
        const std::string err = tx.stderr_text();
        EXPECT_EQ(status, c.status) << c.name << ": " << err;
        EXPECT_EQ(ptt.changes(), 2) << c.name;
        EXPECT_NEAR(ptt.released_at() - keyed, 1.5, 0.4) << c.name;
        EXPECT_EQ(ptt.now(), 0) << c.name;
        ASSERT_FALSE(testprog::lines(err).empty()) << c.name;
        EXPECT_EQ(testprog::lines(err).back().rfind(c.last_line, 0), 0u) << c.name << ": " << err;
    }
}

TEST_F(KavroliveRig, ScheduledTransmissionStartsOnItsUtcSecond)
{
    // --every 1 with the offset of a second some 6 s ahead: the start line
    // names that second, the PTT is keyed just before it and released after
    // the 2 s carrier; with --listen the sound card is decoded before and
    // after it; a signal then ends the listening run with status 0.
    PttWatch ptt(server_);
    const double ahead = std::floor(utc_now()) + 6.0;
    const int offset = int(std::fmod(ahead, 60.0));
    std::vector<std::string> a = args("carrier:2");
    a.insert(a.end(), {"--every", "1", "--offset", std::to_string(offset), "--listen", "-d",
                       std::to_string(dev_)});
    Child tx(a, "rig_every");
    const double until = utc_now() + 20.0;
    while (ptt.released_at() == 0.0 && utc_now() < until)
        sleep_s(0.05);
    sleep_s(1.5);
    kill(tx.pid, SIGINT);
    EXPECT_EQ(tx.wait(10.0), 0) << tx.stderr_text();
    ptt.stop();
    const std::string err = tx.stderr_text();
    const time_t t = time_t(ahead);
    tm u{};
    gmtime_r(&t, &u);
    char want[64];
    std::strftime(want, sizeof want, "kavrolive: transmission 1 at %Y-%m-%d %H:%M:%S UTC\n", &u);
    const size_t start = err.find(want);
    EXPECT_NE(start, std::string::npos) << err;
    EXPECT_EQ(err.find("transmission 2"), std::string::npos) << err;
    const std::string capturing = "kavrolive: capturing, decoded at 12000 Hz; ";
    EXPECT_LT(err.find(capturing), start) << err;
    EXPECT_NE(err.find(capturing, start), std::string::npos) << err;
    EXPECT_EQ(ptt.changes(), 2);
    // Keyed within the lead (0.5 s) before the start, released after the carrier.
    EXPECT_GT(ptt.keyed_at(), ahead - 0.8);
    EXPECT_LT(ptt.keyed_at(), ahead + 0.1);
    EXPECT_NEAR(ptt.released_at(), ahead + 2.0, 0.5);
    EXPECT_EQ(ptt.now(), 0);
}

}  // namespace

namespace {

// Plays interleaved stereo frames (I/Q) once on a PortAudio output stream of
// this process at 48 kHz, then silence; its ports are wired by the test.
class IqPlayer {
public:
    IqPlayer(int device, std::vector<float> frames) : frames_(std::move(frames))
    {
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = 2;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
        ok_ = Pa_OpenStream(&stream_, nullptr, &out, 48000, paFramesPerBufferUnspecified, paClipOff,
                            callback, this) == paNoError &&
              Pa_StartStream(stream_) == paNoError;
    }
    ~IqPlayer()
    {
        if (stream_) {
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }
    bool ok() const { return ok_; }
    // From now on the frames play from their start.
    void rewind() { pos_.store(0); }

private:
    static int callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<IqPlayer*>(user);
        float* o = static_cast<float*>(output);
        size_t at = self->pos_.load();
        for (unsigned long i = 0; i < 2 * frames; ++i, ++at)
            o[i] = at < self->frames_.size() ? self->frames_[at] : 0.0f;
        self->pos_.store(at);
        return paContinue;
    }
    const std::vector<float> frames_;
    std::atomic<size_t> pos_{~size_t{0} / 2};  // past the end until rewound
    PaStream* stream_ = nullptr;
    bool ok_ = false;
};

// A 45 s band of I/Q at 48 kHz in noise: OPERA below the centre, KVS above.
std::vector<float> iq_band()
{
    kvl_step opera{}, kvs{};
    EXPECT_TRUE(kvsim::opera_step("DL1ABC", 0.5, opera));
    EXPECT_TRUE(kvsim::kavro_step("G4JNT", "", kvs));
    const std::vector<kvsim::Signal> sig = {simrec::signal(opera, -14.0, -8000.0, 1.0),
                                            simrec::signal(kvs, -14.0, 6000.0, 2.0)};
    const kvsim::Recording rec = simrec::render(simrec::config(48000, 45.0, true, 31), sig);
    std::vector<float> v(2 * rec.x.size());
    for (size_t k = 0; k < rec.x.size(); ++k) {
        v[2 * k] = static_cast<float>(rec.x[k]);
        v[2 * k + 1] = static_cast<float>(rec.q[k]);
    }
    return v;
}

}  // namespace

TEST_F(KavroliveJack, StereoPairAsAnIqSoundCard)
{
    // The server's stereo pair as an I/Q card: the capture at the card's
    // rate, undecimated; the frames printed once each with their offsets.
    std::set<std::string> before = port_set();
    Child rx({"-d", std::to_string(dev_), "--iq", "-p", "all,pi4", "-v"}, "iq");
    const std::vector<std::string> rx_in = wait_ports(before, "in_", 2, 10.0);
    ASSERT_EQ(rx_in.size(), 2u);
    before = port_set();
    IqPlayer player(dev_, iq_band());
    ASSERT_TRUE(player.ok());
    ASSERT_EQ(wire(wait_ports(before, "out_", 2, 5.0), rx_in), 2);  // out_1 -> in_1 (I), ...
    player.rewind();
    const double t0 = utc_now();
    // The KVS frame ends 32.6 s in; the first pass comes after 31 s of capture.
    sleep_s(42.0);
    kill(rx.pid, SIGINT);
    ASSERT_EQ(rx.wait(60.0), 0) << rx.stderr_text();
    const std::string out = rx.stdout_text(), err = rx.stderr_text();
    std::printf("decoder, standard output:\n%sdecoder, standard error:\n%s", out.c_str(),
                err.c_str());
    const std::vector<Spot> spots = spots_of(out);
    ASSERT_EQ(spots.size(), 2u) << out;
    struct Want {
        std::string name, tail;
        double start, offset;
    } const want[] = {
        {"OPERA", "DL1ABC", t0 + 1.0, -8000.0},
        {"KAVRO S", "G4JNT", t0 + 2.0, 6000.0},
    };
    for (const Want& w : want) {
        int n = 0;
        for (const std::string& l : testprog::lines(out)) {
            if (l.find("  " + w.name + " : " + w.tail) == std::string::npos)
                continue;
            ++n;
            EXPECT_NEAR(std::atof(l.substr(27, 7).c_str()), w.offset, 3.0) << l;
        }
        EXPECT_EQ(n, 1) << w.name << " in\n" << out;
        for (const Spot& s : spots) {
            if (s.name == w.name) {
                EXPECT_NEAR(s.seconds, day_seconds(w.start), 1.5) << w.name;
            }
        }
    }
    EXPECT_NE(err.find("kavrolive: capturing I/Q, decoded at 48000 Hz; a pass every 3 s once 31 s "
                       "are captured; Ctrl-C to stop\n"),
              std::string::npos)
        << err;
    const auto el = testprog::lines(err);
    ASSERT_FALSE(el.empty());
    EXPECT_NE(el.back().find(" dBFS rms, 48000 Hz, "), std::string::npos) << el.back();
    EXPECT_NE(el.back().find(", 2 spot(s), pass "), std::string::npos) << el.back();
    EXPECT_NE(el.back().find(" s of 3 s ("), std::string::npos) << el.back();
}
