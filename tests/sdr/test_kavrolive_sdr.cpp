// kavrolive --sdr on the kvfile test module: the frames of a kavrosim I/Q
// recording played at real speed as a receiver would, heard on the upper
// sideband with the dial at the SDR's centre (a frame on the lower sideband
// unprinted), tuning and frequency correction, the device list, and the
// errors of the options and the device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdr_support.h"
#include "support/child_program.h"
#include "support/run_program.h"

namespace {

const std::string kProg = KAVROLIVE_PATH;
constexpr double kCentre = 10138700.0;  // the RF of the recordings' centre

[[maybe_unused]] const int kNoJackStart = setenv("JACK_NO_START_SERVER", "1", 1);

// Waits until the child's standard output holds `lines` lines, it has ended,
// or `limit` s have passed; then SIGINT. The exit status, -1 for a signal,
// -2 for a hang.
int stop_after(testprog::child& rx, size_t lines, double limit)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (testprog::lines(rx.stdout_text()).size() < lines &&
           std::chrono::steady_clock::now() < until)
        if (const int st = rx.wait(0.2); st != -2)
            return st;  // ended by itself
    kill(rx.pid, SIGINT);
    return rx.wait(30.0);
}

// 40 s at 48 kHz: an OPERA frame of DL1ABC 1500 Hz above the centre from 1 s,
// and one of DL1XYZ 1500 Hz below it (the lower sideband) from 2 s. One file
// per case: CTest runs the cases side by side.
std::string band_file()
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name)
        if (ch == '/')
            ch = '_';
    static const std::string f = sdrtest::iq_file("kavrolive_sdr_" + name + ".wav",
                                                  {simrec::opera("DL1ABC", 0.5, -14, 1500, 1.0),
                                                   simrec::opera("DL1XYZ", 0.5, -10, -1500, 2.0)},
                                                  40, 48000);
    return f;
}

std::string device(const std::string& extra = "")
{
    return "driver=kvfile,centre=" + std::to_string(static_cast<long>(kCentre)) + extra +
           ",file=" + band_file();
}

struct LiveCase {
    const char* name;
    std::string extra;              // device arguments beside the file and centre
    std::vector<std::string> more;  // tuning and search options
    double freq;                    // where the frame is heard (audio Hz)
};

class KavroliveSdr : public ::testing::TestWithParam<LiveCase> {};

