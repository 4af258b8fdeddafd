// kavroenc as a program: arguments, output lines, messages, exit status and
// the WAV file (which the PI4 receive chain decodes again).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pi4/pi4dec.h"
#include "pi4/pi4demod.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4sync.h"
#include "support/run_program.h"

namespace {

const std::string kProg = KAVROENC_PATH;

using testprog::Outcome;
using testprog::slurp;

Outcome run(const std::vector<std::string>& args)
{
    return testprog::run_program(kProg, args, "kavroenc_");
}

using testprog::lines;

// The value after "name : " on the output line that starts with name.
std::string field(const std::string& out, const std::string& name)
{
    for (const auto& l : lines(out))
        if (l.rfind(name, 0) == 0 && l.size() > 11)
            return l.substr(11);
    return "";
}

uint32_t le32(const std::string& b, size_t at)
{
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

const std::string kUsage =
    "usage: " + kProg +
    " [-w FILE.wav [-f HZ] [-r RATE]] CALL [LOCATOR]\n"
    "       " +
    kProg +
    " -p pi4 [-w FILE.wav [-f HZ] [-r RATE]] MESSAGE\n"
    "  without LOCATOR: KAVRO short frame (239 chips, 30.6 s in Op05)\n"
    "  with LOCATOR:    KAVRO long frame (321 chips, 41.1 s in Op05)\n"
    "  -w, --wav FILE.wav  also writes the frame as audio: keyed tone, 5 ms\n"
    "                      ramps, 1 s of silence before and after\n"
    "  -f, --freq HZ       tone frequency (default 1500)\n"
    "  -r, --rate RATE     sample rate (default 48000)\n"
    "  -p, --proto pi4     PI4 frame of MESSAGE: a callsign or /LOCATOR (8\n"
    "                      characters at most); -f: the PI4 nominal frequency "
    "(800)\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n";
const std::string kUsagePi4 =
    "usage: " + kProg + " -p pi4 [-w FILE.wav [-f HZ] [-r RATE]] MESSAGE\n";

const std::string kKvsLine =
    "frame    : KAVRO short (KVS), 119 coded bits, 239 chips, 30.6 s in Op05";
const std::string kKvlLine =
    "frame    : KAVRO long (KVL), 160 coded bits, 321 chips, 41.1 s in Op05";

}  // namespace

TEST(Kavroenc, ArgumentsMessagesAndStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;  // first line of standard output ("" = no output)
        std::string err;         // standard error, exactly
    } const cases[] = {
        {{"DL1ABC"}, 0, kKvsLine, ""},  // a lone argument is a CALL
        {{"dl1abc", "jo65fr"}, 0, kKvlLine, ""},
        {{"-w", "x.wav"}, 2, "", kUsage},  // -w without callsign
        {{"-w"}, 2, "", kUsage},           // lone "-w" is a CALL with "-"
        {{}, 2, "", kUsage},
        {{"-x", "DL1ABC"}, 2, "", kProg + ": unknown option '-x'\n" + kUsage},
        {{"--bogus", "DL1ABC"}, 2, "", kProg + ": unknown option '--bogus'\n" + kUsage},
        {{"--wav=enc_long_names.wav", "--rate=8000", "--freq", "700", "DL1ABC"}, 0, kKvsLine, ""},
        {{"DL1ABC", "-w", "x.wav"}, 2, "", kUsage},  // options come before the CALL
        // Numbers parsed whole; their ranges are the transmitter's.
        {{"-f", "abc", "DL1ABC"}, 2, "", kProg + ": -f: 'abc' is not a number\n"},
        {{"-f", "700Hz", "DL1ABC"}, 2, "", kProg + ": -f: '700Hz' is not a number\n"},
        {{"-r", "12k", "DL1ABC"}, 2, "", kProg + ": -r: '12k' is not a whole number of Hz\n"},
        {{"-r", "", "DL1ABC"}, 2, "", kProg + ": -r: '' is not a whole number of Hz\n"},
        {{"DL1ABC", "JO65", "X"}, 2, "", kUsage},
        {{"-f", "700", "-w"}, 2, "", kUsage},
        {{"K/1ABC"}, 1, "", "kavroenc: cannot encode K/1ABC\n"},
        {{"DL1ABC", "ZZ99"}, 1, "", "kavroenc: cannot encode DL1ABC ZZ99\n"},
        {{"-p", "pi4", "dl1abc/p"},
         0,
         "frame    : PI4 \"DL1ABC/P\", 146 symbols of 1/6 s, 24.33 s",
         ""},
        {{"-p", "pi4", "/jo65"},
         0,
         "frame    : PI4 \"/JO65   \", 146 symbols of 1/6 s, 24.33 s",
         ""},
        {{"-p", "PI4", "K1ABC"}, 2, "", kProg + ": -p pi4 only\n"},
        {{"-p", "pi4", "A", "B"}, 2, "", kUsagePi4},
        {{"-p", "pi4"}, 2, "", kUsagePi4},  // PI4 mode without MESSAGE
        {{"-p", "pi4", ""}, 1, "", "kavroenc: empty PI4 message\n"},
        {{"-p", "pi4", "ABCDEFGHI"},
         1,
         "",
         "kavroenc: cannot encode the PI4 message ABCDEFGHI (8 characters at most: A-Z 0-9 space "
         "/)\n"},
        {{"-p", "pi4", "K1-ABC"},
         1,
         "",
         "kavroenc: cannot encode the PI4 message K1-ABC (8 characters at most: A-Z 0-9 space "
         "/)\n"},
        // The rate is checked by the transmitter, after the frame lines.
        {{"-r", "7999", "-w", "r.wav", "K1ABC"},
         1,
         kKvsLine,
         "kavroenc: sample rate out of range (8000-384000 Hz)\n"},
        {{"-p", "pi4", "-r", "12000", "-f", "5300", "-w", "t.wav", "K1ABC"},
         1,
         "frame    : PI4 \"K1ABC   \", 146 symbols of 1/6 s, 24.33 s",
         "kavroenc: frame tones out of range\n"},
        {{"-w", "/nonexistent-dir/x.wav", "K1ABC"},
         1,
         kKvsLine,
         "/nonexistent-dir/x.wav: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const std::string label = testprog::args_label(c.args);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, c.err) << label;
        auto out = lines(r.out);
        if (c.first_line.empty())
            EXPECT_TRUE(out.empty()) << label << ": " << r.out;
        else
            EXPECT_TRUE(!out.empty() && out[0] == c.first_line) << label << ": " << r.out;
    }
}

TEST(Kavroenc, ChipAndSymbolLines)
{
    struct Case {
        std::vector<std::string> args;
        size_t chips, hex_bytes;
        unsigned pad_mask;  // zero bits that fill the last hex byte
    } const cases[] = {
        {{"DL1ABC"}, 239, 30, 0x01},
        {{"DL1ABC", "JO65FR"}, 321, 41, 0x7F},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args);
        ASSERT_EQ(r.status, 0);
        const std::string chips = field(r.out, "chips    :");
        const std::string hex = field(r.out, "hex      :");
        ASSERT_EQ(chips.size(), c.chips);
        ASSERT_EQ(hex.size(), 2 * c.hex_bytes);
        EXPECT_EQ(chips.find_first_not_of("01"), std::string::npos);
        EXPECT_EQ(chips[0], '1');
        // The hex line packs the chip line, first chip in the top bit.
        for (size_t b = 0; b < c.hex_bytes; ++b) {
            unsigned v = std::stoul(hex.substr(2 * b, 2), nullptr, 16);
            for (int k = 0; k < 8; ++k) {
                size_t i = 8 * b + k;
                unsigned bit = (v >> (7 - k)) & 1;
                EXPECT_EQ(bit, i < chips.size() ? static_cast<unsigned>(chips[i] - '0') : 0u) << i;
            }
        }
        unsigned last = std::stoul(hex.substr(hex.size() - 2), nullptr, 16);
        EXPECT_EQ(last & c.pad_mask, 0u);
    }

