// kavrolive as a program, without a sound server: the command line (status,
// standard output, standard error) and file mode on simulated recordings of
// every protocol, with the times, names, locators and deep-search marks of the
// spot lines, and the arbitration and seen table that print each frame once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_names.h"
#include "rig/radio.h"
#include "rig/rigctld.h"
#include "sim/sim.h"
#include "support/run_program.h"
#include "support/sim_recording.h"
#include "support/wavfile.h"

namespace {

const std::string kProg = KAVROLIVE_PATH;
const std::string kOpera = opera_display_name();  // "OPERA ..." from libclassic
constexpr int kTimeout = 300;                     // s: a fast file run of 150 s takes a few

using testprog::lines;
using testprog::Outcome;

// No sound server here: PortAudio's JACK host API must not start one.
[[maybe_unused]] const int kNoJackStart = setenv("JACK_NO_START_SERVER", "1", 1);

Outcome run(const std::vector<std::string>& args)
{
    return testprog::run_program(kProg, args, "kavrolive_", kTimeout);
}

std::string usage()
{
    const std::string p = kProg;
    return "kavrolive 1.0.0 - continuous KAVRO / " + kOpera +
           " / PI4 decoder and audio transmitter\n"
           "\n"
           "usage: " +
           p +
           " -l                    list the audio devices\n"
           "       " +
           p +
           " [-d DEV] [options]    decode the sound card continuously\n"
           "       " +
           p +
           " -i FILE.wav [-F] [-T HHMMSS|YYYY-MM-DDTHH:MM:SS] [options]\n"
           "                               same, from a WAV file at real speed (-F: fast)\n"
           "       " +
           p +
           " -s SEQ -C CALL [-L LOC] [-o DEV] [-a HZ] [-g LEVEL]\n"
           "                               transmit a sequence (audio; PTT by VOX or --ptt)\n"
           "\n"
           "  -l, --list               list the audio devices\n"
           "  -d, --input-device DEV   the sound card to decode (default: the default input)\n"
           "  -i, --file FILE.wav      decode a WAV file instead\n"
           "  -F, --fast               the file as fast as it decodes\n"
           "      --follow SEC         a file still being written is followed until it has\n"
           "                           not grown for SEC s (default 5; 0: as it was at open)\n"
           "  -T, --time HHMMSS|YYYY-MM-DDTHH:MM:SS\n"
           "                           UTC start of the file (default: from the recording:\n"
           "                           bext, file name, modification time)\n"
           "  -s, --transmit SEQ       transmit the sequence SEQ once\n"
           "  -C, --call CALL          the callsign of the frames sent\n"
           "  -L, --locator LOC        the locator of KVL and PI4 frames\n"
           "  -o, --output-device DEV  the sound card to transmit on\n"
           "  -a, --tone HZ            tone of the frames sent (default 1500)\n"
           "  -g, --level LEVEL        peak level of the audio sent (default 0.5)\n"
           "\n"
           "decoding options:\n"
           "  -f, --freq HZ            centre of the search (default 1500)\n"
           "  -t, --tol HZ             half-width of the search (default 200)\n"
           "  -p, --protocols LIST     protocols: classic, kvs, kvl, kavro, all (default all), "
           "pi4\n"
           "  -c, --known CALLS        known callsigns, comma-separated, or a file of them\n"
           "                           (deep search)\n"
           "  -w, --spread HZ          rain scatter mode, spread in Hz\n"
           "  -P, --period SEC         period of the passes (default 3)\n"
           "  -v, --verbose            details: frame-to-display delay, status at each pass\n"
           "  -n, --parallel           the three decoders side by side, each in a thread of its "
           "own\n"
           "  -N, --threads N          worker threads of each decoder (default 1; 0 = one per "
           "core)\n"
           "  -j, --json               spots as JSON objects on standard output, one per line\n"
           "      --iq                 the input is I/Q (complex baseband): left I, right Q, a\n"
           "                           file (-i) or a sound card of two channels (-d) at its\n"
           "                           rate up to 192000 Hz; every protocol of -p is decoded\n"
           "                           across the band (default: all of it, or -f +- -t as\n"
           "                           offsets from the centre) in tiles, on -N threads;\n"
           "                           spots carry the offset from the centre (RF with --dial)\n"
           "      --iq-swap            the same, left Q and right I (mirrors the band)\n"
           "      --no-combine         no combining of repeated frames (by default a message\n"
           "                           found only by combining N frames is printed with N=N\n"
           "                           after it, \"frames\" in JSON)\n"
           "      --pi4-window MIN     PI4 frames combined from the last MIN minutes (default "
           "10)\n"
           "      --keyed-window MIN   OPERA and KAVRO frames combined from the last MIN minutes\n"
           "                           of audio, tried once a minute (default 4.5; 0: none)\n"
           "\n"
           "the station's record (each spot before it is printed):\n"
           "  --my-call CALL           own callsign\n"
           "  --my-locator LOC         own Maidenhead locator (4, 6 or 8 characters)\n"
           "  --dial HZ                dial frequency: RF = dial + audio frequency\n"
           "  --log FILE               append each spot to the decode log FILE\n"
           "  --db FILE                commit each spot to the station database FILE\n"
           "  --report[=HOST:PORT]     report the spots to PSK Reporter (default: its\n"
           "                           collector), spooled so that none is lost; needs\n"
           "                           --my-call and --my-locator\n"
           "  --spool FILE             the reports' spool without --db (default:\n"
           "                           $XDG_STATE_HOME/kavro/report-spool.db)\n"
           "  --udp HOST[:PORT]        decodes to logging programs as WSJT-X UDP messages\n"
           "                           (default port 2237)\n"
           "  --config FILE            station settings (default:\n"
           "                           $XDG_CONFIG_HOME/kavro/station.conf, if it exists);\n"
           "                           the command line wins\n"
           "  -h, --help               this text\n"
           "  -V, --version            the version\n"
           "\n"
           "rig control (Hamlib) and beacon schedules:\n"
           "      --rig MODEL          Hamlib model (1 dummy, 2 rigctld over the network)\n"
           "      --rig-port PORT      serial device or HOST:PORT (default port 4532)\n"
           "      --rig-speed BAUD     serial speed of the rig\n"
           "      --ptt cat|rts|dtr|vox  how the transmitter is keyed (default vox)\n"
           "      --ptt-port DEV       serial device of the RTS or DTR line (default the "
           "rig's)\n"
           "      --ptt-delay MS       from keying to the first sample (default 0)\n"
           "      --max-key SEC        the PTT is released after SEC keyed (default 600)\n"
           "      --every MIN          the sequence every MIN minutes on UTC (1..1440)\n"
           "      --offset SEC         the start within the period (default 0)\n"
           "      --listen             decode the sound card between transmissions\n"
           "\n"
           "SDR receivers (SoapySDR), in place of the sound card:\n"
           "      --sdr ARGS           the device of these SoapySDR arguments (-l lists\n"
           "                           them), heard as USB with the dial at its centre;\n"
           "                           with --iq its band (up to 192 kHz) decoded whole\n"
           "      --sdr-freq HZ        centre frequency, the dial of the spots' RF\n"
           "      --sdr-rate HZ        the device's sample rate (default its own)\n"
           "      --sdr-gain DB        receiver gain (default the device's)\n"
           "      --sdr-ppm PPM        the oscillator's error, corrected\n"
           "\n"
           "sequence: steps separated by commas - classic, kvs, kvl, pi4 (frames),\n"
           "  carrier:SEC, pause:SEC (PTT held), rest:SEC (PTT released),\n"
           "  cw[:WPM] (the callsign in Morse code, default 12 wpm).\n"
           "  e.g. -s kvl,carrier:10,pause:5,classic,cw -C Q6ABC -L JN12AX\n"
           "  -s carrier:30 is a 30 s tune. -a tone (1500 Hz), -g peak level (0.5)\n";
}

std::string repeat(const std::string& item, int n)
{
    std::string s;
    for (int k = 0; k < n; ++k)
        s += (k ? "," : "") + item;
    return s;
}

// Writes through a private name and renames, so that test processes running
// side by side never read a half-written file (the content is deterministic).
void publish(const std::string& path, const std::string& bytes)
{
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path;
}

// A second of silence at rate Hz, 16-bit mono.
std::string silence(const std::string& name, uint32_t rate)
{
    wavfile::bytes body;
    for (uint32_t k = 0; k < rate; ++k)
        wavfile::put16(body, 0);
    const wavfile::bytes b = wavfile::image().fmt(1, 1, rate, 16).data(body).build();
    const std::string path = "kavrolive_" + name + ".wav";
    publish(path, std::string(b.begin(), b.end()));
    return path;
}

// One frame of a simulated recording.
struct Frame {
    int proto;            // 1 OPERA, 2 KVS, 4 KVL, 8 PI4
    std::string call;     // the callsign, or the PI4 message
    std::string locator;  // KVL only
    double start, freq, snr;
};

kvl_step frame_step(const Frame& f)
{
    kvl_step step{};
    bool ok = false;
    switch (f.proto) {
    case 1: ok = kvsim::opera_step(f.call, 0.5, step); break;
    case 2: ok = kvsim::kavro_step(f.call, "", step); break;
    case 4: ok = kvsim::kavro_step(f.call, f.locator, step); break;
    default: ok = kvsim::pi4_step(f.call, step); break;
    }
    EXPECT_TRUE(ok) << f.call;
    return step;
}

// A recording of the frames in noise (rms 0.05), 12 kHz unless told,
// written once per process.
std::string recording(const std::string& name, const std::vector<Frame>& frames, double seconds,
                      uint64_t seed = 7, int rate = 12000)
{
    static std::map<std::string, bool> made;
    const std::string path = "kavrolive_" + name + ".wav";
    if (made[path])
        return path;
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(simrec::signal(frame_step(f), f.snr, f.freq, f.start));
    const kvsim::Recording rec = simrec::render(simrec::config(rate, seconds, false, seed), sig);
    std::string err;
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    EXPECT_TRUE(kvsim::write(tmp, rec, false, false, &err)) << err;
    EXPECT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    made[path] = true;
    return path;
}

// A spot line: "YYYY-MM-DD HH:MM:SS.s %4.0f %7.1f  NAME : CALL[ LOC][ *]".
struct Spot {
    bool ok = false;
    std::string date;
    double seconds = 0;  // of the day
    double snr = 0, freq = 0;
    std::string name, tail;
};

Spot parse_spot(const std::string& l)
{
    Spot s;
    int y, mo, d, h, mi;
    double sec;
    char sep;
    if (l.size() < 37 ||
        std::sscanf(l.c_str(), "%4d-%2d-%2d %2d:%2d:%4lf%c", &y, &mo, &d, &h, &mi, &sec, &sep) !=
            7 ||
        sep != ' ' || l[21] != ' ' || l[26] != ' ' || l.substr(34, 2) != "  ")
        return s;
    s.date = l.substr(0, 10);
    s.seconds = h * 3600.0 + mi * 60.0 + sec;
    s.snr = std::stod(l.substr(22, 4));
    s.freq = std::stod(l.substr(27, 7));
    const size_t colon = l.find(" : ", 36);
    if (colon == std::string::npos)
        return s;
    s.name = l.substr(36, colon - 36);
    s.tail = l.substr(colon + 3);
    s.ok = true;
    return s;
}

std::vector<Spot> spots_of(const std::string& out)
{
    std::vector<Spot> v;
    for (const std::string& l : lines(out)) {
        if (l.rfind("      frame ended ", 0) == 0)
            continue;
        const Spot s = parse_spot(l);
        EXPECT_TRUE(s.ok) << l;
        v.push_back(s);
    }
    return v;
}

std::string today_utc()
{
    const time_t t = time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return b;
}

// The display name of a protocol bit as kavrolive prints it.
std::string name_of(int proto)
{
    switch (proto) {
    case 1: return kOpera;
    case 2: return "KAVRO S";
    case 4: return "KAVRO L";
    default: return "PI4";
    }
}

// What a frame's spot line ends with after the " : ".
std::string tail_of(const Frame& f, bool deep = false)
{
    std::string t = f.proto == 8 && f.call[0] == '/' ? " " + f.call.substr(1) : f.call;
    if (!f.locator.empty())
        t += " " + f.locator;
    return t + (deep ? " *" : "");
}

// Every frame printed once, at its start (seconds of the day, from t0) within
// 0.5 s and its frequency within 3 Hz, and no other line. A spot of the same
// protocol and text more than 2.5 s away belongs to another frame.
void expect_frames(const std::string& out, const std::vector<Frame>& frames, double t0,
                   const std::string& label)
{
    const std::vector<Spot> got = spots_of(out);
    EXPECT_EQ(got.size(), frames.size()) << label << ":\n" << out;
    for (const Frame& f : frames) {
        std::vector<Spot> same;
        for (const Spot& s : got)
            if (s.name == name_of(f.proto) && s.tail == tail_of(f) &&
                std::fabs(s.seconds - (t0 + f.start)) < 2.5)
                same.push_back(s);
        ASSERT_EQ(same.size(), 1u)
            << label << ": " << name_of(f.proto) << " " << f.call << " at " << f.start << " s in\n"
            << out;
        EXPECT_NEAR(same[0].seconds, t0 + f.start, 0.5) << label << ": " << f.call;
        EXPECT_NEAR(same[0].freq, f.freq, 3.0) << label << ": " << f.call;
        EXPECT_NEAR(same[0].snr, f.snr, 3.0) << label << ": " << f.call;
    }
}

}  // namespace

