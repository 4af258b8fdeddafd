// Output that cannot be written is a failure, not a silent loss: each program
// whose results go to a full disk (/dev/full) says so on standard error and
// ends in status 1, and a decode log on a full disk is reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// No sound server here: PortAudio's JACK host API must not start one.
[[maybe_unused]] const int kNoJackStart = setenv("JACK_NO_START_SERVER", "1", 1);

const std::string kFull = "No space left on device";

// A 45 s recording of one OPERA frame at -15 dB, made once per process and
// put in place whole (CTest runs the cases of this program side by side).
const std::string& recording()
{
    static const std::string path = [] {
        const std::string p = "output_faults_opera.wav";
        const std::string tmp = p + ".tmp" + std::to_string(getpid());
        const testprog::Outcome r = testprog::run_program(
            KAVROSIM_PATH, {"-o", tmp, "-t", "45", "--call", "DL1ABC", "--snr", "-15"},
            "output_faults_sim_");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
        return p;
    }();
    return path;
}

// prog with its standard output on /dev/full: exit status and standard error.
testprog::Outcome run_full(const std::string& prog, const std::vector<std::string>& args)
{
    std::string cmd = "timeout -k 5 120 " + testprog::quote(prog);
    for (const std::string& a : args)
        cmd += " " + testprog::quote(a);
    const std::string err = std::string("output_faults_") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".err";
    cmd += " >/dev/full 2>" + err;
    testprog::Outcome r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = testprog::slurp(err);
    return r;
}

struct Case {
    const char* name;  // the program, as its messages start
    std::string path;
    std::vector<std::string> args;  // "@" stands for the recording
};

}  // namespace

TEST(OutputFaults, ResultsOnAFullDiskFail)
{
    const Case cases[] = {
        {"kavrolive", KAVROLIVE_PATH, {"-i", "@", "-F", "-T", "000000"}},
        {"kavrolive", KAVROLIVE_PATH, {"-i", "@", "-F", "-j", "-T", "000000"}},
        {"kavrolive", KAVROLIVE_PATH, {"--version"}},
        {"kavrolive", KAVROLIVE_PATH, {"--help"}},
        {"classicd", CLASSICD_PATH, {"-T", "000000", "@"}},
        {"kavroenc", KAVROENC_PATH, {"DL1ABC"}},
        {"kavroenc", KAVROENC_PATH, {"-p", "pi4", "PI4TEST"}},
        {"kavroenc", KAVROENC_PATH, {"--help"}},
        {"kavrolog", KAVROLOG_PATH, {"--help"}},
        {"kavrolog", KAVROLOG_PATH, {"--version"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "@")
                a = recording();
        const testprog::Outcome r = run_full(c.path, args);
        const std::string label = c.name + testprog::args_label(c.args);
        EXPECT_EQ(r.status, 1) << label << "\n" << r.err;
        // The reason is known when the last write failed (a help text may
        // have lost its first lines earlier).
        EXPECT_NE(r.err.find(std::string(c.name) + ": write error on standard output: "),
                  std::string::npos)
            << label << "\n"
            << r.err;
    }
}

// The same recording with standard output sound: the spot is there, so the
// failure above is the lost output and not a missed decode.
TEST(OutputFaults, TheRecordingDecodes)
{
    const testprog::Outcome r = testprog::run_program(
        KAVROLIVE_PATH, {"-i", recording(), "-F", "-T", "000000"}, "output_faults_", 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DL1ABC"), std::string::npos) << r.out;
}

TEST(OutputFaults, DecodeLogOnAFullDiskIsReported)
{
    const testprog::Outcome r = testprog::run_program(
        KAVROLIVE_PATH, {"-i", recording(), "-F", "-T", "000000", "--log", "/dev/full"},
        "output_faults_", 120);
    EXPECT_NE(r.out.find("DL1ABC"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kavrolive: log /dev/full: " + kFull), std::string::npos) << r.err;
}