    Outcome r = run({"-p", "pi4", "g4jnt"});
    ASSERT_EQ(r.status, 0);
    uint8_t sym[PI4_SYMBOLS];
    pi4_make_symbols("G4JNT", sym);
    std::string want;
    for (uint8_t s : sym)
        want += static_cast<char>('0' + s);
    EXPECT_EQ(field(r.out, "symbols  :"), want);
    EXPECT_EQ(lines(r.out).size(), 2u);
}

// The WAV header sizes equal the real sample count: 1 s + frame + 1 s plus
// the final ramp, e.g. floor(32.592 x 48000 + 0.5) + 240 for KVS.
TEST(Kavroenc, WavFile)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t rate;
        uint32_t samples;
        std::string wav_line;
    } const cases[] = {
        {{"-w", "kvs.wav", "DL1ABC"},
         48000,
         1564416 + 240,
         "wav      : kvs.wav, 48000 Hz, tone 1500.0 Hz, 32.6 s"},
        {{"-f", "0", "-r", "8000", "-w", "kvl.wav", "DL1ABC", "JO65"},
         8000,
         static_cast<uint32_t>(43.088 * 8000 + 0.5) + 40,
         "wav      : kvl.wav, 8000 Hz, tone 1500.0 Hz, 43.1 s"},
        {{"-p", "pi4", "-f", "-3", "-r", "12000", "-w", "pi4.wav", "/JO65FR"},
         12000,
         2 * 12000 + 146 * 2000 + 60,
         "wav      : pi4.wav, 12000 Hz, tone 800.0 Hz, 26.3 s"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.wav_line);
        const std::string path = c.wav_line.substr(11, c.wav_line.find(',') - 11);
        const std::string b = slurp(path);
        ASSERT_EQ(b.size(), 44u + 2u * c.samples) << path;
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(b, 4), 2 * c.samples + 36);
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(le32(b, 20), 1u | 1u << 16);  // PCM, mono
        EXPECT_EQ(le32(b, 24), c.rate);
        EXPECT_EQ(le32(b, 28), 2 * c.rate);
        EXPECT_EQ(le32(b, 32), 2u | 16u << 16);
        EXPECT_EQ(b.substr(36, 4), "data");
        EXPECT_EQ(le32(b, 40), 2 * c.samples);
        int peak = 0;
        for (size_t i = 44; i + 1 < b.size(); i += 2)
            peak =
                std::max(peak, std::abs(static_cast<int16_t>(static_cast<uint8_t>(b[i]) |
                                                             static_cast<uint8_t>(b[i + 1]) << 8)));
        EXPECT_NEAR(peak, 16384, 2) << path;
    }
}

