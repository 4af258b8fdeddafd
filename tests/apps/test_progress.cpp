// The progress lines of classicd: their text, and that they reach a terminal
// and never a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apps/progress.h"
#include "support/run_program.h"
#include "support/sim_recording.h"

namespace {

const std::string kProg = CLASSICD_PATH;

TEST(Progress, LinesReadAsAPersonWouldSayThem)
{
    struct Case {
        const char* what;
        int done, total;
        double elapsed;
        const char* line;
    } const cases[] = {
        {"window", 0, 12, 0.0, "window 0/12"},
        {"window", 1, 4, 10.0, "window 1/4, 30 s left"},
        {"window", 3, 12, 60.0, "window 3/12, 3 min 00 s left"},
        {"window", 1, 100, 100.0, "window 1/100, 2 h 45 min left"},
        {"window", 12, 12, 400.0, "window 12/12"},
        {"deep search", 0, 0, 7.4, "deep search, 7 s"},
        {"deep search", 0, 0, 61.0, "deep search, 1 min 01 s"},
        {"decoding", 0, 0, 7322.0, "decoding, 2 h 02 min"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_line(c.what, c.done, c.total, c.elapsed), c.line) << c.line;
}

// Output of a command run under script(1), on a pseudo-terminal.
std::string on_terminal(const std::string& command)
{
    const std::string cmd = "script -qec '" + command + "' /dev/null </dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, p)) > 0)
        out.append(block, got);
    pclose(p);
    return out;
}

// A recording of four minutes at 8 kHz decoded in windows of little more
// than a minute: a count of them on a terminal, nothing on a pipe.
TEST(Progress, WindowsCountedOnATerminalOnly)
{
    const std::string wav = "progress_windows.wav";
    std::string err;
    ASSERT_TRUE(kvsim::write(
        wav,
        simrec::render({simrec::opera("DL1ABC", 0.5, -15.0, 1500.0, 100.0)}, 240.0, 5, false, 8000),
        false, false, &err))
        << err;
    const testprog::Outcome piped =
        testprog::run_program(kProg, {"-T", "000000", "-b", "1", wav}, "progress_", 120);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_NE(piped.out.find(" : DL1ABC"), std::string::npos) << piped.out;

    // Standard output to /dev/null: what the terminal shows is standard error.
    const std::string shown = on_terminal(kProg + " -T 000000 -b 1 " + wav + " >/dev/null");
    EXPECT_NE(shown.find("classicd: window 0/"), std::string::npos) << shown;
    EXPECT_NE(shown.find("left"), std::string::npos) << shown;
    // The line is erased at the end.
    EXPECT_NE(shown.rfind("\r\033[K"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
    std::remove(wav.c_str());
}

}  // namespace
