// The command-line conventions every program keeps: --help and --version on
// standard output with status 0, a bad number or an unknown option (short or
// long) a usage error (status 2) whose message starts with the name the
// program was called by (kavrosim: its own) and names the option and the
// value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// No sound server here: PortAudio's JACK host API must not start one.
[[maybe_unused]] const int kNoJackStart = setenv("JACK_NO_START_SERVER", "1", 1);

struct Program {
    const char* name;
    std::string path;
    std::vector<std::string> bad_number;  // arguments with one bad number
    std::string bad_option;               // the option named in its message
    std::string bad_value;                // and its value
};

const Program kPrograms[] = {
    {"classicd", CLASSICD_PATH, {"-f", "abc", "x.wav"}, "-f", "abc"},
    {"kavrolive", KAVROLIVE_PATH, {"-f", "abc"}, "-f", "abc"},
    {"kavroenc", KAVROENC_PATH, {"-f", "abc", "DL1ABC"}, "-f", "abc"},
    {"kavrosim", KAVROSIM_PATH, {"-o", "c.wav", "--call", "Q6ABC", "--snr", "abc"}, "--snr", "abc"},
};

testprog::Outcome run(const Program& p, const std::vector<std::string>& args)
{
    return testprog::run_program(p.path, args, std::string("conv_") + p.name + "_", 60);
}

bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

}  // namespace

TEST(Conventions, HelpAndVersionOnStandardOutput)
{
    for (const Program& p : kPrograms) {
        const testprog::Outcome help = run(p, {"--help"});
        EXPECT_EQ(help.status, 0) << p.name;
        EXPECT_EQ(help.err, "") << p.name;
        EXPECT_NE(help.out.find("--help"), std::string::npos) << p.name << ": " << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << p.name;
        EXPECT_EQ(run(p, {"-h"}).out, help.out) << p.name;

        const testprog::Outcome version = run(p, {"--version"});
        EXPECT_EQ(version.status, 0) << p.name;
        EXPECT_EQ(version.out, std::string(p.name) + " 1.0.0\n") << p.name;
        EXPECT_EQ(version.err, "") << p.name;
        // The scan stops at --version: what follows is not read.
        EXPECT_EQ(run(p, {"--version", "--bogus"}).out, version.out) << p.name;
    }
}

TEST(Conventions, UsageErrorsNameTheOptionAndTheValue)
{
    for (const Program& p : kPrograms) {
        struct Case {
            std::vector<std::string> args;
            std::string message;  // standard error starts with the name it was called by, then this
        } const cases[] = {
            {p.bad_number, ": " + p.bad_option + ": '" + p.bad_value + "' is not a number\n"},
            {{"-x", "DL1ABC"}, ": unknown option '-x'"},
            {{"-Y"}, ": unknown option '-Y'"},
            {{"--bogus", "DL1ABC"}, ": unknown option '--bogus'"},
            {{"--bogus=1"}, ": unknown option '--bogus'"},
            {{"--version=2"}, ": "},  // takes no value: refused, its name in the message
            {{"--help=2"}, ": "},
        };
        for (const Case& c : cases) {
            const std::string label = p.name + testprog::args_label(c.args);
            const testprog::Outcome r = run(p, c.args);
            EXPECT_EQ(r.status, 2) << label;
            EXPECT_EQ(r.out, "") << label;
            // kavrosim names itself so whatever it was called by.
            EXPECT_TRUE(
                starts_with(r.err, p.path + c.message) ||
                (std::string(p.name) == "kavrosim" && starts_with(r.err, p.name + c.message)))
                << label << ": " << r.err;
            if (c.args[0].find('=') != std::string::npos && c.args[0] != "--bogus=1") {
                EXPECT_NE(r.err.find(c.args[0].substr(0, c.args[0].find('='))), std::string::npos)
                    << label << ": " << r.err;
            }
        }
    }
}

// The same long name means the same thing in every program that has it:
// each program's usage text gives it beside the same kind of value.
TEST(Conventions, SharedLongNamesInEveryUsageText)
{
    struct Name {
        const char* option;
        std::vector<const char*> programs;
    } const names[] = {
        {"--freq", {"classicd", "kavrolive", "kavroenc", "kavrosim"}},
        {"--tol", {"classicd", "kavrolive"}},
        {"--known", {"classicd", "kavrolive"}},
        {"--json", {"classicd", "kavrolive"}},
        {"--threads", {"classicd", "kavrolive"}},
        {"--protocols", {"classicd", "kavrolive"}},
        {"--spread", {"classicd", "kavrolive", "kavrosim"}},
        {"--time", {"classicd", "kavrolive"}},
        {"--mode", {"classicd", "kavrosim"}},
        {"--verbose", {"kavrolive", "kavrosim"}},
        {"--rate", {"kavroenc", "kavrosim"}},
        {"--call", {"kavrolive", "kavrosim"}},
        {"--locator", {"kavrolive", "kavrosim"}},
        {"--iq", {"classicd", "kavrosim"}},
        {"--carrier-snr", {"classicd", "kavrosim"}},
        {"--my-call", {"classicd", "kavrolive"}},
        {"--my-locator", {"classicd", "kavrolive"}},
        {"--dial", {"classicd", "kavrolive"}},
        {"--log", {"classicd", "kavrolive"}},
        {"--db", {"classicd", "kavrolive"}},
        {"--udp", {"classicd", "kavrolive"}},
        {"--config", {"classicd", "kavrolive"}},
    };
    for (const Program& p : kPrograms) {
        const std::string help = run(p, {"--help"}).out;
        // The name as a whole word: followed by a blank, ',' or the line end.
        auto listed = [&](const std::string& option) {
            for (size_t at = help.find(option); at != std::string::npos;
                 at = help.find(option, at + 1)) {
                const char next =
                    at + option.size() < help.size() ? help[at + option.size()] : '\n';
                if (next == ' ' || next == '\n' || next == ',')
                    return true;
            }
            return false;
        };
        for (const Name& n : names)
            for (const char* name : n.programs) {
                if (std::string(name) == p.name) {
                    EXPECT_TRUE(listed(n.option)) << p.name << " " << n.option;
                }
            }
    }
}