// The PI4 file decodes again: the frame starts after the 1 s of silence.
TEST(Kavroenc, Pi4WavDecodes)
{
    Outcome r = run({"-p", "pi4", "-r", "12000", "-w", "dec.wav", "pa3fxb"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string b = slurp("dec.wav");
    ASSERT_GT(b.size(), 44u);
    std::vector<double> x((b.size() - 44) / 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(static_cast<uint8_t>(b[44 + 2 * i]) |
                                    static_cast<uint8_t>(b[45 + 2 * i]) << 8) /
               32768.0;
    double dt, f0, q;
    int pol;
    ASSERT_EQ(pi4_sync(x.data(), static_cast<int64_t>(x.size()), &dt, &f0, &q, &pol,
                       800.0 + PI4_OFFSET_HZ, 50.0, 1.5, 1.0 / 60.0),
              0);
    EXPECT_DOUBLE_EQ(dt, 1.0);
    EXPECT_NEAR(f0, 800.0 + PI4_OFFSET_HZ, PI4_BIN_HZ);
    EXPECT_EQ(pol, 1);
    std::vector<float> xf(x.begin(), x.end());
    float m[PI4_SYMBOLS];
    ASSERT_EQ(pi4_symbol_metrics(xf.data(), static_cast<int64_t>(xf.size()), pol, m, dt, f0), 0);
    char msg[PI4_MESSAGE_LEN + 1];
    ASSERT_EQ(pi4_decode_message(m, msg, nullptr), 0);
    EXPECT_STREQ(msg, "PA3FXB  ");
}