// One frame, printed once with its audio frequency and its RF from the SDR's
// centre; the frame on the lower sideband is not heard.
TEST_P(KavroliveSdr, PrintsTheFrameOfTheUpperSidebandOnce)
{
    const LiveCase& c = GetParam();
    const std::string dev = device(c.extra);
    std::vector<std::string> args = {"--sdr", dev, "-j", "-P", "2"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    testprog::child rx(kProg, args, std::string("kavrolive_sdr_") + c.name);
    // The frames end at 31.6 and 32.6 s; the passes up to 45 s would print a
    // second line, of the frame again or of the lower sideband.
    const int status = stop_after(rx, 2, 45.0);
    const std::string out = testprog::slurp(rx.out), err = testprog::slurp(rx.err);
    EXPECT_EQ(status, 0) << err;
    const auto spots = testprog::lines(out);
    ASSERT_EQ(spots.size(), 1u) << out << err;
    const nlohmann::json j = nlohmann::json::parse(spots[0]);
    EXPECT_EQ(j["call"], "DL1ABC");
    EXPECT_EQ(j["source"], "SDR " + dev);
    EXPECT_NEAR(j["freq"].get<double>(), c.freq, 2.0) << spots[0];
    EXPECT_NEAR(j["rf"].get<double>(), kCentre + 1500.0, 2.0) << spots[0];
    EXPECT_NEAR(j["snr"].get<double>(), -14.0, 3.0) << spots[0];
    EXPECT_NE(err.find("kavrolive: SDR '" + dev + "' (kvfile) at 48000 Hz, centre "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kavrolive: capturing, decoded at 12000 Hz;"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Tunings, KavroliveSdr,
    ::testing::Values(LiveCase{"centre", "", {"--sdr-freq", std::to_string(kCentre)}, 1500},
                      // Tuned 500 Hz lower with an oscillator 20 ppm high (200 Hz at 10 MHz),
                      // corrected: the frame 500 Hz up the audio, at its own RF (the
                      // SDR's centre the dial, over --dial).
                      LiveCase{"tuned",
                               ",error_ppm=20",
                               {"--sdr-freq", std::to_string(kCentre - 500), "--sdr-ppm", "20",
                                "-f", "2000", "-t", "100", "--sdr-gain", "6", "--dial", "7038600"},
                               2000}),
    [](const ::testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.name); });

// With --iq the band the receiver delivers is decoded whole: both frames,
// each once, the one below the centre at a negative offset, their RF from
// the SDR's centre.
TEST(KavroliveSdrBand, IqDecodesBothSidesOfTheCentre)
{
    const std::string dev = device();
    testprog::child rx(kProg,
                       {"--sdr", dev, "--sdr-freq", std::to_string(kCentre), "--iq", "-j", "-P",
                        "2", "-t", "2000"},
                       "kavrolive_sdr_band");
    const int status = stop_after(rx, 3, 45.0);
    const std::string out = testprog::slurp(rx.out), err = testprog::slurp(rx.err);
    EXPECT_EQ(status, 0) << err;
    const auto spots = testprog::lines(out);
    ASSERT_EQ(spots.size(), 2u) << out << err;
    std::map<std::string, double> freq, rf;
    for (const std::string& line : spots) {
        const nlohmann::json j = nlohmann::json::parse(line);
        const std::string call = j["call"].get<std::string>();
        ASSERT_TRUE(j["freq"].is_number() && j["rf"].is_number()) << line;
        freq[call] = j["freq"].get<double>();
        rf[call] = j["rf"].get<double>();
    }
    ASSERT_EQ(freq.size(), 2u) << out;
    EXPECT_NEAR(freq["DL1ABC"], 1500.0, 2.0) << out;
    EXPECT_NEAR(freq["DL1XYZ"], -1500.0, 2.0) << out;
    EXPECT_NEAR(rf["DL1ABC"], kCentre + 1500.0, 2.0) << out;
    EXPECT_NEAR(rf["DL1XYZ"], kCentre - 1500.0, 2.0) << out;
    EXPECT_NE(err.find("kavrolive: capturing I/Q, decoded at 48000 Hz;"), std::string::npos) << err;
}

// A stream that fails while decoding ends the run with its reason, status 1.
TEST(KavroliveSdrStream, AFailingStreamEndsTheRun)
{
    const std::string dev = "driver=kvfile,fail_after=1,file=" + band_file();
    const testprog::Outcome r = testprog::run_program(kProg, {"--sdr", dev}, "kavrolive_sdr_", 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const auto err = testprog::lines(r.err);
    ASSERT_EQ(err.size(), 4u) << r.err;
    EXPECT_EQ(err[0].rfind("kavrolive: SDR '" + dev + "' (kvfile) at 48000 Hz, centre ", 0), 0u);
    EXPECT_EQ(err[2], "kavrolive: the SDR stream failed: STREAM_ERROR");
    EXPECT_NE(err[3].find(" 0 overrun(s), 0 pass(es), "), std::string::npos) << err[3];
}

// Samples the device dropped show as an overrun in the status line.
TEST(KavroliveSdrStream, ADeviceOverflowIsAnOverrun)
{
    const std::string dev = "driver=kvfile,overflow_at=0.5,file=" + band_file();
    testprog::child rx(kProg, {"--sdr", dev, "-v", "-P", "1"}, "kavrolive_sdr_overflow");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(rx.pid, SIGINT);
    ASSERT_EQ(rx.wait(30.0), 0) << rx.stderr_text();
    const auto err = testprog::lines(rx.stderr_text());
    ASSERT_GE(err.size(), 3u) << rx.stderr_text();
    EXPECT_NE(err.back().find(" dBFS rms, 12000 Hz, 1 overrun(s), 0 pass(es), "), std::string::npos)
        << rx.stderr_text();
}

TEST(KavroliveSdrList, TheModulesDevicesAfterTheAudioDevices)
{
    const std::string file = band_file();
    const testprog::Outcome r = testprog::run_program(
        kProg, {"-l", "--sdr", "driver=kvfile,file=" + file}, "kavrolive_sdr_", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(" #  in out    rate  host API          name\n", 0), 0u) << r.out;
    const std::string section =
        "\nSDR receivers (SoapySDR), opened with --sdr ARGS:\n  driver=kvfile,file=" + file +
        "  kvfile " + file + "\n";
    ASSERT_GE(r.out.size(), section.size());
    EXPECT_EQ(r.out.substr(r.out.size() - section.size()), section) << r.out;

    // Without --sdr nothing is said of SDRs that are not found (kvfile needs its file).
    const testprog::Outcome plain = testprog::run_program(kProg, {"-l"}, "kavrolive_sdr_", 60);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("SDR"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err.find("SDR"), std::string::npos) << plain.err;

    // A search that finds nothing says so; the audio list stands as it was.
    const testprog::Outcome none = testprog::run_program(
        kProg, {"-l", "--sdr", "driver=kvfile,file=nothing.wav"}, "kavrolive_sdr_", 60);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out.find("SDR receivers"), std::string::npos) << none.out;
    EXPECT_NE(none.err.find(kProg + ": no SDR matches 'driver=kvfile,file=nothing.wav'\n"),
              std::string::npos)
        << none.err;
}

TEST(KavroliveSdrErrors, MessagesAndStatuses)
{
    const std::string file = band_file();
    const std::string dev = "driver=kvfile,file=" + file;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error
    };
    const Case cases[] = {
        {{"--sdr", "driver=nosuch"},
         1,
         "kavrolive: cannot open the SDR 'driver=nosuch': SoapySDR::Device::make() no match\n"},
        {{"--sdr", dev, "--sdr-rate", "96000"},
         1,
         "kavrolive: the SDR does not take a rate of 96000 Hz (it takes 48000 Hz)\n"},
        {{"--sdr", dev, "--sdr-gain", "45"},
         1,
         "kavrolive: the SDR's gain is -20 to 40 dB, not 45 dB\n"},
        {{"--sdr", dev, "--sdr-rate", "48k"}, 2, kProg + ": --sdr-rate: '48k' is not a number\n"},
        {{"--sdr", dev, "--sdr-rate", "100"},
         2,
         kProg + ": --sdr-rate: '100' out of range (8000 to 1000000000 Hz)\n"},
        {{"--sdr", dev, "--sdr-freq", "0"},
         2,
         kProg + ": --sdr-freq: '0' out of range (1 to 100000000000 Hz)\n"},
        {{"--sdr", dev, "--sdr-ppm", "x"}, 2, kProg + ": --sdr-ppm: 'x' is not a number\n"},
        {{"--sdr-freq", "10138700"}, 2, kProg + ": --sdr-freq needs --sdr ARGS\n"},
        {{"--sdr-gain", "10", "--sdr-ppm", "1"}, 2, kProg + ": --sdr-gain needs --sdr ARGS\n"},
        {{"--sdr", dev, "-i", file}, 2, kProg + ": --sdr and -i: one input at a time\n"},
        {{"--sdr", dev, "-d", "0"}, 2, kProg + ": --sdr and -d: one input at a time\n"},
        {{"--sdr"}, 2, kProg + ": --sdr needs a value\n"},
    };
    for (const Case& c : cases) {
        const testprog::Outcome r = testprog::run_program(kProg, c.args, "kavrolive_sdr_", 60);
        const std::string label = testprog::args_label(c.args, 30);
        EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
    }
}

}  // namespace
