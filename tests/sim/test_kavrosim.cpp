// kavrosim: option errors (status and message), the summary line, the file it
// writes, and the help text naming every option.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs the KAVROSIM program as a shell command and checks it from outside: exit status, standard
// output, standard error and the recordings left in the working directory. The helper gathers the
// first three into one record, and the tests compare it with literal text or search it. Refused
// commands must give one line of error and leave no recording behind, while accepted ones must
// state in a summary line what they wrote. Tests that write a recording check the summary or the
// bytes first and then delete it. File names differ between the tests because CTest may run them
// side by side in one directory.
struct Result {
    int status;
    std::string err;  // standard error
    std::string out;  // standard output
};

// Standard output comes back through the pipe, and standard error takes a detour through a scratch
// file because popen() carries a single stream. The status is the exit code, or -1 when the
// command could not be started or did not exit normally.
Result run(const std::string& args)
{
    // CTest runs the cases of this program in parallel: one scratch file per case.
    const std::string err_path = std::string("ks_err_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".txt";
    // The shell parses args, so quotes inside it work as on a command line: 'Q!X' and ' -5' reach
    // the program as single arguments, the second with its leading blank.
    const std::string cmd = std::string(KAVROSIM) + " " + args + " 2>" + err_path;
    // An exit code lies in 0 to 255, so -1 can't match an expected status if the early return
    // below is taken.
    Result r{-1, "", ""};
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // The pipe is drained to its end before pclose(), otherwise a long output could block the
    // program or cut it off. Appending n bytes keeps zero bytes too.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // The scratch file is read after pclose() has waited for the command, so everything it wrote
    // is there.
    std::ifstream e(err_path);
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    std::remove(err_path.c_str());
    return r;
}

// Status 2 stands for a command refused because of its arguments, status 1 for a well-formed one
// whose file can't be written. The last case is the one with status 1.
TEST(Kavrosim, WrongOptionsAndValues)
{
    struct Case {
        const char* args;
        int status;
        const char* message;  // the first line of standard error starts with it
    };
    // Several cases sit right on a limit. 7999 is one below the lowest rate, 18446744073709551616
    // is 2^64 and so one above the largest 64-bit seed, and -f 6000 is half of the default 12000
    // Hz. In the two-call case the drift belongs to the second call: -100 Hz/s over a frame of
    // about 30.6 s takes the tone far below 0 Hz, and the message must name signal 2.
    const Case cases[] = {
        {"", 2, "kavrosim: no output file (-o FILE.wav)"},
        {"-o ks.wav", 2,
         "kavrosim: no signal (give --call CALL or --message MSG, or --noise-only)"},
        {"-o ks.wav --bogus", 2, "kavrosim: unknown option '--bogus' (see --help)"},
        {"-o ks.wav Q6ABC", 2, "kavrosim: unexpected argument 'Q6ABC'"},
        {"-o ks.wav --call", 2, "kavrosim: --call needs a value"},
        {"-o ks.wav --call Q6ABC --snr", 2, "kavrosim: --snr needs a value"},
        {"-o ks.wav --call Q6ABC --snr abc", 2, "kavrosim: --snr: 'abc' is not a number"},
        {"-o ks.wav --call Q6ABC --snr=-200", 2, "kavrosim: --snr: '-200' out of range"},
        {"-o ks.wav --call Q6ABC -r 7999", 2, "kavrosim: -r: '7999' out of range (8000-384000)"},
        {"-o ks.wav --call Q6ABC --repeat 0", 2, "kavrosim: --repeat: '0' out of range (1-1000)"},
        {"-o ks.wav --call Q6ABC --repeat 2.5", 2,
         "kavrosim: --repeat: '2.5' is not a whole number"},
        {"-o ks.wav --call Q6ABC --period 0", 2, "kavrosim: --period: '0' out of range"},
        {"-o ks.wav --call Q6ABC --repeat 3 --skip 2,,3", 2,
         "kavrosim: --skip: '' is not a number"},
        {"-o ks.wav --call Q6ABC --skip 1", 2, "kavrosim: --skip leaves every repeat silent"},
        {"-o ks.wav --call Q6ABC -r 12000.5", 2, "kavrosim: -r: '12000.5' is not a whole number"},
        {"-o ks.wav --call Q6ABC -t 0", 2, "kavrosim: -t: '0' out of range (0-86400)"},
        {"-o ks.wav --call Q6ABC --seed -1", 2, "kavrosim: --seed: '-1' is not a seed"},
        {"-o ks.wav --call Q6ABC --seed ' -5'", 2, "kavrosim: --seed: ' -5' is not a seed"},
        {"-o ks.wav --call Q6ABC --seed 0x", 2, "kavrosim: --seed: '0x' is not a seed"},
        {"-o ks.wav --call Q6ABC --seed 18446744073709551616", 2,
         "kavrosim: --seed: '18446744073709551616' is not a seed"},
        {"-o ks.wav --call Q6ABC --noise-rms 2", 2, "kavrosim: --noise-rms: '2' out of range"},
        {"-o ks.wav --call Q6ABC --mode 3", 2, "kavrosim: --mode: '3' is not an OPERA sub-mode"},
        {"-o ks.wav --call Q6ABC -p pi5", 2,
         "kavrosim: -p: 'pi5' is not a protocol (opera kvs kvl pi4)"},
        {"-o ks.wav --call Q6ABC --fading -1", 2, "kavrosim: --fading: '-1' out of range"},
        {"-o ks.wav --call Q6ABC --iq=1", 2, "kavrosim: --iq takes no value"},
        {"-o ks.wav --call 'Q!X'", 2, "kavrosim: cannot encode the callsign 'Q!X'"},
        {"-o ks.wav --call Q6ABC --float", 2, "kavrosim: --float is for I/Q recordings (add --iq)"},
        {"-o ks.wav --call Q6ABC --rf64", 2, "kavrosim: --rf64 is for I/Q recordings (add --iq)"},
        {"-o ks.wav --noise-only --call Q6ABC", 2, "kavrosim: --noise-only with a signal"},
        {"-o ks.wav --call Q6ABC -p kvl", 2, "kavrosim: a KVL frame needs --locator (Q6ABC)"},
        {"-o ks.wav --call Q6ABC -p kvs -l JO01", 2, "kavrosim: --locator is for KVL frames"},
        {"-o ks.wav --call Q6ABC -l ZZ99", 2,
         "kavrosim: cannot encode Q6ABC ZZ99 as a KAVRO frame"},
        {"-o ks.wav --call Q6ABC -p pi4 -m 1", 2,
         "kavrosim: --mode is for OPERA frames (pi4 Q6ABC)"},
        {"-o ks.wav --message NINECHARS", 2, "kavrosim: cannot encode the PI4 message 'NINECHARS'"},
        {"-o ks.wav --noise-only --no-noise", 2, "kavrosim: --noise-only with --no-noise"},
        {"-o ks.wav --call Q6ABC --bext 2026-12-21", 2,
         "kavrosim: --bext: '2026-12-21' is not a date and time (YYYY-MM-DDTHH:MM:SS)"},
        {"-o ks.wav --call Q6ABC --bext 2026-12-21T03:15:0x", 2,
         "kavrosim: --bext: '2026-12-21T03:15:0x' is not a date and time (YYYY-MM-DDTHH:MM:SS)"},
        {"-o ks.wav --call Q6ABC --bext", 2, "kavrosim: --bext needs a value"},
        {"-o ks.wav --call Q6ABC -f 6000", 2, "kavrosim: signal 1: tones from"},
        {"-o ks.wav --call Q6ABC --call A1BC --drift -100", 2, "kavrosim: signal 2: tones from"},
        {"-o no_such_dir/ks.wav --call Q6ABC", 1,
         "kavrosim: cannot write no_such_dir/ks.wav: No such file or directory (no file written)"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // is a prefix test. The table can therefore leave out the tail of a message, such as a
        // range.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << "\n" << r.err;
        // The first newline must also be the last character, which rules out a second line and a
        // missing line end.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.args << ": one line\n" << r.err;
    }
    // One look after the loop covers the whole table, since the cases share the name ks.wav. The
    // working directory must not hold such a file beforehand.
    std::ifstream f("ks.wav");
    EXPECT_FALSE(f.good()) << "a refused command wrote a file";
}

TEST(Kavrosim, WritesAndStatesTheRecording)
{
    const Result r = run("-o ks_op05.wav -t 45 --call q6abc --snr -20 --drift 0.02");
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so without -v nothing may follow the summary. The
    // callsign is given in lower case and stated in upper case, and 45 s at 12000 Hz makes 540000
    // samples.
    EXPECT_EQ(r.err,
              "kavrosim: wrote ks_op05.wav: 12000 Hz, real 16-bit mono, 45.000 s (540000 samples), "
              "seed 1, noise rms 0.05; OPERA Op05 Q6ABC at -20.0 dB (frame average, 2500 Hz), "
              "1500.000 Hz, start 1.000 s, drift 0.0200 Hz/s\n");
    std::ifstream f("ks_op05.wav", std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg() the file size: a 44-byte header and two bytes per sample,
    // 1080044 in all.
    EXPECT_EQ((long long)f.tellg(), 44 + 2 * 540000);
    std::remove("ks_op05.wav");

    // Defaults before the first --call apply to all; after one, to it alone.
    // Without -t the file ends 1 s after the last frame, rounded up.
    const Result two =
        run("-o ks_two.wav --snr -12 --carrier-snr --iq --float --rf64 -v "
            "--call A1BC -f -500 --start -3 --call B2CD --mode Op1 --fading 0.1");
    ASSERT_EQ(two.status, 0) << two.err;
    // With -v more lines follow the summary, so the comparison stops at the first newline.
    const std::string first = two.err.substr(0, two.err.find('\n'));
    // B2CD sets the length: it starts at 1 s and lasts 239 chips of 0.256 s, so it ends at 62.184
    // s. One more second gives 63.184 s, rounded up to 64 s or 768000 samples. The -12 dB and
    // --carrier-snr precede both calls and show up in both entries, while the fading appears in
    // the second alone.
    EXPECT_EQ(
        first,
        "kavrosim: wrote ks_two.wav: 12000 Hz, I/Q float32 stereo, 64.000 s (768000 samples), "
        "seed 1, noise rms 0.05, RF64; OPERA Op05 A1BC at -12.0 dB (carrier on, 2500 Hz), "
        "offset -500.000 Hz, start -3.000 s, drift 0.0000 Hz/s; OPERA Op1 B2CD at -12.0 dB "
        "(carrier on, 2500 Hz), offset 0.000 Hz, start 1.000 s, drift 0.0000 Hz/s, fading 0.1 Hz");
    EXPECT_NE(two.err.find("kavrosim: signal 2: amplitude"), std::string::npos) << two.err;
    std::remove("ks_two.wav");

    // KAVRO and PI4: the label of each protocol; a locator alone makes KVL.
    const Result protos =
        run("-o ks_p.wav -t 50 --call Q6ABC -p kvs --call Q6ABC -l jo01 "
            "--message '/jo01' -f 800");
    ASSERT_EQ(protos.status, 0) << protos.err;
    // The -p kvs follows the first --call and must not carry over to the second, which becomes KVL
    // through its locator. No level is given, so -15 dB is the default, and the 800 Hz belongs to
    // the message it follows.
    for (const char* label : {"; KAVRO KVS Q6ABC at -15.0 dB", "; KAVRO KVL Q6ABC JO01 at -15.0 dB",
                              "; PI4 '/JO01' at -15.0 dB (frame average, 2500 Hz), 800.000 Hz"})
        EXPECT_NE(protos.err.find(label), std::string::npos) << label << "\n" << protos.err;
    std::remove("ks_p.wav");

    // Seeds are decimal (a leading zero is not octal) or hexadecimal after 0x.
    const struct {
        const char* arg;
        // The comma ends the number, so "seed 1," can't be found in "seed 10,". Read as octal, 010
        // would be stated as 8. The last entry is 2^64 - 1, the largest seed accepted.
        const char* stated;
    } seeds[] = {{"08", "seed 8,"},
                 {"010", "seed 10,"},
                 {"0x10", "seed 16,"},
                 {"18446744073709551615", "seed 18446744073709551615,"}};
    for (const auto& c : seeds) {
        const Result r = run(std::string("-o ks_seed.wav -t 1 --noise-only --seed ") + c.arg);
        ASSERT_EQ(r.status, 0) << c.arg << "\n" << r.err;
        EXPECT_NE(r.err.find(c.stated), std::string::npos) << c.arg << "\n" << r.err;
    }
    std::remove("ks_seed.wav");

    // Repeats: the file runs to the end of the last one, the line names the
    // train and its silent periods.
    const Result rep =
        run("-o ks_rep.wav --call Q6ABC --snr -25 --repeat 4 --period 40 --skip 2,3");
    ASSERT_EQ(rep.status, 0) << rep.err;
    // The fourth repeat starts at 1 + 3 * 40 = 121 s and ends 30.592 s later at 151.592 s. The
    // extra second gives 152.592 s, rounded up to 153 s.
    EXPECT_NE(rep.err.find("153.000 s (1836000 samples)"), std::string::npos) << rep.err;
    EXPECT_NE(rep.err.find("drift 0.0000 Hz/s, 4 times every 40.000 s, silent 2,3\n"),
              std::string::npos)
        << rep.err;
    const Result back = run("-o ks_rep.wav --call Q6ABC -p kvs --repeat 2 --coherent");
    ASSERT_EQ(back.status, 0) << back.err;
    // Without --period the repeats follow back to back: the period is the frame length, 239 chips
    // of 0.128 s or 30.592 s.
    EXPECT_NE(back.err.find(", 2 times every 30.592 s (coherent)\n"), std::string::npos)
        << back.err;
    std::remove("ks_rep.wav");

    const Result noise = run("-o ks_noise.wav --noise-only -r 8000");
    ASSERT_EQ(noise.status, 0) << noise.err;
    // With no frame to set the length and no -t, the recording lasts 60 s, which is 480000 samples
    // at 8000 Hz.
    EXPECT_NE(noise.err.find("60.000 s (480000 samples)"), std::string::npos) << noise.err;
    EXPECT_NE(noise.err.find("; noise only"), std::string::npos) << noise.err;
    std::remove("ks_noise.wav");
}

// --bext: a 602-byte bext chunk before fmt, the date and time at 320 and 330,
// version 1; the samples unchanged behind it, and the summary says so.
TEST(Kavrosim, BextChunkDatesTheRecording)
{
    // Both runs differ in --bext alone and use the same default seed, so their samples must agree
    // byte for byte.
    const Result plain = run("-o ks_plain.wav -t 2 --call Q6ABC --start 0");
    const Result r = run("-o ks_bext.wav -t 2 --call Q6ABC --start 0 --bext=2026-12-21T03:15:02");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(", noise rms 0.05, bext 2026-12-21T03:15:02; OPERA"), std::string::npos)
        << r.err;
    auto slurp = [](const char* path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    const std::string a = slurp("ks_plain.wav"), b = slurp("ks_bext.wav");
    // The chunk adds its 602 bytes of content and 8 bytes for its name and size.
    ASSERT_EQ(b.size(), a.size() + 8 + 602);
    // The chunk follows the 12 bytes of RIFF, size and WAVE. Its size is little-endian: 0x5a + 2 *
    // 256 = 602. The explicit length 8 keeps the zero bytes in the string.
    EXPECT_EQ(b.substr(12, 8), std::string("bext\x5a\x02\0\0", 8));
    // Content starts at 12 + 8 = 20. The ten characters of the date and the eight of the time
    // touch, without the T of the option.
    EXPECT_EQ(b.substr(20 + 320, 18), "2026-12-2103:15:02");
    EXPECT_EQ(b.substr(20 + 346, 2), std::string("\x01\0", 2));
    EXPECT_EQ(b.substr(20 + 602), a.substr(12));  // fmt and data as without it
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    // Going through uint8_t stops a signed char from spreading its sign bit, and the top byte is
    // widened to uint32_t so that its shift stays out of the sign bit of an int.
    const uint32_t riff =
        uint8_t(b[4]) | uint8_t(b[5]) << 8 | uint8_t(b[6]) << 16 | uint32_t(uint8_t(b[7])) << 24;
    // The RIFF size leaves out its own first 8 bytes and must have grown with the added chunk.
    EXPECT_EQ(riff, b.size() - 8);
    std::remove("ks_plain.wav");
    std::remove("ks_bext.wav");
}

// Help is a successful run, so it goes to standard output with status 0 and leaves standard error
// empty.
TEST(Kavrosim, HelpDocumentsEveryOption)
{
    const Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    // Each entry is searched on its own, so order and layout are free, but a short and long pair
    // must be printed together as written here. The list is kept by hand: a new option is checked
    // once it is added.
    for (const char* opt :
         {"-o, --output",  "-r, --rate",    "-t, --seconds", "--iq",       "--float",
          "--rf64",        "--seed",        "--noise-rms",   "--no-noise", "--noise-only",
          "--carrier-snr", "-v, --verbose", "-h, --help",    "-c, --call", "-p, --proto",
          "-l, --locator", "--message",     "-m, --mode",    "-s, --snr",  "-f, --freq",
          "--start",       "--drift",       "--fading",      "--spread",   "--crashes",
          "--crash-db",    "--crash-ms",    "2500 Hz",       "120/239",    "--repeat",
          "--period",      "--skip",        "--coherent"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

}  // namespace