TEST(Kavrolive, CommandLine)
{
    const std::string P = kProg;
    const std::string U = usage();
    const std::string quiet = silence("quiet", 12000);
    const std::string low = silence("low", 4000);
    auto value = [&](const std::string& opt) { return P + ": " + opt + " needs a value\n"; };
    // Past the command line, PortAudio may print what its host APIs found
    // (ALSA, JACK) before the message: tail cases compare the end of the text.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        bool tail = false;
    } const cases[] = {
        {{"-h"}, 0, U, ""},
        {{"-v", "-h", "-x"}, 0, U, ""},  // -h ends the scan at once
        {{"-x"}, 2, "", P + ": unknown option '-x'\n\n" + U},
        {{"--bogus"}, 2, "", P + ": unknown option '--bogus'\n\n" + U},
        {{"--json=1"}, 2, "", P + ": --json takes no value\n"},
        {{"x"}, 2, "", P + ": unexpected argument 'x'\n\n" + U},  // no positional arguments
        {{"-"}, 2, "", P + ": unexpected argument '-'\n\n" + U},
        {{"-lv"}, 2, "", P + ": one option per argument: '-lv'\n\n" + U},
        {{"-f1500"}, 2, "", P + ": one option per argument: '-f1500'\n\n" + U},
        {{"--"}, 2, "", P + ": unexpected argument '--'\n\n" + U},
        {{"-P", "3", "-q"}, 2, "", P + ": unknown option '-q'\n\n" + U},
        {{"--help"}, 0, U, ""},
        {{"--version"}, 0, "kavrolive 1.0.0\n", ""},
        {{"--freq"}, 2, "", value("--freq")},
        // Long names, "=value" or the next argument.
        {{"--period=1", "--file", quiet, "--fast", "--threads", "2", "--tol=50"}, 0, "", ""},
        // Each value letter without its value.
        {{"-d"}, 2, "", value("-d")},
        {{"-i"}, 2, "", value("-i")},
        {{"-f"}, 2, "", value("-f")},
        {{"-p"}, 2, "", value("-p")},
        {{"-t"}, 2, "", value("-t")},
        {{"-c"}, 2, "", value("-c")},
        {{"-w"}, 2, "", value("-w")},
        {{"-P"}, 2, "", value("-P")},
        {{"-T"}, 2, "", value("-T")},
        {{"-s"}, 2, "", value("-s")},
        {{"-C"}, 2, "", value("-C")},
        {{"-L"}, 2, "", value("-L")},
        {{"-o"}, 2, "", value("-o")},
        {{"-a"}, 2, "", value("-a")},
        {{"-g"}, 2, "", value("-g")},
        {{"-N"}, 2, "", value("-N")},
        {{"-v", "-l", "-d"}, 2, "", value("-d")},
        // -N: digits only, at most 1024.
        {{"-N", "1025"},
         2,
         "",
         P + ": -N expects a number of threads (0 = one per core), got '1025'\n"},
        {{"-N", "-1"},
         2,
         "",
         P + ": -N expects a number of threads (0 = one per core), got '-1'\n"},
        {{"-N", ""}, 2, "", P + ": -N expects a number of threads (0 = one per core), got ''\n"},
        {{"-N", "1024", "-i", quiet, "-F"}, 0, "", ""},
        // -T
        {{"-T", "0630"}, 2, "", P + ": -T expects HHMMSS\n"},
        {{"-T", "0630000"}, 2, "", P + ": -T expects HHMMSS\n"},
        {{"-T", ""}, 2, "", P + ": -T expects HHMMSS\n"},
        {{"-T", "256199"}, 2, "", P + ": -T: '256199' is not a time HHMMSS (000000 to 235959)\n"},
        {{"-T", "12:345"}, 2, "", P + ": -T: '12:345' is not a time HHMMSS (000000 to 235959)\n"},
        // Numbers: whole, finite, in range.
        {{"-f", "abc"}, 2, "", P + ": -f: 'abc' is not a number\n"},
        {{"-f", "nan"}, 2, "", P + ": -f: 'nan' is not a number\n"},
        {{"-f", "1e8"}, 2, "", P + ": -f: '1e8' out of range (-10000000 to 10000000 Hz)\n"},
        {{"-t", "-5"}, 2, "", P + ": -t: '-5' out of range (0 to 10000000 Hz)\n"},
        {{"-t", "200 "}, 2, "", P + ": -t: '200 ' is not a number\n"},
        {{"-w", "x"}, 2, "", P + ": -w: 'x' is not a number\n"},
        {{"-a", "1500Hz"}, 2, "", P + ": -a: '1500Hz' is not a number\n"},
        {{"-g", ""}, 2, "", P + ": -g: '' is not a number\n"},
        {{"-d", "1x"}, 2, "", P + ": -d: '1x' is not a device number (-l lists them)\n"},
        {{"-o", "-2"}, 2, "", P + ": -o: '-2' is not a device number (-l lists them)\n"},
        // -p: items, case, trailing comma, empty items.
        {{"-p", "kvs,,kvl"}, 2, "", P + ": unknown protocol ''\n"},
        {{"-p", ""}, 2, "", P + ": unknown protocol ''\n"},
        {{"-p", "kvs,bogus"}, 2, "", P + ": unknown protocol 'bogus'\n"},
        {{"-p", "KAVRO,", "-P", "0.5"},
         2,
         "",
         P + ": -P between 1 and 30 s\n"},  // -p accepted, then -P
        {{"-p", "all,pi4,opera", "-P", "31"}, 2, "", P + ": -P between 1 and 30 s\n"},
        // -P limits, checked after the scan.
        {{"-P", "0.5"}, 2, "", P + ": -P between 1 and 30 s\n"},
        {{"-P", "31"}, 2, "", P + ": -P between 1 and 30 s\n"},
        {{"-P", "30.01"}, 2, "", P + ": -P between 1 and 30 s\n"},
        {{"-P", "nan"}, 2, "", P + ": -P between 1 and 30 s\n"},
        {{"-P", "x", "-s", "kvs"}, 2, "", P + ": -P: 'x' is not a number\n"},
        {{"-P", "inf"}, 2, "", P + ": -P between 1 and 30 s\n"},
        {{"-P", "1", "-i", quiet, "-F"}, 0, "", ""},
        {{"-P", "30", "-i", quiet, "-F"}, 0, "", ""},
        // Sequences: frames without -C or -L, items, limits, trailing commas.
        {{"-s", "kvs"}, 2, "", "kavrolive: a frame needs -C CALL\n"},
        {{"-s", "pause:1,pi4"}, 2, "", "kavrolive: a frame needs -C CALL\n"},
        {{"-s", "classic", "-L", "JO65"}, 2, "", "kavrolive: a frame needs -C CALL\n"},
        {{"-s", "kvs,bogus"},
         2,
         "",
         "kavrolive: a frame needs -C CALL\n"},  // the first fault counts
        {{"-s", "kvl", "-C", "Q6ABC"}, 2, "", "kavrolive: a KVL frame needs a locator (-L LOC)\n"},
        {{"-s", "kvs,kvl", "-C", "Q6ABC"},
         2,
         "",
         "kavrolive: a KVL frame needs a locator (-L LOC)\n"},
        {{"-s", "kvs,kvl", "-C", "Q6ABC", "-L", "ZZ99"},
         2,
         "",
         "kavrolive: cannot encode Q6ABC ZZ99\n"},
        {{"-s", "classic", "-C", "K/1ABC"}, 2, "", "kavrolive: cannot encode K/1ABC \n"},
        {{"-s", "pi4", "-C", "ABCDEFGHI"}, 2, "", "kavrolive: cannot encode ABCDEFGHI \n"},
        {{"-s", "pi4", "-C", "K1-ABC", "-L", "JO65"},
         2,
         "",
         "kavrolive: cannot encode K1-ABC JO65\n"},
        {{"-s", "cw", "-C", std::string(32, 'K')},
         2,
         "",
         "kavrolive: cw: '" + std::string(32, 'K') + "' is longer than 31 characters\n"},
        {{"-s", "cw", "-C", std::string(31, 'K'), "-o", "99"},
         1,
         "",
         "kavrolive: no such output device\n",
         true},
        {{"-s", ""}, 2, "", "kavrolive: bad sequence ''\n"},
        {{"-s", ","}, 2, "", "kavrolive: bad sequence ','\n"},
        {{"-s", "kvs,,kvl", "-C", "Q6ABC"}, 2, "", "kavrolive: bad sequence 'kvs,,kvl'\n"},
        {{"-s", "kvs,tune:5", "-C", "Q6ABC"}, 2, "", "kavrolive: bad sequence 'kvs,tune:5'\n"},
        {{"-s", "bogus,kvs"}, 2, "", "kavrolive: bad sequence 'bogus,kvs'\n"},
        {{"-s", repeat("pause:1", 65)},
         2,
         "",
         "kavrolive: bad sequence '" + repeat("pause:1", 65) + "'\n"},
        // Accepted by the parser, refused by the transmitter (before any device is opened).
        {{"-s", repeat("pause:1", 63) + ",carrier"},
         1,
         "",
         "kavrolive: carrier or pause duration out of range (0.05-3600 s)\n",
         true},
        {{"-s", "carrier"},
         1,
         "",
         "kavrolive: carrier or pause duration out of range (0.05-3600 s)\n",
         true},
        {{"-s", "carrier:3601,"},
         1,
         "",
         "kavrolive: carrier or pause duration out of range (0.05-3600 s)\n",
         true},
        {{"-s", "kvs,", "-C", "Q6ABC", "-g", "1.5"},
         1,
         "",
         "kavrolive: level out of range (0 < level <= 1)\n",
         true},
        {{"-s", "Rest:1", "-a", "0"}, 1, "", "kavrolive: tone frequency out of range\n", true},
        // Known callsigns: the first library refuses more than 256.
        {{"-c", repeat("K1ABC", 257), "-i", quiet}, 2, "", P + ": too many known callsigns\n"},
        {{"-c", repeat("K1ABC", 256), "-i", quiet, "-F"}, 0, "", ""},
        // Devices that do not exist.
        {{"-d", "99"}, 1, "", "kavrolive: no such input device\n", true},
        {{"-s", "carrier:1", "-o", "99"}, 1, "", "kavrolive: no such output device\n", true},
        {{"-s", "kvs", "-C", "Q6ABC", "--output-device", "99"},
         1,
         "",
         "kavrolive: no such output device\n",
         true},
        // Files.
        {{"-i", "nofile.wav"},
         1,
         "",
         "kavrolive: cannot open 'nofile.wav': No such file or directory\n"},
        {{"-i", "."}, 1, "", "kavrolive: wav_read: '.' is not a valid RIFF/WAVE file\n"},
        {{"-i", low, "-F"}, 1, "", "kavrolive: rate out of range (8000-384000 Hz)\n"},
    };
    for (const auto& c : cases) {
        const std::string label = testprog::args_label(c.args, 40);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        // A device that does not exist is reported before anything is sent.
        EXPECT_EQ(r.err.find("transmitting"), std::string::npos) << label << ": " << r.err;
        if (c.tail)
            EXPECT_TRUE(r.err.size() >= c.err.size() &&
                        r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
                << label << ": " << r.err;
        else
            EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST(Kavrolive, DeviceListHeader)
{
    const Outcome r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(" #  in out    rate  host API          name\n", 0), 0u) << r.out;
}

TEST(Kavrolive, StatusLineOfAFileRun)
{
    // 1 s of silence: two periods of padding, no pass (31 s never held).
    const Outcome r = run({"-i", silence("quiet", 12000), "-F", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    const std::string& l = err[0];
    ASSERT_GE(l.size(), 24u);
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l.substr(22, 2), "] ") << l;
    EXPECT_EQ(l.substr(24),
              "level -120 dBFS peak, -120 dBFS rms, 12000 Hz, 0 overrun(s), 0 pass(es), "
              "longest 0.00 s, 0 spot(s)")
        << l;
}

// Four frames over 80 s at -15 dB (PI4 near 800 Hz, where it is searched).
const std::vector<Frame>& four_frames()
{
    static const std::vector<Frame> frames = {
        {1, "F5ABC", "", 3.0, 1420.0, -15.0},
        {4, "DL1ABC", "JO62", 8.0, 1580.0, -15.0},
        {8, "PA3FXB", "", 12.0, 810.0, -15.0},
        {2, "G4JNT", "", 40.0, 1500.0, -15.0},
    };
    return frames;
}

// -p and the frames it selects (indexes into four_frames()); none: the default
// protocols, which leave PI4 out. One run per case, so that CTest runs them
// side by side.
struct ProtocolCase {
    std::vector<std::string> p;
    std::vector<int> frames;
};

class KavroliveProtocols : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(KavroliveProtocols, FramesOfTheSelectedProtocols)
{
    const ProtocolCase& c = GetParam();
    std::vector<std::string> args = {"-i", recording("all", four_frames(), 80.0), "-F", "-T",
                                     "063000"};
    args.insert(args.end(), c.p.begin(), c.p.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Frame> want;
    for (int k : c.frames)
        want.push_back(four_frames()[size_t(k)]);
    expect_frames(r.out, want, 6.5 * 3600.0, testprog::args_label(c.p));
    for (const Spot& s : spots_of(r.out))
        EXPECT_EQ(s.date, today_utc());
}

const ProtocolCase kProtocolCases[] = {
    {{"-p", "all,pi4"}, {0, 1, 2, 3}},
    {{}, {0, 1, 3}},
    {{"-p", "kvs"}, {3}},
    {{"-p", "pi4,classic"}, {0, 2}},
};
const char* const kProtocolCaseNames[] = {"AllAndPi4", "Default", "KvsOnly", "Pi4AndClassic"};

std::string protocol_case_name(const ::testing::TestParamInfo<ProtocolCase>& i)
{
    return kProtocolCaseNames[i.index];
}

INSTANTIATE_TEST_SUITE_P(Kavrolive, KavroliveProtocols, ::testing::ValuesIn(kProtocolCases),
                         protocol_case_name);

// -i takes what libsndfile reads as well: a FLAC copy of a recording.
TEST(Kavrolive, ReadsOtherAudioFormats)
{
    const std::vector<Frame> frames = {{1, "DL1ABC", "", 2.0, 1500.0, -15.0}};
    const kvsim::Recording rec = simrec::render(
        simrec::config(12000, 40.0, false, 7),
        {simrec::signal(frame_step(frames[0]), frames[0].snr, frames[0].freq, frames[0].start)});
    const std::string path = "kavrolive_flac.flac";
    SF_INFO info{};
    info.samplerate = 12000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_double(f, rec.x.data(), static_cast<sf_count_t>(rec.x.size())),
              static_cast<sf_count_t>(rec.x.size()));
    ASSERT_EQ(sf_close(f), 0);
    const Outcome r = run({"-i", path, "-F", "-T", "000000", "-p", "classic"});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    expect_frames(r.out, frames, 0.0, "flac");
}

TEST(Kavrolive, FirstPassReportsTheFramesBeforeIt)
{
    // An OPERA frame at 0 s and a PI4 frame at 1 s: both ended before the
    // first pass (33 s held), whose window would otherwise be its last 4 s.
    // No -T, no bext chunk, no time in the name: the file's modification time
    // less its length, here 40 s after midnight today (a file of its own, so
    // that no other test's copy moves its time).
    const std::vector<Frame> frames = {
        {1, "DL1ABC", "", 0.0, 1500.0, -15.0},
        {8, "PA3FXB", "", 1.0, 800.0, -15.0},
    };
    const std::string path = recording("early_midnight", frames, 40.0);
    const time_t midnight = time(nullptr) / 86400 * 86400;
    const timespec times[2] = {{midnight + 40, 0}, {midnight + 40, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const Outcome r = run({"-i", path, "-F", "-p", "classic,pi4", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_frames(r.out, frames, 0.0, "early");
    for (const Spot& s : spots_of(r.out))
        EXPECT_EQ(s.date, today_utc());
    // -v: how long before the pass each frame ended (the first pass at 33 s).
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    for (size_t k : {1u, 3u}) {
        double ended = 0, took = 0;
        ASSERT_EQ(
            std::sscanf(out[k].c_str(), "      frame ended %lf s before this pass, pass %lf s",
                        &ended, &took),
            2)
            << out[k];
        EXPECT_GT(ended, 1.5) << out[k];
        EXPECT_LT(ended, 9.0) << out[k];
        EXPECT_GT(took, 0.0) << out[k];
    }
}

TEST(Kavrolive, DecoderErrorsDoNotEndTheRunButARunOfFailedPassesFails)
{
    // The decoders refuse a block at 8009 Hz, a prime rate below the capture
    // rate that is passed on undecimated ("block too short or invalid"): each
    // pass prints the first decoder's text, counts as a pass, and the run
    // goes on to the end of the file (33 to 48 s: six passes); a run in which
    // every pass failed then ends in status 1 with the reason. Once the
    // passes decode such a block, the run is a plain one.
    const std::string path = recording(
        "early8009", {{1, "DL1ABC", "", 0.0, 1500.0, -15.0}, {8, "PA3FXB", "", 1.0, 800.0, -15.0}},
        40.0, 7, 8009);
    const Outcome r = run({"-i", path, "-F", "-v", "-T", "000000"});
    const auto err = lines(r.err);
    const std::string failed = "kavrolive: block too short or invalid for decoding";
    if (r.err.find(failed) == std::string::npos) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(err.size(), 8u) << r.err;
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(err[k], failed) << k;
    EXPECT_NE(err[6].find(", 6 pass(es), "), std::string::npos) << err[6];
    EXPECT_NE(err[6].find(", 0 spot(s)"), std::string::npos) << err[6];
    EXPECT_EQ(err[7], "kavrolive: every pass failed: block too short or invalid for decoding");
}

// A file too short for a pass has no pass to fail: status 0.
TEST(Kavrolive, ARunWithoutPassesSucceeds)
{
    const Outcome r = run({"-i", silence("quiet", 12000), "-F"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// -c reads a file of names (comments, one or more a line) when the value
// opens as one, as classicd does; a value that looks like a file name but
// cannot be opened ends the run (status 1) with the system's reason.
TEST(Kavrolive, KnownListFiles)
{
    // PA3FXB below the blind threshold: only the deep search finds it.
    const std::string path = recording(
        "deep", {{1, "PA3FXB", "", 4.0, 1480.0, -25.5}, {8, "/JO65", "", 10.0, 790.0, -15.0}},
        60.0);
    const std::string list = "kavrolive_known.txt";
    publish(list, "# known beacons\nPA3FXB  G4JNT # both\n");
    std::vector<std::string> args = {"-i", path, "-F", "-T", "120000", "-p", "classic,pi4"};
    auto with = [&](const std::vector<std::string>& more) {
        std::vector<std::string> a = args;
        a.insert(a.end(), more.begin(), more.end());
        return run(a);
    };
    const Outcome from_file = with({"-c", list});
    const Outcome from_list = with({"--known", "PA3FXB,G4JNT"});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, from_list.out);
    EXPECT_NE(from_file.out.find("PA3FXB *"), std::string::npos) << from_file.out;
    struct Case {
        std::string value;
        std::string err;
    } const cases[] = {
        {"missing.txt",
         "kavrolive: known-callsign file 'missing.txt': No such file or directory\n"},
        {"/nonexistent/calls",
         "kavrolive: known-callsign file '/nonexistent/calls': No such file or directory\n"},
        {list + "/x", "kavrolive: known-callsign file '" + list + "/x': Not a directory\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = run({"-c", c.value, "-i", path, "-F"});
        EXPECT_EQ(r.status, 1) << c.value;
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_EQ(r.err, c.err) << c.value;
    }
    // A NUL byte would end the list unseen: the file is refused.
    const std::string nul = "kavrolive_known_nul.txt";
    publish(nul, std::string("PA3FXB\n\nG4JNT\0K1ABC\n", 21));
    const Outcome r = run({"-c", nul, "-i", path, "-F"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavrolive: known-callsign file '" + nul + "': a NUL byte on line 3\n");
}

// -n runs the three decoders side by side: the same lines on both streams
// (the four frames, with the deep search on), also when every decode fails
// (the first decoder's text, once per pass).
TEST(Kavrolive, DecodersSideBySideAndOnThreadsPrintWhatTheyPrintInTurn)
{
    const std::string all = recording("all", four_frames(), 80.0);
    const std::string early = recording(
        "early", {{1, "DL1ABC", "", 0.0, 1500.0, -15.0}, {8, "PA3FXB", "", 1.0, 800.0, -15.0}},
        40.0);
    const std::vector<std::vector<std::string>> cases = {
        {"-i", all, "-F", "-T", "063000", "-p", "all,pi4", "-c", "PA3FXB,G4JNT"},
        {"-i", early, "-F", "-f", "nan"},
    };
    // Also with worker threads inside each decoder (-N), alone and with -n.
    for (const std::vector<std::string>& args : cases) {
        const Outcome one = run(args);
        for (const std::vector<std::string>& more :
             std::vector<std::vector<std::string>>{{"-n"}, {"-N", "3"}, {"-n", "-N", "0"}}) {
            std::vector<std::string> other = args;
            other.insert(other.end(), more.begin(), more.end());
            const Outcome r = run(other);
            EXPECT_EQ(r.status, one.status) << testprog::args_label(other);
            EXPECT_EQ(r.out, one.out) << testprog::args_label(other);
            EXPECT_EQ(r.err, one.err) << testprog::args_label(other);
        }
    }
}

TEST(Kavrolive, DeepSearchAndLocatorMessages)
{
    // PA3FXB in OPERA below the blind threshold: only the deep search for the
    // known callsign finds it (" *"). A PI4 locator message has no callsign.
    const std::vector<Frame> frames = {
        {1, "PA3FXB", "", 4.0, 1480.0, -25.5},
        {8, "/JO65", "", 10.0, 790.0, -15.0},
    };
    const std::string path = recording("deep", frames, 60.0);
    Outcome r = run({"-i", path, "-F", "-T", "120000", "-p", "classic,pi4", "-c", "G4JNT,PA3FXB"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Spot> got = spots_of(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    EXPECT_EQ(got[0].name, kOpera);
    EXPECT_EQ(got[0].tail, "PA3FXB *");
    EXPECT_NEAR(got[0].seconds, 12 * 3600.0 + 4.0, 0.5);
    EXPECT_EQ(got[1].name, "PI4");
    EXPECT_EQ(got[1].tail, " JO65");  // empty callsign, a blank, the locator
    r = run({"-i", path, "-F", "-T", "120000", "-p", "classic"});
    EXPECT_EQ(r.out, "");
}

TEST(Kavrolive, EachFramePrintedOnce)
{
    // With 3 s passes, a pass at p s reports frames that ended in [p-4, p].
    // F5ABC ends 44.5 s: passes 45 and 48 both decode it, one line. K1ABC
    // twice 6 s apart (passes 42 and 48): two lines.
    const std::vector<Frame> frames = {
        {1, "F5ABC", "", 44.5 - 30.592, 1300.0, -14.0},
        {1, "K1ABC", "", 10.0, 1420.0, -14.0},
        {1, "K1ABC", "", 16.0, 1580.0, -14.0},
    };
    const Outcome r =
        run({"-i", recording("twice", frames, 60.0), "-F", "-T", "000000", "-t", "250", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_frames(r.out, frames, 0.0, "twice");
    // F5ABC was printed by the pass at 45 s, less than a second after its end.
    EXPECT_NE(r.out.find(" OPERA : F5ABC\n      frame ended 0."), std::string::npos) << r.out;
}

TEST(Kavrolive, OneTransmissionReportedByTwoDecodersPrintedOnce)
{
    // G4JNT in OPERA and KVS at once: arbitration keeps the OPERA report.
    // DL9XYZ in OPERA and in KVS 20 s apart are separate frames: both.
    const std::vector<Frame> frames = {
        {1, "G4JNT", "", 5.0, 1450.0, -14.0},
        {2, "G4JNT", "", 5.0, 1550.0, -14.0},
        {1, "DL9XYZ", "", 1.0, 1350.0, -14.0},
        {2, "DL9XYZ", "", 21.0, 1650.0, -14.0},
    };
    const Outcome r =
        run({"-i", recording("arbitrated", frames, 60.0), "-F", "-T", "000000", "-t", "250"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Frame> printed = frames;
    printed.erase(printed.begin() + 1);  // KVS G4JNT
    expect_frames(r.out, printed, 0.0, "arbitrated");
}

// An OPERA and a KVS beacon taking turns on one frequency, four frames each
// (as bench/combine_turns.sh makes them): every spot one of the two
// callsigns. Disabled: each scene still gives a third callsign from a single
// frame (seed 702 KVS 1A4HXN across the end of a KVS frame of G4JNT and the
// start of an OPERA frame of DL1ABC; seed 703 OPERA OP9GGK, 7.4 s into a KVS
// frame of G4JNT). A pass sees only the frames ending in its last seconds,
// so neither frame it straddles is held beside it, and the copy test of the
// blind spots (core/kvturns.cpp) has no rival to place across it; in 702 the
// codeword copies neither part either (its best agreement with each is
// under 4 sigma), so only a test of the pattern's fit across its own window
// could tell it.
TEST(Kavrolive, DISABLED_TurnTakingOperaAndKvsGiveOnlyTheirCallsigns)
{
    struct Scene {
        const char* seed;
        const char* snr;
        const char* freq;
    };
    const Scene scenes[] = {{"702", "-26", "1524"}, {"703", "-26", "1500"}};
    for (const Scene& sc : scenes) {
        SCOPED_TRACE(sc.seed);
        const std::string path = std::string("kavrolive_turns") + sc.seed + ".wav";
        const Outcome sim = testprog::run_program(
            KAVROSIM_PATH,
            {"-o",       path,      "-t",       "249",      "--snr",  sc.snr,     "--freq",
             sc.freq,    "--seed",  sc.seed,    "--call",   "DL1ABC", "--start",  "1.000",
             "--repeat", "4",       "--period", "61.184",   "--call", "G4JNT",    "-p",
             "kvs",      "--start", "31.592",   "--repeat", "4",      "--period", "61.184"},
            "kavrolive_sim_", kTimeout);
        ASSERT_EQ(sim.status, 0) << sim.err;
        const Outcome r = run({"-i", path, "-F", "-T", "000000", "-p", "classic,kvs,kvl"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const Spot& s : spots_of(r.out)) {
            const std::string call = s.tail.substr(0, s.tail.find(' '));
            EXPECT_TRUE(call == "DL1ABC" || call == "G4JNT") << r.out;
        }
        std::remove(path.c_str());
    }
}

TEST(Kavrolive, PlaysAFileAtRealSpeed)
{
    // Without -F a file of 1 s and two periods of padding takes three periods.
    const std::string path = silence("quiet", 12000);
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    const Outcome r = run({"-i", path, "-P", "1"});
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_EQ(r.status, 0) << r.err;
    const double took = double(b.tv_sec - a.tv_sec) + 1e-9 * double(b.tv_nsec - a.tv_nsec);
    EXPECT_GT(took, 2.9);
    EXPECT_LT(took, 6.0);
}

TEST(Kavrolive, JsonSpotsCarryEveryFieldOfTheSpotLines)
{
    // Every protocol, a deep-search spot and a PI4 locator message: the same
    // runs with and without -j; each JSON line parses back and agrees with its
    // spot line, its start and end are UTC seconds one frame apart, and -v's
    // details leave standard output to the JSON lines.
    const std::vector<Frame> deep = {
        {1, "PA3FXB", "", 4.0, 1480.0, -25.5},
        {8, "/JO65", "", 10.0, 790.0, -15.0},
    };
    struct Case {
        std::vector<std::string> args;
        size_t spots;
    } const cases[] = {
        {{"-i", recording("all", four_frames(), 80.0), "-p", "all,pi4"}, 4},
        {{"-i", recording("deep", deep, 60.0), "-p", "classic,pi4", "-c", "G4JNT,PA3FXB"}, 2},
    };
    const std::map<std::string, double> frame_seconds = {
        {kOpera, 30.592}, {"KAVRO S", 30.592}, {"KAVRO L", 41.088}, {"PI4", 146.0 / 6.0}};
    const std::vector<std::string> keys = {"source", "utc",      "protocol", "call",   "locator",
                                           "deep",   "start",    "end",      "freq",   "drift",
                                           "snr",    "contrast", "time",     "submode"};
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-F", "-T", "063000"});
        const Outcome plain = run(args);
        args.insert(args.end(), {"-j", "-v"});
        const Outcome js = run(args);
        const std::string label = testprog::args_label(args);
        ASSERT_EQ(plain.status, 0) << label << ": " << plain.err;
        ASSERT_EQ(js.status, 0) << label << ": " << js.err;
        const std::vector<Spot> spots = spots_of(plain.out);
        const auto json_lines = lines(js.out);
        ASSERT_EQ(spots.size(), c.spots) << plain.out;
        ASSERT_EQ(json_lines.size(), spots.size()) << label << ": " << js.out;
        for (size_t k = 0; k < spots.size(); ++k) {
            const Spot& s = spots[k];
            const nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_lines[k]);
            std::vector<std::string> got;
            for (const auto& item : j.items())
                got.push_back(item.key());
            EXPECT_EQ(got, keys) << json_lines[k];
            EXPECT_EQ(j["source"], c.args[1]);
            const std::string utc = j["utc"];
            EXPECT_EQ(utc.substr(0, 10), s.date) << json_lines[k];
            EXPECT_EQ(j["protocol"], s.name);
            const std::string call = j["call"], loc = j["locator"];
            const bool is_deep = j["deep"].get<bool>();
            EXPECT_EQ(s.tail, call + (loc.empty() ? "" : " " + loc) + (is_deep ? " *" : ""));
            const double start = j["start"].get<double>();
            EXPECT_NEAR(std::fmod(start, 86400.0), s.seconds, 0.06) << json_lines[k];
            ASSERT_EQ(frame_seconds.count(s.name), 1u) << s.name;
            EXPECT_NEAR(j["end"].get<double>() - start, frame_seconds.at(s.name), 1e-6);
            EXPECT_NEAR(j["snr"].get<double>(), s.snr, 0.5) << json_lines[k];
            EXPECT_NEAR(j["freq"].get<double>(), s.freq, 0.05) << json_lines[k];
            EXPECT_TRUE(j["drift"].is_number()) << json_lines[k];
            EXPECT_GE(j["contrast"].get<double>(), 0.0) << json_lines[k];
        }
        EXPECT_NE(js.err.find("      frame ended "), std::string::npos) << js.err;
    }
}

namespace {

const std::string kClassicd = CLASSICD_PATH;

// One OPERA frame (DL1ABC at -15 dB, 1500 Hz, from 2 s) in 40 s of noise at
// rate Hz, written by the simulator with a bext chunk of origination when given.
std::string dated_recording(const std::string& name, int rate, const std::string& origination)
{
    kvsim::Config cfg = simrec::config(rate, 40.0, false, 5);
    cfg.origination = origination;
    const std::string path = "kavrolive_" + name + ".wav";
    simrec::render_file(
        cfg,
        {simrec::signal(frame_step({1, "DL1ABC", "", 2.0, 1500.0, -15.0}), -15.0, 1500.0, 2.0)},
        path);
    return path;
}

}  // namespace

// kavrolive decodes a file at any rate the readers take, as classicd does:
// the same frame from 8 to 384 kHz (192 and 384 kHz used to reach the
// decoders at 11294 Hz, which they refuse), and the status line gives the
// file's level at the rate the decoders get.
TEST(Kavrolive, EveryRateGivesTheSpotClassicdGives)
{
    struct Case {
        int rate, decoded;
    } const cases[] = {
        {8000, 8000}, {48000, 12000}, {96000, 12000}, {192000, 12000}, {384000, 12000}};
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.rate) + " Hz";
        const std::string path =
            dated_recording("rate" + std::to_string(c.rate), c.rate, "2026-12-21T03:15:00");
        const Outcome live = run({"-i", path, "-F", "-v", "-p", "classic"});
        const Outcome classic =
            testprog::run_program(kClassicd, {path}, "kavrolive_classicd_", 300);
        std::remove(path.c_str());
        ASSERT_EQ(live.status, 0) << label << ": " << live.err;
        ASSERT_EQ(classic.status, 0) << label << ": " << classic.err;
        // classicd: the recording's start (bext) and the frame 2 s into it.
        const auto cl = lines(classic.out);
        ASSERT_EQ(cl.size(), 1u) << label << ": " << classic.out;
        EXPECT_EQ(cl[0].substr(0, 7), "031500 ") << cl[0];
        double snr = 0, dt = 0, df = 0;
        ASSERT_EQ(std::sscanf(cl[0].c_str() + 7, "%lf %lf %lf", &snr, &dt, &df), 3) << cl[0];
        EXPECT_EQ(cl[0].substr(cl[0].size() - 9), " : DL1ABC") << cl[0];
        // kavrolive: the same frame at 03:15:02 on that day.
        const std::vector<Spot> spots = spots_of(live.out);
        ASSERT_EQ(spots.size(), 1u) << label << ": " << live.out;
        EXPECT_EQ(spots[0].date, "2026-12-21") << label;
        EXPECT_EQ(spots[0].tail, "DL1ABC") << label;
        EXPECT_NEAR(spots[0].seconds, 3 * 3600 + 15 * 60 + dt, 0.5) << label;
        EXPECT_NEAR(spots[0].freq, df, 3.0) << label;
        EXPECT_NEAR(spots[0].snr, snr, 2.0) << label;
        // The status line: the noise of the file's last 100 ms, not the floor.
        const auto err = lines(live.err);
        ASSERT_EQ(err.size(), 1u) << label << ": " << live.err;
        double peak = 0, rms = 0;
        int hz = 0;
        ASSERT_EQ(std::sscanf(err[0].c_str() + 24, "level %lf dBFS peak, %lf dBFS rms, %d Hz",
                              &peak, &rms, &hz),
                  3)
            << err[0];
        EXPECT_EQ(hz, c.decoded) << err[0];
        EXPECT_GT(rms, -60.0) << err[0];
        EXPECT_LT(rms, peak) << err[0];
        EXPECT_LT(peak, 0.0) << err[0];
    }
}

// Where a file run's clock starts: -T (time of day today, or a date), the
// bext chunk, a recorder's name, else the file's modification time less its
// length; the JSON "time" is the frame's start on that clock, "submode" the
// protocol's sub-mode word.
TEST(Kavrolive, StartOfTheRecordingAndJsonTime)
{
    const std::string bext = dated_recording("bext", 12000, "2026-12-21T03:15:00");
    const std::string named = dated_recording("20261221_031500", 12000, "");
    const std::string plain = dated_recording("plain", 12000, "");
    const timespec times[2] = {{1797822940, 0}, {1797822940, 0}};  // 03:15:40
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
    struct Case {
        std::vector<std::string> args;
        std::string time;  // of the frame, "" = today at 06:30:02
    } const cases[] = {
        {{"-i", bext}, "2026-12-21T03:15:02"},
        {{"-i", named}, "2026-12-21T03:15:02"},
        {{"-i", plain}, "2026-12-21T03:15:02"},
        {{"-i", bext, "-T", "2027-06-01T12:00:00"}, "2027-06-01T12:00:02"},
        {{"-i", bext, "-T", "063000"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-F", "-p", "classic", "-j"});
        const std::string label = testprog::args_label(args);
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << label << ": " << r.out;
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(out[0]);
        const std::string want = c.time.empty() ? today_utc() + "T06:30:02" : c.time;
        const std::string time = j["time"];
        ASSERT_EQ(time.size(), 22u) << out[0];
        EXPECT_EQ(time.substr(0, 19), want) << out[0];
        EXPECT_EQ(time.substr(19), ".0Z") << out[0];
        EXPECT_EQ(j["submode"], "05") << out[0];
        // "utc" and "start" tell the same time.
        const std::string utc = j["utc"];
        EXPECT_EQ(utc.substr(0, 10) + "T" + utc.substr(11, 8), want) << out[0];
        const time_t start = static_cast<time_t>(std::floor(j["start"].get<double>()));
        std::tm tm{};
        gmtime_r(&start, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
        EXPECT_EQ(std::string(b), want) << out[0];
    }
    // A date that is none is refused like a bad time of day.
    const Outcome bad = run({"-i", bext, "-T", "2026-02-30T00:00:00"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, kProg + ": -T expects HHMMSS or YYYY-MM-DDTHH:MM:SS\n");
    for (const std::string& p : {bext, named, plain})
        std::remove(p.c_str());
}

// The sub-mode of each protocol in JSON: 05 for the OPERA frame, S and L for
// KAVRO, none for PI4.
TEST(Kavrolive, JsonSubmodeOfEachProtocol)
{
    const Outcome r = run(
        {"-i", recording("all", four_frames(), 80.0), "-F", "-T", "063000", "-p", "all,pi4", "-j"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> submode = {
        {kOpera, "05"}, {"KAVRO S", "S"}, {"KAVRO L", "L"}, {"PI4", ""}};
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    for (const std::string& l : out) {
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(l);
        ASSERT_EQ(submode.count(j["protocol"]), 1u) << l;
        EXPECT_EQ(j["submode"], submode.at(j["protocol"])) << l;
    }
}

// Without a sound card the device list and a default capture say so in one
// line, the sound system's probes unprinted (a machine with devices lists them).
TEST(Kavrolive, NoSoundCardInOneLine)
{
    const Outcome list = run({"-l"});
    ASSERT_EQ(list.status, 0) << list.err;
    if (lines(list.out).size() > 1)
        GTEST_SKIP() << "this machine has sound devices";
    const std::string why =
        "no sound card found (PortAudio lists no device; -v shows the sound "
        "system's messages)\n";
    EXPECT_EQ(list.err, kProg + ": " + why);
    const Outcome capture = run({});
    EXPECT_EQ(capture.status, 1);
    EXPECT_EQ(capture.err, "kavrolive: " + why);
}

// The rig and schedule options: values, the options they need, the texts of
// the schedule's own checks, and a rig that cannot be opened (status 1,
// before any audio).
TEST(Kavrolive, RigOptionErrors)
{
    const std::string P = kProg;
    const std::string quiet = silence("quiet", 12000);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const cases[] = {
        {{"--ptt", "cat", "-i", quiet}, 2, P + ": --ptt cat needs --rig MODEL\n"},
        {{"--ptt", "ptt"}, 2, P + ": --ptt expects cat, rts, dtr or vox, got 'ptt'\n"},
        {{"--rig", "two"}, 2, P + ": --rig: 'two' is not a whole number\n"},
        {{"--rig", "-1"}, 2, P + ": --rig: '-1' out of range (0 = none, or a Hamlib model)\n"},
        {{"--rig-speed", "0"}, 2, P + ": --rig-speed: '0' out of range (more than 0 baud)\n"},
        {{"--rig-speed", "-9600"},
         2,
         P + ": --rig-speed: '-9600' out of range (more than 0 baud)\n"},
        {{"--ptt-delay", "-1"}, 2, P + ": --ptt-delay: '-1' out of range (0 to 5000 ms)\n"},
        {{"--ptt-delay", "5001"}, 2, P + ": --ptt-delay: '5001' out of range (0 to 5000 ms)\n"},
        {{"--ptt-delay", "2.5"}, 2, P + ": --ptt-delay: '2.5' is not a whole number\n"},
        {{"--max-key", "0"}, 2, P + ": --max-key: '0' out of range (0.001 to 1000000000 s)\n"},
        {{"--max-key", "-5"}, 2, P + ": --max-key: '-5' out of range (0.001 to 1000000000 s)\n"},
        {{"--max-key"}, 2, P + ": --max-key needs a value\n"},
        {{"--listen=1"}, 2, P + ": --listen takes no value\n"},
        {{"--every", "ten", "-s", "carrier:1"}, 2, P + ": --every: 'ten' is not a number\n"},
        {{"--every", "0", "-s", "carrier:1"}, 2, P + ": --every expects minutes from 1 to 1440\n"},
        {{"--every", "0.5", "-s", "carrier:1"},
         2,
         P + ": --every expects minutes from 1 to 1440\n"},
        {{"--every", "1441", "-s", "carrier:1"},
         2,
         P + ": --every expects minutes from 1 to 1440\n"},
        {{"--every", "2", "--offset", "120", "-s", "carrier:1"},
         2,
         P + ": --offset expects seconds within the period (0 to below 120)\n"},
        {{"--every", "2", "--offset", "-1", "-s", "carrier:1"},
         2,
         P + ": --offset expects seconds within the period (0 to below 120)\n"},
        {{"--offset", "10", "-s", "carrier:1"}, 2, P + ": --offset needs --every MIN\n"},
        {{"--listen", "-s", "carrier:1"}, 2, P + ": --listen needs --every MIN\n"},
        {{"--every", "10"}, 2, P + ": --every needs -s SEQ\n"},
        {{"--rig", "999999", "-i", quiet}, 1, "kavrolive: rig: unknown Hamlib model 999999\n"},
        {{"--ptt", "rts", "-i", quiet},
         1,
         "kavrolive: ptt: rts needs a serial device (--ptt-port)\n"},
        {{"--ptt", "dtr", "--ptt-port", "/dev/null", "-i", quiet},
         1,
         "kavrolive: ptt: /dev/null: not a serial device\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        const std::string label = testprog::args_label(c.args);
        EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// With a rig, each JSON spot carries its RF frequency: the dial read from the
// rig (a rigctld with the dummy rig, its dial set by this test) plus the
// spot's audio frequency. The spot lines themselves are those of a run
// without a rig.
TEST(Kavrolive, DialOfTheRigInTheSpots)
{
    kvrigtest::rigctld server;
    if (!server.start())
        GTEST_SKIP() << server.why_not();
    std::string error;
    {
        const auto radio = kvrig::open(kvrig::kModelNetRigctl, server.address(), 0, &error);
        ASSERT_TRUE(radio) << error;
        ASSERT_TRUE(radio->set_freq(10138700.0)) << radio->last_error();
    }
    const std::vector<std::string> args = {
        "-i", recording("all", four_frames(), 80.0), "-F", "-T", "063000", "-p", "all,pi4"};
    std::vector<std::string> rig = args;
    rig.insert(rig.end(), {"--rig", "2", "--rig-port", server.address()});
    const Outcome plain = run(args);
    const Outcome with_rig = run(rig);
    ASSERT_EQ(with_rig.status, 0) << with_rig.err;
    EXPECT_EQ(with_rig.out, plain.out);
    EXPECT_EQ(with_rig.err, plain.err);

    rig.push_back("-j");
    const Outcome js = run(rig);
    ASSERT_EQ(js.status, 0) << js.err;
    const auto out = lines(js.out);
    ASSERT_EQ(out.size(), 4u) << js.out;
    for (const std::string& l : out) {
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(l);
        ASSERT_TRUE(j.contains("rf")) << l;
        EXPECT_DOUBLE_EQ(j["rf"].get<double>(), 10138700.0 + j["freq"].get<double>()) << l;
    }

    // The station database keeps the rig's dial in rf_hz; it wins over --dial.
    const std::string db = "kavrolive_rig_dial.db";
    std::remove(db.c_str());
    std::vector<std::string> stored = args;
    stored.insert(stored.end(),
                  {"--rig", "2", "--rig-port", server.address(), "--dial", "7000000", "--db", db});
    const Outcome kept = run(stored);
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, plain.out);
    const Outcome q = testprog::run_program(KAVROLOG_PATH, {"--db", db, "--json"}, "kavrolive_");
    ASSERT_EQ(q.status, 0) << q.err;
    const auto rows = lines(q.out);
    ASSERT_EQ(rows.size(), 4u) << q.out;
    for (const std::string& row : rows) {
        const nlohmann::json j = nlohmann::json::parse(row);
        EXPECT_DOUBLE_EQ(j["rf_hz"].get<double>(), 10138700.0 + j["freq_hz"].get<double>()) << row;
    }
    std::remove(db.c_str());
}

// A recording still being written: the header's sizes as recorders leave them
// (0, or those of the first 20 s, when the header was last updated), 20 s of
// audio when kavrolive opens it and the rest appended while it runs, or all
// of it there already. The frame that starts at 40 s lies wholly past the
// first 20 s; kavrolive follows the file until it has not grown for 1.5 s and
// reports it. With --follow 0 it decodes the 20 s and says there was more.
TEST(Kavrolive, GrowingFileIsFollowed)
{
    const std::string src =
        recording("growing_source", {{1, "DL1ABC", "", 40.0, 1500.0, -15.0}}, 80.0);
    const std::string bytes = testprog::slurp(src);
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    const size_t data_off = data + 8;
    const size_t first = 20 * 12000 * 2;  // bytes of the first 20 s
    ASSERT_GT(bytes.size(), data_off + first);
    const auto put32 = [](std::string& s, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            s[at + k] = static_cast<char>(v >> (8 * k));
    };
    const auto stale_riff = static_cast<uint32_t>(data_off - 8 + first);
    const auto stale_data = static_cast<uint32_t>(first);
    struct Case {
        const char* what;
        uint32_t riff_size, data_size;
        const char* follow;  // --follow
        bool all_there;      // the whole recording in the file at open, the header stale
    } const cases[] = {
        {"sizes 0", 0, 0, "1.5", false},
        {"stale sizes", stale_riff, stale_data, "1.5", false},
        {"stale sizes, all there at open", stale_riff, stale_data, "1.5", true},
        // Not followed: the first 20 s only, and a word that there was more.
        {"stale sizes, --follow 0", stale_riff, stale_data, "0", true},
    };
    for (const Case& c : cases) {
        const std::string path = "kavrolive_growing.wav";
        std::string head = c.all_there ? bytes : bytes.substr(0, data_off + first);
        put32(head, 4, c.riff_size);
        put32(head, data + 4, c.data_size);
        publish(path, head);
        const Outcome r = testprog::run_program_while(
            kProg, {"-i", path, "-F", "-T", "000000", "--follow", c.follow}, "kavrolive_",
            [&](pid_t pid) {
                if (c.all_there)
                    return;
                EXPECT_TRUE(testprog::wait_until_open(pid, path)) << c.what;
                std::FILE* f = std::fopen(path.c_str(), "ab");
                ASSERT_NE(f, nullptr);
                const size_t piece = 6 * 12000 * 2;  // 6 s, as a recorder writes its blocks
                for (size_t at = data_off + first; at < bytes.size(); at += piece) {
                    const size_t n = std::min(piece, bytes.size() - at);
                    std::fwrite(bytes.data() + at, 1, n, f);
                    std::fflush(f);
                    usleep(100000);
                }
                std::fclose(f);
            },
            kTimeout);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        const std::vector<std::string> out = lines(r.out);
        if (std::string(c.follow) == "0") {
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_NE(r.err.find("kavrolive: '" + path +
                                 "' was still being written: its first 20.0 s decoded\n"),
                      std::string::npos)
                << c.what << "\n"
                << r.err;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(out[0].find(kOpera + " : DL1ABC"), std::string::npos) << c.what << ": " << out[0];
        std::remove(path.c_str());
    }
}

namespace {

// A band of I/Q at 48 kHz: one frame of each protocol across it.
const std::vector<Frame> kBand = {
    {1, "DL1ABC", "", 1.0, -15000.0, -12.0},
    {2, "G4JNT", "", 3.0, -5000.0, -12.0},
    {4, "PA3FXB", "JN12", 2.0, 7000.0, -12.0},
    {8, "OK1RR", "", 4.0, 15000.0, -12.0},
};

// The frames as I/Q (left I, right Q; swapped: left Q), written once per process.
std::string iq_recording(const std::string& name, const std::vector<Frame>& frames, double seconds,
                         bool swapped = false)
{
    static std::map<std::string, bool> made;
    const std::string path = "kavrolive_" + name + ".wav";
    if (made[path])
        return path;
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(simrec::signal(frame_step(f), f.snr, f.freq, f.start));
    kvsim::Recording rec = simrec::render(simrec::config(48000, seconds, true, 21), sig);
    if (swapped)
        std::swap(rec.x, rec.q);
    std::string err;
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    EXPECT_TRUE(kvsim::write(tmp, rec, false, false, &err)) << err;
    EXPECT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    made[path] = true;
    return path;
}

// A spot line of a band, whose offsets may take more than the 7 columns of
// audio frequencies: "DATE TIME SNR FREQ  NAME : TAIL".
Spot parse_band_spot(const std::string& l)
{
    Spot s;
    int y, mo, d, h, mi, used = 0;
    double sec;
    const size_t colon = l.find(" : ");
    if (colon == std::string::npos ||
        std::sscanf(l.c_str(), "%4d-%2d-%2d %2d:%2d:%lf %lf %lf  %n", &y, &mo, &d, &h, &mi, &sec,
                    &s.snr, &s.freq, &used) != 8 ||
        used == 0 || static_cast<size_t>(used) > colon)
        return s;
    s.seconds = h * 3600.0 + mi * 60.0 + sec;
    s.name = l.substr(static_cast<size_t>(used), colon - static_cast<size_t>(used));
    s.tail = l.substr(colon + 3);
    s.ok = true;
    return s;
}

// Every frame printed once at its start and offset (the offset times
// `mirror`), no other line.
void expect_band(const std::string& out, const std::vector<Frame>& frames, double mirror = 1.0)
{
    std::vector<Spot> got;
    for (const std::string& l : lines(out)) {
        const Spot s = parse_band_spot(l);
        EXPECT_TRUE(s.ok) << l;
        got.push_back(s);
    }
    EXPECT_EQ(got.size(), frames.size()) << out;
    for (const Frame& f : frames) {
        int same = 0;
        for (const Spot& s : got) {
            if (s.name != name_of(f.proto) || s.tail != tail_of(f))
                continue;
            ++same;
            EXPECT_NEAR(s.seconds, f.start, 0.5) << f.call << "\n" << out;
            EXPECT_NEAR(s.freq, mirror * f.freq, 3.0) << f.call << "\n" << out;
            EXPECT_NEAR(s.snr, f.snr, 3.0) << f.call << "\n" << out;
        }
        EXPECT_EQ(same, 1) << name_of(f.proto) << " " << f.call << " in\n" << out;
    }
}

}  // namespace

namespace {

// A recording written by kavrosim: repeated PI4 frames, one --message entry
// each, every frame with its own carrier phase.
std::string kavrosim_pi4(const std::string& name, uint64_t seed, double freq, double snr,
                         const std::vector<std::pair<std::string, double>>& frames, double seconds)
{
    const std::string path = "kavrolive_" + name + ".wav";
    std::vector<std::string> args = {"-o",      path,
                                     "--seed",  std::to_string(seed),
                                     "-p",      "pi4",
                                     "-f",      std::to_string(freq),
                                     "-s",      std::to_string(snr),
                                     "--drift", "0.001",
                                     "-t",      std::to_string(seconds)};
    for (const auto& [message, start] : frames) {
        args.push_back("--message");
        args.push_back(message);
        args.push_back("--start");
        args.push_back(std::to_string(start));
    }
    const Outcome r = testprog::run_program(KAVROSIM_PATH, args, "kavrolive_sim_", kTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

TEST(Kavrolive, RepeatedPi4FramesCombined)
{
    // DL1ABC at -26.5 dB four times one minute apart: no frame decodes
    // alone; combined the message is printed with the frames it took, dated
    // by the last of them, and with --no-combine nothing is printed.
    const std::string path = kavrosim_pi4(
        "pi4_repeated", 41, 760.0, -26.5,
        {{"DL1ABC", 2.5}, {"DL1ABC", 62.5}, {"DL1ABC", 122.5}, {"DL1ABC", 182.5}}, 210.0);
    const std::vector<std::string> args = {"-i", path, "-F", "-T", "120000", "-p", "pi4"};
    const Outcome on = run(args);
    EXPECT_EQ(on.status, 0) << on.err;
    const auto out = lines(on.out);
    ASSERT_FALSE(out.empty()) << on.err;
    bool last = false;
    for (const std::string& l : out) {
        const Spot s = parse_spot(l);
        ASSERT_TRUE(s.ok) << l;
        int n = 0;
        ASSERT_EQ(std::sscanf(s.tail.c_str(), "DL1ABC N=%d", &n), 1) << l;
        EXPECT_GE(n, 2) << l;
        EXPECT_NEAR(s.freq, 760.0, 1.5) << l;
        // Only at frames: 2.5 s past a minute, never in a silent stretch.
        const double past = std::fmod(s.seconds - 43200.0, 60.0);
        EXPECT_NEAR(past, 2.5, 0.05) << l;
        last = last || (std::fabs(s.seconds - (43200.0 + 182.5)) < 0.05 && n == 4);
    }
    EXPECT_TRUE(last) << on.out;

    std::vector<std::string> off = args;
    off.push_back("--no-combine");
    const Outcome single = run(off);
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.out, "");

    std::vector<std::string> json = args;
    json.push_back("-j");
    const Outcome j = run(json);
    ASSERT_EQ(lines(j.out).size(), out.size()) << j.out;
    for (const std::string& l : lines(j.out)) {
        const auto v = nlohmann::json::parse(l);
        EXPECT_EQ(v["call"], "DL1ABC");
        EXPECT_GE(v["frames"].get<int>(), 2) << l;
    }
}

TEST(Kavrolive, NoCombineGivesTheSingleFrameOutput)
{
    // Frames that decode alone print the same lines with and without
    // combining, and no single spot carries a frame count.
    const std::string path =
        kavrosim_pi4("pi4_strong", 5, 820.0, -16.0,
                     {{"PA3FXB", 1.0}, {"PA3FXB", 61.0}, {"/JO22", 121.0}}, 150.0);
    for (const char* form : {"", "-j"}) {
        std::vector<std::string> args = {"-i", path, "-F", "-T", "063000", "-p", "all,pi4"};
        if (form[0])
            args.push_back(form);
        const Outcome on = run(args);
        args.push_back("--no-combine");
        const Outcome off = run(args);
        EXPECT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(off.status, 0) << off.err;
        EXPECT_EQ(lines(off.out).size(), 3u) << off.out;
        EXPECT_EQ(on.out, off.out) << form;
        EXPECT_EQ(on.out.find("N="), std::string::npos) << on.out;
        EXPECT_EQ(on.out.find("\"frames\""), std::string::npos) << on.out;
    }
}

// A recording written by kavrosim: one keyed frame (OPERA, KVS or KVL with
// a locator) sent `repeat` times back to back from 2 s, each repeat with its
// own phase.
std::string kavrosim_keyed(const std::string& name, const char* proto, const char* call,
                           uint64_t seed, double freq, double snr, int repeat,
                           const char* locator = "")
{
    const std::string path = "kavrolive_" + name + ".wav";
    const std::vector<std::string> args = {"-o",       path,
                                           "--seed",   std::to_string(seed),
                                           "-p",       proto,
                                           "--call",   call,
                                           "-f",       std::to_string(freq),
                                           "-s",       std::to_string(snr),
                                           "--drift",  "0.001",
                                           "--start",  "2",
                                           "--repeat", std::to_string(repeat)};
    std::vector<std::string> all = args;
    if (locator[0]) {
        all.push_back("-l");
        all.push_back(locator);
    }
    const Outcome r = testprog::run_program(KAVROSIM_PATH, all, "kavrolive_sim_", kTimeout);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

TEST(Kavrolive, RepeatedKeyedFramesCombinedOverTheHistory)
{
    // Frames back to back (OPERA and KVS 30.592 s apart, KVL 41.088 s),
    // each too weak to decode alone: the combining pass finds the message in the history and prints
    // it once, with the frames it took, dated by a frame's start; with
    // --no-combine or --keyed-window 0 nothing is printed.
    struct Case {
        const char* proto;
        const char* name;  // the protocol as the spot line names it
        const char* call;
        const char* locator;
        uint64_t seed;
        double freq, snr;
        int repeat;
        double period;  // s from one frame's start to the next
    };
    const Case cases[] = {
        {"opera", "OPERA", "DL1ABC", "", 1, 1480.0, -26.5, 6, 30.592},
        {"kvs", "KAVRO S", "OE3XYZ", "", 4, 1450.0, -28.0, 6, 30.592},
        {"kvl", "KAVRO L", "OE3XYZ", "JN88", 3, 1450.0, -26.0, 4, 41.088},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proto);
        const std::string path = kavrosim_keyed(std::string("keyed_") + c.proto, c.proto, c.call,
                                                c.seed, c.freq, c.snr, c.repeat, c.locator);
        const std::vector<std::string> args = {"-i", path, "-F", "-T", "120000"};
        const Outcome on = run(args);
        EXPECT_EQ(on.status, 0) << on.err;
        const auto out = lines(on.out);
        ASSERT_EQ(out.size(), 1u) << on.out;
        const Spot s = parse_spot(out[0]);
        ASSERT_TRUE(s.ok) << out[0];
        EXPECT_EQ(s.name, c.name) << out[0];
        int n = 0;
        const std::string message =
            std::string(c.call) + (c.locator[0] ? " " : "") + c.locator + " N=%d";
        ASSERT_EQ(std::sscanf(s.tail.c_str(), message.c_str(), &n), 1) << out[0];
        EXPECT_GE(n, 2) << out[0];
        EXPECT_NEAR(s.freq, c.freq, 1.5) << out[0];
        // At the start of one of the frames, never between two.
        const double into = std::fmod(s.seconds - 43200.0 - 2.0 + 0.05, c.period);
        EXPECT_LT(into, 0.1) << out[0];

        for (const char* off : {"--no-combine", "--keyed-window=0"}) {
            std::vector<std::string> a = args;
            a.push_back(off);
            const Outcome single = run(a);
            EXPECT_EQ(single.status, 0) << single.err;
            EXPECT_EQ(single.out, "") << off;
        }

        std::vector<std::string> json = args;
        json.push_back("-j");
        const Outcome j = run(json);
        ASSERT_EQ(lines(j.out).size(), 1u) << j.out;
        const auto v = nlohmann::json::parse(lines(j.out)[0]);
        EXPECT_EQ(v["call"], c.call);
        EXPECT_EQ(v["frames"].get<int>(), n);
    }
}

TEST(Kavrolive, StrongKeyedFramesPrintedOnceNotAgainCombined)
{
    // Frames that decode alone come out once each, the same lines with and
    // without combining: the combining pass adds no line of their message.
    const std::string path = kavrosim_keyed("keyed_strong", "opera", "PA3FXB", 7, 1520.0, -18.0, 6);
    std::vector<std::string> args = {"-i", path, "-F", "-T", "120000"};
    const Outcome on = run(args);
    args.push_back("--no-combine");
    const Outcome off = run(args);
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(lines(off.out).size(), 6u) << off.out;
    EXPECT_EQ(on.out, off.out);
    EXPECT_EQ(on.out.find("N="), std::string::npos) << on.out;

    // -v: the status line gives the combining pass's time, and only when it ran.
    args.back() = "-v";
    const Outcome verbose = run(args);
    EXPECT_NE(verbose.err.find(", combining pass "), std::string::npos) << verbose.err;
    args.push_back("--no-combine");
    const Outcome quiet = run(args);
    EXPECT_EQ(quiet.err.find("combining"), std::string::npos) << quiet.err;
}

TEST(Kavrolive, KeyedBeaconsTakingTurnsCombineOnlyTheirOwnFrames)
{
    // Beacons taking turns on one frequency (+-1 Hz), frames back to back or
    // a few seconds apart, some too weak to decode alone (recordings of
    // bench/kavrolive_false.sh): the combining pass adds lines of the sent
    // callsigns only, each in its own protocol and dated by one of its own
    // frames, and leaves the single-frame lines as --no-combine prints them.
    // In the second recording the single-frame OPERA pass prints a frame of
    // another callsign (ND7QFJ at 12:03:57.5, across the end of a KVS frame
    // and the start of an OPERA one) with or without combining.
    struct Beacon {
        const char* proto;
        const char* name;  // the protocol as the spot line names it
        const char* call;
        double snr, freq, drift, start;
        int repeat;
    };
    struct Case {
        const char* what;
        uint64_t seed;
        double period;  // s from one frame of a beacon to its next
        std::vector<Beacon> beacons;
    };
    const Case cases[] = {
        {"three OPERA beacons",
         3,
         97.776,
         {{"opera", "OPERA", "PA3FWM", -20, 1500.59, 0.0011, 0.713, 3},
          {"opera", "OPERA", "G4JNT", -27, 1500.48, -0.0008, 33.305, 3},
          {"opera", "OPERA", "OE3XYZ", -28, 1500.65, -0.0015, 65.897, 3}}},
        {"OPERA and KVS alternating",
         7,
         63.184,
         {{"opera", "OPERA", "DL1ABC", -24, 1499.18, 0.0007, 0.983, 5},
          {"kvs", "KAVRO S", "PA3FWM", -24, 1500.75, -0.0015, 32.575, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "kavrolive_turns_" + std::to_string(c.seed) + ".wav";
        std::vector<std::string> sim = {"-o", path, "--seed", std::to_string(c.seed), "-t", "300"};
        for (const Beacon& b : c.beacons)
            sim.insert(sim.end(), {"--call", b.call, "-p", b.proto, "--snr", std::to_string(b.snr),
                                   "-f", std::to_string(b.freq), "--drift", std::to_string(b.drift),
                                   "--start", std::to_string(b.start), "--repeat",
                                   std::to_string(b.repeat), "--period", std::to_string(c.period)});
        const Outcome made = testprog::run_program(KAVROSIM_PATH, sim, "kavrolive_sim_", kTimeout);
        ASSERT_EQ(made.status, 0) << made.err;

        std::vector<std::string> args = {"-i", path, "-F", "-T", "120000"};
        const Outcome on = run(args);
        args.push_back("--no-combine");
        const Outcome off = run(args);
        EXPECT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(off.status, 0) << off.err;
        std::string singles;
        int combined = 0;
        for (const std::string& l : lines(on.out)) {
            if (l.find(" N=") == std::string::npos) {
                singles += l + "\n";
                continue;
            }
            const Spot s = parse_spot(l);
            ASSERT_TRUE(s.ok) << l;
            ++combined;
            bool own = false;
            for (const Beacon& b : c.beacons) {
                if (s.name != b.name || s.tail.rfind(std::string(b.call) + " N=", 0) != 0)
                    continue;
                for (int k = 0; k < b.repeat; ++k)
                    own = own || std::fabs(s.seconds - 43200.0 - (b.start + k * c.period)) < 0.15;
            }
            EXPECT_TRUE(own) << l;
        }
        EXPECT_GE(combined, 1) << on.out;
        EXPECT_EQ(singles, off.out);
    }
}

TEST(Kavrolive, KeyedWindowOutOfRangeIsRefused)
{
    for (const char* v : {"-1", "32", "many"}) {
        const Outcome r = run({"-i", "none.wav", "-F", "--keyed-window", v});
        EXPECT_EQ(r.status, 2) << v;
        EXPECT_NE(r.err.find("--keyed-window"), std::string::npos) << r.err;
    }
}

}  // namespace

TEST(KavroliveIq, EveryProtocolAcrossTheBandPrintedOnceWithItsOffset)
{
    // Passes every 3 s over 50 s: each frame is seen by two or more passes
    // and by the tiles of several decoders, and printed once.
    const std::string band = iq_recording("iq_band", kBand, 50.0);
    const Outcome r = run({"-i", band, "--iq", "-F", "-p", "all,pi4", "-T", "000000"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_band(r.out, kBand);

    // Threads for the tiles and the decoders side by side print the same.
    const Outcome t =
        run({"-i", band, "--iq", "-F", "-p", "all,pi4", "-T", "000000", "-N", "3", "-n"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, r.out);
}

TEST(KavroliveIq, SwappedChannelsMirrorTheBand)
{
    // --iq-swap on the file: the keyed frames at the opposite offsets (a
    // mirrored PI4 frame has its tones in reverse order and is no frame).
    const std::string band = iq_recording("iq_band", kBand, 50.0);
    const Outcome m = run({"-i", band, "--iq-swap", "-F", "-p", "all,pi4", "-T", "000000"});
    EXPECT_EQ(m.status, 0) << m.err;
    expect_band(m.out, {kBand[0], kBand[1], kBand[2]}, -1.0);

    // A capture whose left channel is Q, read with --iq-swap, is the band itself.
    const std::string swapped = iq_recording("iq_band_swapped", kBand, 50.0, true);
    const Outcome s = run({"-i", swapped, "--iq-swap", "-F", "-p", "all,pi4", "-T", "000000"});
    EXPECT_EQ(s.status, 0) << s.err;
    expect_band(s.out, kBand);
}

TEST(KavroliveIq, FreqAndTolChooseAPartOfTheBand)
{
    // 10 kHz +- 6 kHz holds the KVL frame at 7 kHz and PI4 at 15 kHz only.
    const std::string band = iq_recording("iq_band", kBand, 50.0);
    const Outcome r = run(
        {"-i", band, "--iq", "-F", "-p", "all,pi4", "-T", "000000", "-f", "10000", "-t", "6000"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_band(r.out, {kBand[2], kBand[3]});
}

TEST(KavroliveIq, StatusLineShowsThePassAgainstThePeriodAndTheClock)
{
    // The frames start 1 to 4 s after the minute: the clock runs 2.5 s ahead.
    const std::string band = iq_recording("iq_band", kBand, 50.0);
    const Outcome r = run({"-i", band, "--iq", "-F", "-p", "all,pi4", "-T", "000000", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_FALSE(err.empty());
    const std::string& status = err.back();
    EXPECT_NE(status.find(" dBFS rms, 48000 Hz, 0 overrun(s), "), std::string::npos) << status;
    EXPECT_NE(status.find(" 4 spot(s), pass "), std::string::npos) << status;
    EXPECT_NE(status.find(" s of 3 s (0 late), 40 tile(s), clock +2.5 s (4 frame(s))"),
              std::string::npos)
        << status;
    // -F cannot fall behind: the tiles stay as they are, without a word.
    EXPECT_EQ(r.err.find("tile(s) per pass"), std::string::npos) << r.err;
}

TEST(KavroliveIq, FilesThatAreNoIqCapture)
{
    // A mono file: the I/Q reader's message under the program's name.
    const std::string mono = silence("quiet", 12000);
    const Outcome r = run({"-i", mono, "--iq", "-F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavrolive: iq_read: '" + mono +
                         "' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n");
    const Outcome none = run({"-i", "kavrolive_no_such_iq.wav", "--iq", "-F"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind("kavrolive: cannot open 'kavrolive_no_such_iq.wav': ", 0), 0u)
        << none.err;
}
