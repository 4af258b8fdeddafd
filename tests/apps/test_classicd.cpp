// classicd as a program: the command line (status, standard output, standard
// error), bad input files, and whole decodes of simulated recordings in the
// audio and I/Q spot-line formats, blind and with known callsigns.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/waterfall.h"
#include "core/wavread.h"
#include "sim/sim.h"
#include "support/run_program.h"
#include "support/sim_recording.h"
#include "support/wavfile.h"

namespace {

const std::string kProg = CLASSICD_PATH;
constexpr int kTimeout = 120;  // s: a decode of 45 s takes well under one

using testprog::lines;

testprog::Outcome run(const std::vector<std::string>& args)
{
    return testprog::run_program(kProg, args, "classicd_", kTimeout);
}

std::string usage()
{
    const std::string p = kProg;
    return "classicd 1.0.0 - KAVRO Console authors - OPERA decoder command-line tool (KAVRO "
           "Console)\n"
           "\n"
           "Usage: " +
           p +
           " [options] FILE...\n"
           "FILE: a WAV recording; - reads one from standard input\n"
           "\n"
           "Options:\n"
           "  -m, --mode MODE\n"
           "             Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).\n"
           "             One chip lasts 0.256 x MODE s, a frame 239 chips\n"
           "             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)\n"
           "  -f, --freq FREQ\n"
           "             Expected carrier frequency, Hz (default 1500; with -i,\n"
           "             relative to the I/Q center, default 0)\n"
           "  -t, --tol TOL\n"
           "             Half-width of the frequency search, Hz (default 200)\n"
           "  -d, --start-window [MIN:]MAX\n"
           "             Window for the frame START, s from the file start;\n"
           "             \"-d 59:\" = starting at 59 s or later\n"
           "             (default: anywhere - OPERA is not time-synchronous)\n"
           "  -e, --end-window [MIN:]MAX\n"
           "             Window for the frame END, s from the file start:\n"
           "             \"-e 42:45\" on a 45 s block = frames that ended in the\n"
           "             last 3 s\n"
           "  -c, --known CALLS\n"
           "             Known callsigns: comma-separated list, or a file (one or\n"
           "             more per line, '#' comments). Enables the deep search:\n"
           "             a matched filter for each listed callsign, a few dB more\n"
           "             sensitive than blind decoding. Such spots are marked\n"
           "             with a trailing ' *'\n"
           "  -k, --known-only\n"
           "             Report only callsigns of the -c list\n"
           "  -N, --no-deep\n"
           "             No deep search (keep -c for -k only)\n"
           "  -F, --false-alarms FA\n"
           "             Deep search: accepted false alarms per run (default 1e-4)\n"
           "  -A, --matched-filter\n"
           "             Deep search scaled by the noise of the power map (matched\n"
           "             filter): about 2 dB more sensitive; a weak frame of another\n"
           "             station near its threshold can give a false spot (default:\n"
           "             scaled by the frame's own energy differences)\n"
           "  -H, --coherent\n"
           "             Deep search also coherent, for phase-stable carriers\n"
           "             (ground wave, GPS-locked beacons): about 4 dB more\n"
           "             sensitive again, and slower\n"
           "  -L, --list-depth N\n"
           "             List-decoder depth, frames checked per candidate\n"
           "             (default 32; 1 = most conservative)\n"
           "  -M, --margin MARGIN\n"
           "             Minimum lead of a decoded frame over its CRC twins,\n"
           "             in noise units (default 10; with -B in nats, default 12;\n"
           "             0 disables - see README)\n"
           "  -O, --off-limit LIMIT\n"
           "             Pattern consistency: refuse a blind decode whose OFF\n"
           "             chips hold another signal (LIMIT + 5 % of the ON/OFF\n"
           "             contrast, noise units; default 0.6, 0 disables)\n"
           "  -P, --keep-implausible\n"
           "             Keep callsigns that fail the ITU-structure plausibility\n"
           "             check (dropped by default - see README)\n"
           "  -B, --deeper\n"
           "             Deeper blind decoding: likelihood soft values (-M in nats)\n"
           "             and frames beyond the list of -L; default: the list alone,\n"
           "             on chip-energy differences (-M in noise units)\n"
           "  -r, --max-drift DRIFT\n"
           "             Largest frequency drift searched, Hz/min (default: about\n"
           "             +/- 1/T over a frame, e.g. 7.7 Hz/min in Op05)\n"
           "  -w, --spread WIDTH\n"
           "             Spread mode: chip energy summed over WIDTH Hz, for signals\n"
           "             smeared in frequency (rain/aircraft scatter at microwave\n"
           "             frequencies). Default 0 = clean carrier\n"
           "  -C, --carrier-snr\n"
           "             SNR = carrier power while keyed ON (default: average\n"
           "             power over the frame, 3 dB lower, as the official OPERA\n"
           "             software reports it)\n"
           "  -T, --time HHMMSS|YYYY-MM-DDTHH:MM:SS\n"
           "             UTC start of the recording (default: from the recording:\n"
           "             bext chunk, file name, modification time)\n"
           "  -i, --iq\n"
           "             I/Q mode: FILE is a stereo I/Q capture (RIFF or RF64,\n"
           "             left=I, right=Q), not SSB audio\n"
           "  -Z, --scan-sigma SIGMA\n"
           "             Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q\n"
           "             capture with -i -t 50000): pre-detection threshold, robust\n"
           "             sigmas (default 6)\n"
           "  -S, --scan-max N\n"
           "             Wideband scan: at most N frequencies decoded (default 40)\n"
           "  -b, --block-minutes MIN\n"
           "             Long recordings: decode in overlapping blocks of MIN\n"
           "             minutes, read block by block (0 = the whole file at once;\n"
           "             default: windows for recordings longer than about 30 min\n"
           "             at 12 kHz)\n"
           "  -j, --json\n"
           "             One JSON object per spot (source, utc, protocol, submode,\n"
           "             call, locator, deep, start, end, freq, drift, snr, contrast)\n"
           "             on stdout in place of the spot line\n"
           "  -W, --waterfall FILE.png\n"
           "             Also writes a waterfall of the searched band over the\n"
           "             recording with each spot's frame box, callsign and SNR\n"
           "  -n, --threads N\n"
           "             Worker threads of the searches (default 1; 0 = one per\n"
           "             core); the spots do not depend on it\n"
           "  -p, --protocols LIST\n"
           "             Protocols: classic, OPERA or all, comma-separated (the\n"
           "             default; classicd decodes the OPERA frame only)\n"
           "  -D, --diag\n"
           "             Diagnostic mode: all diagnostics on stderr\n"
           "  --no-combine\n"
           "             Decode every frame alone. By default the frames a beacon\n"
           "             repeats (back to back or with pauses, at a period found in\n"
           "             the recording) are also combined, and a message that no\n"
           "             single frame gave is printed with ' N=6' after it: the\n"
           "             frames combined; its time is the start of the last one\n"
           "  --combine-coherent\n"
           "             With -H: the combined frames are also added in amplitude,\n"
           "             for a phase-stable beacon whose carrier runs on unbroken\n"
           "             from frame to frame (random phases gain nothing from it)\n"
           "\n"
           "The station's record (each spot before it is printed):\n"
           "  --my-call CALL\n"
           "             Own callsign, stored with each spot and sent to loggers\n"
           "  --my-locator LOC\n"
           "             Own Maidenhead locator (4, 6 or 8 characters)\n"
           "  --dial HZ\n"
           "             Dial frequency: each spot's RF frequency is the dial plus\n"
           "             its audio frequency (with -i: its offset from the centre)\n"
           "  --log FILE\n"
           "             Appends each spot to the decode log FILE as one line: UTC\n"
           "             date and time of the frame start, RF frequency, the spot\n"
           "  --db FILE\n"
           "             Commits each spot to the station database FILE (SQLite);\n"
           "             kavrolog queries it\n"
           "  --udp HOST[:PORT]\n"
           "             Sends the decodes to logging and mapping programs as\n"
           "             WSJT-X UDP messages (default port 2237), marked off air\n"
           "  --config FILE\n"
           "             Station settings file (default:\n"
           "             $XDG_CONFIG_HOME/kavro/station.conf, if it exists); the\n"
           "             command line wins. Reports to the spot network are sent\n"
           "             by kavrolive only\n"
           "  -v, --about\n"
           "             Prints \"classicd 1.0.0 - KAVRO Console authors\" and exits\n"
           "  -V, --version\n"
           "             Prints the version number and exits\n"
           "  -h, --help\n"
           "             Prints this help and exits\n"
           "\n"
           "Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],\n"
           "one line per spot, sorted by DT (start of the frame, s from the start\n"
           "of the file). MODE SUB: OPERA 05 (sub-mode OpN). SNR in dB in\n"
           "2500 Hz, average power over the frame (-C: carrier-on power).\n"
           "Frames combined: N=n after the message, DT the last frame's start.\n"
           "\n"
           "Examples:\n"
           "  " +
           p +
           " beacon.wav\n"
           "  " +
           p +
           " -c Q5XYZ,Q6ABC -f 1500 -t 20 -d 1:3 beacon.wav\n"
           "  " +
           p + " -i -t 50000 band_100kHz_iq.wav\n";
}

// Writes through a private name and renames, so that test processes running
// side by side never read a half-written file (the content is deterministic).
void publish(const std::string& path, const std::string& bytes)
{
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::ofstream(tmp, std::ios::binary) << bytes;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path;
}

struct Sim {
    double snr = -15.0;
    std::string call = "DL1ABC";
    double freq = 1512.0;  // audio Hz, or the offset from the I/Q centre
    double start = 3.0;
    bool iq = false;
    uint64_t seed = 3;
    bool signal = true;
    bool noise = true;
    double noise_rms = 0.05;
    double mode = 0.5;  // OPERA sub-mode of the frame
    double seconds = 45.0;
    std::string pi4;  // a PI4 frame of this message as well: 800 Hz, -15 dB, from 1 s
};

// A simulated recording at 12 kHz (45 s unless said), written once per process.
std::string recording(const std::string& name, const Sim& s)
{
    static std::map<std::string, bool> made;
    const std::string path = "classicd_" + name + ".wav";
    if (made[path])
        return path;
    kvsim::Config cfg = simrec::config(12000, s.seconds, s.iq, s.seed, s.noise);
    cfg.noise_rms = s.noise_rms;
    std::vector<kvsim::Signal> sig;
    if (s.signal)
        sig.push_back(simrec::opera(s.call, s.mode, s.snr, s.freq, s.start));
    if (!s.pi4.empty()) {
        kvl_step step{};
        EXPECT_TRUE(kvsim::pi4_step(s.pi4, step)) << s.pi4;
        sig.push_back(simrec::signal(step, -15.0, 800.0, 1.0));
    }
    const kvsim::Recording rec = simrec::render(cfg, sig);
    std::string err;
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    EXPECT_TRUE(kvsim::write(tmp, rec, false, false, &err)) << err;
    EXPECT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
    made[path] = true;
    return path;
}

std::string bytes_of(const wavfile::bytes& b) { return std::string(b.begin(), b.end()); }

// A 16-bit WAV of the given (interleaved) samples.
std::string wav16(const std::string& name, const std::vector<int16_t>& v, int channels = 1,
                  uint32_t rate = 12000)
{
    wavfile::bytes body;
    for (int16_t x : v)
        wavfile::put16(body, static_cast<uint16_t>(x));
    const std::string path = "classicd_" + name + ".wav";
    publish(
        path,
        bytes_of(
            wavfile::image().fmt(1, static_cast<uint16_t>(channels), rate, 16).data(body).build()));
    return path;
}

// 100 samples: less than one Op05 chip (1536 samples at 12 kHz).
std::string tiny() { return wav16("tiny", std::vector<int16_t>(100, 0)); }

std::string text_file(const std::string& name, const std::string& text)
{
    const std::string path = "classicd_" + name;
    publish(path, text);
    return path;
}

// Callsign k of a run of distinct encodable ones: K1AAA, K1AAB, ...
std::string nth_call(int k)
{
    std::string c = "K1";
    c += static_cast<char>('A' + k / 676 % 26);
    c += static_cast<char>('A' + k / 26 % 26);
    c += static_cast<char>('A' + k % 26);
    return c;
}

std::string list_of(int n, const std::string& sep)
{
    std::string s;
    for (int k = 0; k < n; ++k)
        s += nth_call(k) + sep;
    return s;
}

std::string not_processed(const std::string& path, const std::string& mode)
{
    return "classicd: '" + path + "' could not be processed (shorter than one Op" + mode +
           " chip, or out of memory)\n";
}

std::string no_spot(const std::string& carrier = "1500 +/- 200")
{
    return "classicd: no OPERA spot found (Op0.5, carrier " + carrier + " Hz)\n";
}

// Fields of a spot line by their columns: audio "%s %3.0f %4.1f %4.0f ...",
// I/Q "%s %3.0f %5.1f %+8.1f ..."; the tail from the mode word on.
struct SpotLine {
    std::string stamp, tail;
    double snr = 0, dt = 0, freq = 0;
    bool ok = false;
};

SpotLine parse_spot(const std::string& l, bool iq)
{
    SpotLine s;
    const size_t dt_w = iq ? 5 : 4, f_w = iq ? 8 : 4;
    const size_t f_at = 11 + dt_w + 1, tail_at = f_at + f_w;
    if (l.size() < tail_at || l[6] != ' ' || l[10] != ' ' || l[11 + dt_w] != ' ')
        return s;
    s.stamp = l.substr(0, 6);
    s.snr = std::stod(l.substr(7, 3));
    s.dt = std::stod(l.substr(11, dt_w));
    s.freq = std::stod(l.substr(f_at, f_w));
    s.tail = l.substr(tail_at);
    // I/Q: "%+8.1f", a sign in front of the digits even when positive.
    const size_t sign = l.find_first_not_of(' ', f_at);
    s.ok =
        !iq || (l[f_at + f_w - 2] == '.' && sign < tail_at && (l[sign] == '+' || l[sign] == '-'));
    return s;
}

}  // namespace

TEST(Classicd, CommandLine)
{
    const std::string P = kProg;
    const std::string U = usage();
    const std::string t = tiny();
    const std::string clean = recording("clean", Sim{});  // DL1ABC, 3.0 s, 1512 Hz
    const std::string full = text_file("full.txt", list_of(256, ",") + "\n");
    // 256 names, the last line ending in comments whose names would be a
    // 257th, or could not be encoded.
    const std::string commented =
        text_file("commented.txt",
                  "# known beacons\n" + list_of(255, "\n") + nth_call(255) + " # K1ZZZ K/1\n");
    const std::string in_name = text_file("inname.txt", "K1ABC#K/1 K1ZZZ\n");
    const std::string big = text_file("big.txt", std::string((16 << 20) + 1, ' '));
    const std::string nul = text_file("nul.txt", std::string("PA3FXB\nG4JNT\0K1ABC\n", 20));
    const std::string fail_t =
        "wav_read: cannot open 'nofile.wav'\nclassicd: failed to read 'nofile.wav'\n";
    const std::string k_needs = P + ": -k needs a list of known callsigns (-c)\n";
    auto threads_bad = [&](const std::string& v) {
        return P + ": -n expects a number of threads (0 = one per core), got '" + v + "'\n";
    };

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output, exactly; or its start when out_prefix
        std::string err;  // standard error, exactly
        bool out_prefix = false;
    } const cases[] = {
        {{"-h"}, 0, U, ""},
        {{"-V"}, 0, "classicd 1.0.0\n", ""},
        {{"-v", "-x"},
         0,
         "classicd 1.0.0 - KAVRO Console authors\n",
         ""},  // -v ends the program at once
        {{}, 2, "", P + ": missing .wav file\n\n" + U},
        {{"-D", "-t", "20"}, 2, "", P + ": missing .wav file\n\n" + U},
        // After the options: the file first, then -k, then reading the file.
        {{"-k"}, 2, "", P + ": missing .wav file\n\n" + U},
        {{"-k", "nofile.wav"}, 2, "", k_needs},
        // Several files: each in turn, the worst status the run's; "-" is standard
        // input (empty here).
        {{t, "b.wav"},
         1,
         "",
         "classicd: '" + t +
             "' could not be processed (shorter than one Op0.5 chip, or out of memory)\n"
             "wav_read: cannot open 'b.wav'\nclassicd: failed to read 'b.wav'\n"},
        {{t, "-"},
         1,
         "",
         "classicd: '" + t +
             "' could not be processed (shorter than one Op0.5 chip, or out of memory)\n"
             "wav_read: '-' is not a valid RIFF/WAVE file\nclassicd: failed to read '-'\n"},
        {{"-x", t}, 2, "", P + ": unknown option '-x'\n\n" + U},
        {{"-kx", "-xyz", t}, 2, "", P + ": unknown option '-x'\n\n" + U},  // -k, then -x
        {{"--bogus", t}, 2, "", P + ": unknown option '--bogus'\n\n" + U},
        {{"--bogus=1", t}, 2, "", P + ": unknown option '--bogus'\n\n" + U},
        {{"--json=1", t}, 2, "", P + ": option --json takes no value\n"},
        {{t, "--freq"}, 2, "", P + ": option --freq requires an argument\n"},
        {{"-G", "1", t},
         2,
         "",
         P + ": unknown option '-G'\n\n" + U},  // G takes a value, means nothing
        {{"-G"}, 2, "", P + ": option -G requires an argument\n"},
        {{t, "-m"}, 2, "", P + ": option -m requires an argument\n"},
        {{"-"},
         1,
         "",
         "wav_read: '-' is not a valid RIFF/WAVE file\nclassicd: failed to read '-'\n"},
        {{"nofile.wav"}, 1, "", fail_t},
        // Modes: the tiny file's message prints the mode that was taken.
        {{"-m", "Op1", t}, 1, "", not_processed(t, "1")},
        {{"-m", "op05", t}, 1, "", not_processed(t, "0.5")},
        {{"-m0.5", t}, 1, "", not_processed(t, "0.5")},
        {{"-m", "1.0", t}, 1, "", not_processed(t, "1")},
        {{"-moP32", t}, 1, "", not_processed(t, "32")},
        {{"-m", "3", t}, 2, "", P + ": unknown mode '3' (05, 1, 2, 4, 8, 16, 32)\n"},
        {{"-m", "Op3", t}, 2, "", P + ": unknown mode 'Op3' (05, 1, 2, 4, 8, 16, 32)\n"},
        {{"-m", "005", t}, 2, "", P + ": unknown mode '005' (05, 1, 2, 4, 8, 16, 32)\n"},
        // Protocols.
        {{"-p", "OPERA,classic", t}, 1, "", not_processed(t, "0.5")},
        {{"-pALL", t}, 1, "", not_processed(t, "0.5")},
        {{"-p", ",,all,", t}, 1, "", not_processed(t, "0.5")},
        {{"-p", "opera2", t},
         2,
         "",
         P + ": 'opera2': classicd decodes the OPERA frame only (KAVRO: kavrod, PI4: quatrod)\n"},
        {{"-p", "classic,kvs", t},
         2,
         "",
         P + ": 'kvs': classicd decodes the OPERA frame only (KAVRO: kavrod, PI4: quatrod)\n"},
        {{"-p", ",", t}, 2, "", P + ": -p: no protocol\n"},
        {{"-p", "", t}, 2, "", P + ": -p: no protocol\n"},
        // Timestamps.
        {{"-T", "1234567", t}, 2, "", P + ": -T expects 6 digits (HHMMSS), got '1234567'\n"},
        {{"-T12345", t}, 2, "", P + ": -T expects 6 digits (HHMMSS), got '12345'\n"},
        {{"-T", "123456", clean}, 0, "123456 ", "", true},
        {{"--time=235959", clean}, 0, "235959 ", "", true},
        {{"-T", "ABCDEF", t},
         2,
         "",
         P + ": -T: 'ABCDEF' is not a time HHMMSS (000000 to 235959)\n"},
        {{"-T", "256199", t},
         2,
         "",
         P + ": -T: '256199' is not a time HHMMSS (000000 to 235959)\n"},
        {{"-T", "240000", t},
         2,
         "",
         P + ": -T: '240000' is not a time HHMMSS (000000 to 235959)\n"},
        // Windows of the frame start and end (the frame: 3.0 .. 33.6 s).
        {{"-d", "59:", clean}, 1, "", no_spot()},
        {{"-T", "123456", "-d", "30", clean}, 0, "123456 ", "", true},
        {{"-T", "123456", "-d", "2:4", clean}, 0, "123456 ", "", true},
        {{"-d", "2", clean}, 1, "", no_spot()},
        {{"-d", "4:", clean}, 1, "", no_spot()},
        {{"-T", "123456", "-e", "33:34", clean}, 0, "123456 ", "", true},
        {{"-e", "30", clean}, 1, "", no_spot()},
        {{"-f", "1700", "-t", "50", clean}, 1, "", no_spot("1700 +/- 50")},
        // Known callsigns.
        {{"-k", clean}, 2, "", k_needs},
        {{"-c", "K/1ABC,, QQ", "-k", clean},
         2,
         "",
         P + ": 'K/1ABC' cannot be encoded in OPERA, ignored\n" + P +
             ": 'QQ' cannot be encoded in OPERA, ignored\n" + k_needs},
        {{"-c", "PA3FXB", "-k", clean}, 1, "", no_spot()},  // DL1ABC is not on the list
        {{"-T", "123456", "-c", "DL1ABC", "-k", "-N", clean},
         0,
         "123456 -15  3.0 1512 OPERA 05 : DL1ABC\n",
         ""},
        {{"-c", "ABCDEFGHIJKLMNOPQRS", t},
         1,
         "",
         P + ": 'ABCDEFGHIJKLMNO' cannot be encoded in OPERA, ignored\n" + not_processed(t, "0.5")},
        {{"-c", full, t}, 1, "", not_processed(t, "0.5")},
        {{"-c", commented, t}, 1, "", not_processed(t, "0.5")},
        {{"-c", in_name, t}, 1, "", not_processed(t, "0.5")},
        {{"-c", full, "-c", "K1ZZZ", t}, 2, "", P + ": too many known callsigns (max 256)\n"},
        {{"-c", list_of(257, " "), t}, 2, "", P + ": too many known callsigns (max 256)\n"},
        // -c reads its list when met, before the options after it.
        {{"-c", "K/1", "-x", t},
         2,
         "",
         P + ": 'K/1' cannot be encoded in OPERA, ignored\n" + P + ": unknown option '-x'\n\n" + U},
        {{"-c", commented, "-c", "K/1", t}, 2, "", P + ": too many known callsigns (max 256)\n"},
        {{"-c", big, t},
         2,
         "",
         P + ": known-callsign file '" + big + "' is larger than 16777216 bytes\n"},
        {{"-c", ".", t}, 2, "", P + ": cannot read known-callsign file '.'\n"},
        {{"-c", nul, t}, 2, "", P + ": known-callsign file '" + nul + "': a NUL byte on line 2\n"},
        // I/Q mode: the tiny mono file is refused by the I/Q reader.
        {{"-i", t},
         1,
         "",
         "iq_read: '" + t +
             "' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"
             "classicd: failed to read '" +
             t + "' as I/Q\n"},
        // Long names mean what their letters mean; options may follow the file.
        {{"--known=DL1ABC", "--known-only", "--no-deep", "--time", "123456", clean},
         0,
         "123456 -15  3.0 1512 OPERA 05 : DL1ABC\n",
         ""},
        {{clean, "-T", "123456", "--freq", "1500", "--tol=200"},
         0,
         "123456 -15  3.0 1512 OPERA 05 : DL1ABC\n",
         ""},
        {{"-kNc", "DL1ABC", "-T123456", clean}, 0, "123456 -15  3.0 1512 OPERA 05 : DL1ABC\n", ""},
        // Values no field can hold.
        {{"-f", "nan", t}, 2, "", P + ": option -f: 'nan' is not a finite number\n"},
        {{"-t", "1e999", t}, 2, "", P + ": option -t: '1e999' is not a finite number\n"},
        {{"-d", "1:inf", t}, 2, "", P + ": option -d: '1:inf' is not a finite number\n"},
        // Thread counts: decimal digits, at most 1024.
        {{"-n"}, 2, "", P + ": option -n requires an argument\n"},
        {{"-n2", t}, 1, "", not_processed(t, "0.5")},
        {{"-n", "0", t}, 1, "", not_processed(t, "0.5")},
        {{"-n", "-1", t}, 2, "", threads_bad("-1")},
        {{"-n", "x", t}, 2, "", threads_bad("x")},
        {{"-n", "", t}, 2, "", threads_bad("")},
        {{"-n", "1025", t}, 2, "", threads_bad("1025")},
    };
    for (const auto& c : cases) {
        const std::string label = testprog::args_label(c.args, 40);
        const testprog::Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, c.err) << label;
        if (c.out_prefix)
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label << ": " << r.out;
        else
            EXPECT_EQ(r.out, c.out) << label;
    }
}

// Every number is read whole and checked against its range before any file
// is read: a bad one is a usage error naming the option and the value.
TEST(Classicd, NumbersAreParsedWholeAndInRange)
{
    const std::string P = kProg;
    auto nan_ = [&](const std::string& o, const std::string& v) {
        return P + ": " + o + ": '" + v + "' is not a number\n";
    };
    auto range = [&](const std::string& o, const std::string& v, const std::string& r) {
        return P + ": " + o + ": '" + v + "' out of range (" + r + ")\n";
    };
    const std::string count = "' is not a whole number from 0 to 1000000\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-f", "abc"}, nan_("-f", "abc")},
        {{"-f", ""}, nan_("-f", "")},
        {{"-f", "1500Hz"}, nan_("-f", "1500Hz")},
        {{"-f", " 1500"}, nan_("-f", " 1500")},
        {{"--freq=1500 "}, nan_("-f", "1500 ")},
        {{"-f", "2e7"}, range("-f", "2e7", "-10000000 to 10000000 Hz")},
        {{"-t", "-1"}, range("-t", "-1", "0 to 10000000 Hz")},
        {{"-t", "20x"}, nan_("-t", "20x")},
        {{"-F", "x"}, nan_("-F", "x")},
        {{"-F", "-1e-4"}, range("-F", "-1e-4", "0 to 1000000")},
        {{"-M", "ten"}, nan_("-M", "ten")},
        {{"-O", "-0.5"}, range("-O", "-0.5", "0 to 1000000")},
        {{"-r", "7.7/min"}, nan_("-r", "7.7/min")},
        {{"-w", "-3"}, range("-w", "-3", "0 to 1000000 Hz")},
        {{"-Z", "six"}, nan_("-Z", "six")},
        {{"-b", "30m"}, nan_("-b", "30m")},
        {{"-b", "-1"}, P + ": -b expects minutes (0 = whole file), got '-1'\n"},
        {{"-d", "x"}, nan_("-d", "x")},
        {{"-d", "1:x"}, nan_("-d", "1:x")},
        {{"-d", "x:3"}, nan_("-d", "x:3")},
        {{"-e", "-1:3"}, range("-e", "-1:3", "0 to 10000000 s")},
        {{"-L", "32.5"}, P + ": -L: '32.5" + count},
        {{"-L", "-1"}, P + ": -L: '-1" + count},
        {{"-S", "many"}, P + ": -S: 'many" + count},
        {{"-S", "1000001"}, P + ": -S: '1000001" + count},
        {{"-m", "1x"}, P + ": unknown mode '1x' (05, 1, 2, 4, 8, 16, 32)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("nofile.wav");  // never read: the value is refused first
        const testprog::Outcome r = run(args);
        const std::string label = testprog::args_label(args);
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// -c takes a file when the value opens as one; a value that looks like a
// file name (a '.', a leading '/' or '~') or names a file that cannot be
// opened is a missing file, with the system's reason; anything else is a
// list of names.
TEST(Classicd, KnownListFiles)
{
    const std::string P = kProg;
    const std::string clean = recording("clean", Sim{});  // DL1ABC, 3.0 s, 1512 Hz
    const std::string calls = text_file("calls.txt", "# beacons\nG4JNT\nDL1ABC # the one\n");
    const std::string spot = "123456 -15  3.0 1512 OPERA 05 : DL1ABC\n";
    const std::string missing = ": No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } const cases[] = {
        {{"-c", calls, "-k", "-N"}, 0, spot, ""},
        {{"--known", "G4JNT,DL1ABC", "-k", "-N"}, 0, spot, ""},
        {{"-c", "DL1ABC", "-k", "-N"}, 0, spot, ""},
        {{"-c", "missing.txt", "-k"}, 1, "", P + ": known-callsign file 'missing.txt'" + missing},
        {{"-c", "lists/calls", "-k"},
         2,
         "",
         P + ": 'lists/calls' cannot be encoded in OPERA, ignored\n" + P +
             ": -k needs a list of known callsigns (-c)\n"},
        {{"-c", "/nonexistent/calls", "-k"},
         1,
         "",
         P + ": known-callsign file '/nonexistent/calls'" + missing},
        {{"-c", "~/calls", "-k"}, 1, "", P + ": known-callsign file '~/calls'" + missing},
        {{"-c", calls + "/x", "-k"},
         1,
         "",
         P + ": known-callsign file '" + calls + "/x': Not a directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-T", "123456", clean});
        const testprog::Outcome r = run(args);
        const std::string label = testprog::args_label(args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST(Classicd, ThreadCountLeavesTheOutputAlone)
{
    // 60 s with one frame and three known callsigns (blind and deep phases,
    // both deep-search statistics): every diagnostic line and spot the same on
    // any number of threads, on the narrow path and on the wideband one.
    Sim s;
    s.seconds = 60.0;
    const std::string rec = recording("threads", s);
    const std::vector<std::string> base = {"-D", "-T", "000000", "-c", "DL1ABC,PA3FXB,G4JNT"};
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-A"},
          std::vector<std::string>{"-t", "5000"}}) {
        std::vector<testprog::Outcome> got;
        for (const char* n : {"1", "2", "3", "0"}) {
            std::vector<std::string> args = base;
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"-n", n, rec});
            got.push_back(run(args));
        }
        EXPECT_EQ(got[0].status, 0) << got[0].err;
        EXPECT_NE(got[0].out.find(": DL1ABC"), std::string::npos) << got[0].out;
        for (size_t i = 1; i < got.size(); ++i) {
            EXPECT_EQ(got[i].status, got[0].status) << i;
            EXPECT_EQ(got[i].out, got[0].out) << i;
            EXPECT_EQ(got[i].err, got[0].err) << i;
        }
        // Without -n: the same as one thread.
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(rec);
        const testprog::Outcome plain = run(args);
        EXPECT_EQ(plain.out, got[0].out);
        EXPECT_EQ(plain.err, got[0].err);
    }
}

TEST(Classicd, BadInputFails)
{
    kvsim::Rng rng(11, 0);
    std::vector<int16_t> garbage(45 * 12000);
    for (auto& v : garbage)
        v = static_cast<int16_t>(rng.next());
    const std::string junk = wav16("garbage", garbage);
    const std::string junk_iq = wav16("garbage_iq", garbage, 2);
    const std::string silence = wav16("silence", std::vector<int16_t>(45 * 12000, 0));
    // Noise at full scale: a third of the samples clamped to +-32767.
    Sim clip;
    clip.noise_rms = 1.0;
    const std::string clipped = recording("clipped", clip);
    Sim clip_noise = clip;
    clip_noise.signal = false;
    const std::string clipped_noise = recording("clipped_noise", clip_noise);

    const std::string whole = testprog::slurp(recording("clean", Sim{}));
    const std::string head_cut = "classicd_headcut.wav", data_cut = "classicd_datacut.wav";
    publish(head_cut, whole.substr(0, 30));                   // inside the fmt chunk
    publish(data_cut, whole.substr(0, 44 + 20 * 12000 * 2));  // 20 s of 45 s: the frame sticks out
    const std::string not_wav = text_file("notwav.wav", "DL1ABC 1500 Hz\n");
    const std::string empty = text_file("empty.wav", "");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const cases[] = {
        {{not_wav},
         1,
         "wav_read: '" + not_wav + "' is not a valid RIFF/WAVE file\nclassicd: failed to read '" +
             not_wav + "'\n"},
        {{empty},
         1,
         "wav_read: '" + empty + "' is not a valid RIFF/WAVE file\nclassicd: failed to read '" +
             empty + "'\n"},
        {{"-i", not_wav},
         1,
         "iq_read: '" + not_wav +
             "' is not a valid RIFF/RF64 WAVE file\nclassicd: failed to read '" + not_wav +
             "' as I/Q\n"},
        {{head_cut},
         1,
         "wav_read: '" + head_cut + "' - missing fmt or data chunk\nclassicd: failed to read '" +
             head_cut + "'\n"},
        {{data_cut},
         1,
         "wav_read: warning - data chunk claims 1080000 bytes but only 480000 are available in the "
         "file; "
         "truncating.\n" +
             no_spot()},
        {{tiny()}, 1, not_processed(tiny(), "0.5")},
        {{"-i", "-t", "5000", wav16("tiny_iq", std::vector<int16_t>(200, 0), 2)},
         1,
         not_processed("classicd_tiny_iq.wav", "0.5")},
        // A header rate of 0, or one that does not fit the reader's int.
        {{wav16("rate0", garbage, 1, 0)}, 1, not_processed("classicd_rate0.wav", "0.5")},
        {{"-i", wav16("rate_huge", garbage, 2, 0xFFFFFFFFu)},
         1,
         not_processed("classicd_rate_huge.wav", "0.5")},
        {{silence}, 1, no_spot()},
        {{"-t", "5000", silence}, 1, no_spot("1500 +/- 5000")},
        {{"-c", "DL1ABC,PA3FXB", silence}, 1, no_spot()},
        {{clipped_noise}, 1, no_spot()},
        {{"-c", "DL1ABC,PA3FXB", clipped_noise}, 1, no_spot()},
        {{junk}, 1, no_spot()},
        {{"-t", "5000", junk}, 1, no_spot("1500 +/- 5000")},
        {{"-i", junk_iq}, 1, no_spot("0 +/- 200")},
        {{"-i", "-t", "50000", junk_iq}, 1, no_spot("0 +/- 50000")},
    };
    for (const auto& c : cases) {
        const std::string label = testprog::args_label(c.args);
        const testprog::Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
    }

    // A clipped recording with a frame in it: the frame, or nothing, but no
    // other callsign.
    const testprog::Outcome r = run({"-T", "000000", clipped});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    for (const auto& l : lines(r.out))
        EXPECT_TRUE(l.ends_with(" : DL1ABC")) << l;
}

TEST(Classicd, DecodesAudioAndIq)
{
    const std::string audio = recording("clean", Sim{});  // DL1ABC at -15 dB, 3.0 s, 1512 Hz
    Sim iqs;
    iqs.iq = true;
    iqs.freq = 120.0;
    const std::string iq = recording("clean_iq", iqs);
    Sim iqn = iqs;
    iqn.freq = -2400.0;
    iqn.call = "G4JNT";
    const std::string iq_neg = recording("clean_iq_neg", iqn);
    // Op1: a frame of 61.2 s; the sub-mode word is the mode as "%g".
    Sim op1;
    op1.mode = 1.0;
    op1.seconds = 70.0;
    const std::string audio_op1 = recording("clean_op1", op1);
    Sim op1_iq = op1;
    op1_iq.iq = true;
    op1_iq.freq = 120.0;
    const std::string iq_op1 = recording("clean_op1_iq", op1_iq);

    struct Case {
        std::vector<std::string> args;
        bool iq;
        double freq;
        std::string call;
        std::string sub = "05";
    } const cases[] = {
        {{audio}, false, 1512.0, "DL1ABC"},
        {{"-t", "5000", audio}, false, 1512.0, "DL1ABC"},  // wideband path on audio
        {{"-i", iq}, true, 120.0, "DL1ABC"},               // centred on 0 Hz without -f
        {{"-i", "-t", "50000", iq}, true, 120.0, "DL1ABC"},
        {{"-i", "-f", "-2400", iq_neg}, true, -2400.0, "G4JNT"},
        {{"-i", "-t", "5000", iq_neg}, true, -2400.0, "G4JNT"},
        {{"-m", "1", audio_op1}, false, 1512.0, "DL1ABC", "1"},
        {{"-mOp1", "-i", iq_op1}, true, 120.0, "DL1ABC", "1"},
    };
    for (const auto& c : cases) {
        const std::string label = testprog::args_label(c.args);
        const testprog::Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        EXPECT_EQ(r.err, "") << label;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << label << ": " << r.out;
        const SpotLine s = parse_spot(out[0], c.iq);
        ASSERT_TRUE(s.ok) << label << ": " << out[0];
        EXPECT_EQ(s.stamp.find_first_not_of("0123456789"), std::string::npos) << out[0];  // UTC now
        EXPECT_NEAR(s.snr, -15.0, 1.5) << out[0];
        EXPECT_NEAR(s.dt, 3.0, 0.1) << out[0];
        EXPECT_NEAR(s.freq, c.freq, 1.0) << out[0];
        EXPECT_EQ(s.tail, " OPERA " + c.sub + " : " + c.call) << out[0];
    }

    // The file descriptions of -D come first on standard error.
    testprog::Outcome r = run({"-D", audio});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.err.rfind(
            "File: " + audio + " (12000 Hz, 1 channel(s), 16-bit, 540000 samples = 45.0 s)\n", 0),
        0u)
        << r.err;
    r = run({"-D", "-i", iq});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("I/Q file: " + iq + " (12000 Hz, 16-bit, 540000 samples = 45.0 s)\n", 0),
              0u)
        << r.err;
}

TEST(Classicd, WeakKnownCallsignIsStarred)
{
    // PA3FXB below the blind threshold (measured: blind 50 % near -24.6 dB),
    // within reach of the matched filter for one known callsign.
    Sim weak;
    weak.call = "PA3FXB";
    weak.snr = -25.5;
    weak.freq = 1480.0;
    weak.start = 4.0;
    const std::string path = recording("weak", weak);
    const std::string list =
        text_file("weak.txt", "# beacons heard here\nG4JNT, PA3FXB # the weak one\n");

    testprog::Outcome r = run({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, no_spot());
    r = run({"-c", "PA3FXB", "-N", path});  // the list alone does not find it
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    for (const std::string& c : {std::string("PA3FXB"), list}) {
        r = run({"-c", c, "-T", "010203", path});
        EXPECT_EQ(r.status, 0) << c << ": " << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << c << ": " << r.out;
        const SpotLine s = parse_spot(out[0], false);
        ASSERT_TRUE(s.ok) << out[0];
        EXPECT_EQ(s.stamp, "010203");
        EXPECT_NEAR(s.dt, 4.0, 0.1) << out[0];
        EXPECT_NEAR(s.freq, 1480.0, 1.0) << out[0];
        EXPECT_NEAR(s.snr, -25.5, 2.0) << out[0];
        EXPECT_EQ(s.tail, " OPERA 05 : PA3FXB *") << out[0];
    }
}

TEST(Classicd, DeepSearchFormsAndCoherentMode)
{
    // -28 dB: found by the matched filter at the map's noise scale (-A), not
    // by the default own-scale form. -31.5 dB: only the coherent mode (-H)
    // finds it. The spot lines keep their format.
    struct Case {
        double snr;
        uint64_t seed;
        std::vector<std::vector<std::string>> found, missed;  // option sets
    };
    using Opts = std::vector<std::string>;
    const std::vector<Case> cases = {
        {-28.0, 7, {Opts{"-A"}, Opts{"-H"}}, {Opts{}}},
        {-31.5, 8, {Opts{"-H"}, Opts{"-A", "-H"}}, {Opts{}, Opts{"-A"}}},
    };
    for (const Case& c : cases) {
        Sim s;
        s.call = "PA3FXB";
        s.snr = c.snr;
        s.freq = 1463.0;
        s.start = 2.5;
        s.seed = c.seed;
        const std::string path = recording("forms" + std::to_string(c.seed), s);
        auto args = [&](const Opts& opt) {
            Opts a = {"-c", "G4JNT,PA3FXB,DL1ABC", "-T", "010203"};
            a.insert(a.end(), opt.begin(), opt.end());
            a.push_back(path);
            return a;
        };
        for (const Opts& opt : c.found) {
            const std::string label = testprog::args_label(opt);
            const testprog::Outcome r = run(args(opt));
            ASSERT_EQ(r.status, 0) << c.snr << " " << label << ": " << r.err;
            const auto out = lines(r.out);
            ASSERT_EQ(out.size(), 1u) << c.snr << " " << label << ": " << r.out;
            const SpotLine sp = parse_spot(out[0], false);
            ASSERT_TRUE(sp.ok) << out[0];
            EXPECT_NEAR(sp.dt, 2.5, 0.1) << out[0];
            EXPECT_NEAR(sp.freq, 1463.0, 1.0) << out[0];
            EXPECT_EQ(sp.tail, " OPERA 05 : PA3FXB *") << out[0];
        }
        for (const Opts& opt : c.missed) {
            const std::string label = testprog::args_label(opt);
            const testprog::Outcome r = run(args(opt));
            EXPECT_EQ(r.status, 1) << c.snr << " " << label << ": " << r.out;
            EXPECT_EQ(r.out, "") << c.snr << " " << label;
        }
    }
}

// K1ABC at -25.5 dB (seed 12): the list alone on energy differences (the
// default) decodes the CRC twin K0EPG; with -B the twin test refuses it.
TEST(Classicd, DeeperBlindDecodingRefusesTheTwin)
{
    Sim near;
    near.call = "K1ABC";
    near.snr = -25.5;
    near.freq = 1530.0;
    near.start = 6.0;
    near.seed = 12;
    const std::string path = recording("twin", near);
    testprog::Outcome r = run({"-B", "-T", "000000", path});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
}

// DL1ABC and a PI4 frame at 800 Hz in 40 s (seed 7): the likelihood list of
// -B fits an OPERA frame (ZY4VNA) onto the keying of the PI4 top tone at
// 1386 Hz, 11.6 nats ahead of its twin. The 12 nats that -B asks refuse it;
// -M 10, before or after -B, lets it through.
TEST(Classicd, DeeperBlindDecodingAsksTwelveNats)
{
    Sim scene;
    scene.freq = 1500.0;
    scene.start = 0.0;
    scene.seed = 7;
    scene.seconds = 40.0;
    scene.pi4 = "PA3FXB";
    const std::string path = recording("pi4tone", scene);
    const std::string own = "000000 -15  0.0 1500 OPERA 05 : DL1ABC\n";
    testprog::Outcome r = run({"-B", "-T", "000000", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, own);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-B", "-M", "10", "-T", "000000", path},
          std::vector<std::string>{"-M", "10", "-B", "-T", "000000", path}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, own + "000000 -25  9.1 1386 OPERA 05 : ZY4VNA\n") << args[0];
    }
}

// Float WAV, FLAC and AIFF copies of a 16-bit recording (the same samples)
// decode to the same spot, through libsndfile.
TEST(Classicd, OtherAudioFormatsDecodeAlike)
{
    const std::string audio = recording("clean", Sim{});
    wav_audio w{};
    ASSERT_EQ(wav_read(audio.c_str(), &w), 0);
    const std::vector<double> x(w.samples, w.samples + w.count);
    wav_free(&w);

    const testprog::Outcome want = run({audio});
    ASSERT_EQ(want.status, 0) << want.err;
    const auto want_lines = lines(want.out);
    ASSERT_EQ(want_lines.size(), 1u) << want.out;
    const std::string want_tail = want_lines[0].substr(want_lines[0].find(' '));

    struct Case {
        const char* name;
        int format;
        const char* bits;
    } const cases[] = {
        {"classicd_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit"},
        {"classicd_wavex.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, "32-bit"},
        {"classicd_clean.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "16-bit"},
        {"classicd_clean.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "16-bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SF_INFO info{};
        info.samplerate = 12000;
        info.channels = 1;
        info.format = c.format;
        SNDFILE* f = sf_open(c.name, SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(sf_writef_double(f, x.data(), static_cast<sf_count_t>(x.size())),
                  static_cast<sf_count_t>(x.size()));
        ASSERT_EQ(sf_close(f), 0);

        const testprog::Outcome r = run({"-D", c.name});
        std::remove(c.name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("File: ") + c.name + " (12000 Hz, 1 channel(s), " +
                                  c.bits + ", 540000 samples = 45.0 s)\n",
                              0),
                  0u)
            << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << r.out;
        EXPECT_EQ(out[0].substr(out[0].find(' ')), want_tail);
    }
}

// A 10-minute recording decoded in windows of 2 minutes (a step of about 80 s)
// gives the spots of the whole-file decode: frames across every step boundary
// and across every window end, blind, with a known weak callsign, and as I/Q.
TEST(Classicd, WindowedDecodeMatchesTheWholeFile)
{
    const double step = 120.0 - (1.25 * 239 + 8) * 0.128;  // window minus overlap, Op05
    const char* calls[] = {"DL1ABC", "G4JNT", "PA3FXB", "K1ABC", "ON4KST", "F5XYZ", "SM6ABC"};
    const auto frames = [&](double f_step, double f_end) {
        std::vector<kvsim::Signal> sig;
        for (int k = 1; k * step < 590.0; ++k)  // across boundary k
            sig.push_back(simrec::opera(calls[k % 7], 0.5, -18.0, f_step, k * step - 10.0));
        for (int k = 0; (k - 1) * step + 120.0 < 590.0; ++k)  // across the end of window k
            sig.push_back(simrec::opera(calls[(k + 3) % 7], 0.5, -18.0, f_end, k * step + 105.0));
        return sig;
    };
    const auto write = [](const std::string& name, const kvsim::Recording& rec) {
        std::string err;
        EXPECT_TRUE(kvsim::write(name, rec, false, false, &err)) << err;
        return name;
    };
    std::vector<kvsim::Signal> audio_sig = frames(1500.0, 1420.0);
    audio_sig.push_back(simrec::opera("Q5XYZ", 0.5, -25.5, 1340.0, 2 * step - 12.0));
    const std::string audio = write("classicd_long.wav", simrec::render(audio_sig, 600.0, 21));
    const std::string iq =
        write("classicd_long_iq.wav", simrec::render(frames(-60.0, 60.0), 600.0, 22, true));

    struct Case {
        std::vector<std::string> args;
        size_t spots;
    } const cases[] = {
        {{audio}, 13},
        {{"-c", "Q5XYZ,G4JNT", audio}, 14},
        {{"-i", iq}, 13},
    };
    for (const auto& c : cases) {
        // -D: the windows are named; a file of 10 minutes is decoded whole by default.
        std::vector<std::string> whole = {"-D", "-T", "000000"};
        std::vector<std::string> windows = {"-D", "-T", "000000", "-b", "2"};
        whole.insert(whole.end(), c.args.begin(), c.args.end());
        windows.insert(windows.end(), c.args.begin(), c.args.end());
        const std::string label = testprog::args_label(c.args);
        const testprog::Outcome w = run(whole);
        const testprog::Outcome b = run(windows);
        EXPECT_EQ(w.status, 0) << label << ": " << w.err;
        EXPECT_EQ(lines(w.out).size(), c.spots) << label << ":\n" << w.out;
        EXPECT_EQ(b.status, 0) << label << ": " << b.err;
        EXPECT_EQ(w.err.find("--- window"), std::string::npos) << label;
        EXPECT_NE(b.err.find("--- window 1/7: 0.0 - 120.0 s\n"), std::string::npos) << label;
        EXPECT_NE(b.err.find("--- window 7/7: 484.4 - 600.0 s\n"), std::string::npos) << label;
        if (c.args[0] == "-c") {  // the weak known callsign, starred in both
            EXPECT_NE(b.out.find(" : Q5XYZ *\n"), std::string::npos) << b.out;
        }
        // The same frames at the same starts; the noise and the refinement are
        // measured over the window, so the SNR and frequency may move a little.
        const auto wl = lines(w.out), bl = lines(b.out);
        ASSERT_EQ(bl.size(), wl.size()) << label << ":\n" << b.out << "whole:\n" << w.out;
        // Fields split at blanks: the columns widen past 99.9 s.
        struct Fields {
            double snr = 0, dt = 0, freq = 0;
            std::string tail;
        };
        const auto fields = [](const std::string& l) {
            Fields f;
            char stamp[8];
            int used = 0;
            if (std::sscanf(l.c_str(), "%7s %lf %lf %lf%n", stamp, &f.snr, &f.dt, &f.freq, &used) ==
                4)
                f.tail = l.substr(static_cast<size_t>(used));
            return f;
        };
        for (size_t k = 0; k < wl.size(); ++k) {
            const Fields ws = fields(wl[k]), bs = fields(bl[k]);
            EXPECT_EQ(bs.tail, ws.tail) << label;
            EXPECT_FALSE(ws.tail.empty()) << wl[k];
            EXPECT_EQ(bs.dt, ws.dt) << bl[k] << " / " << wl[k];
            EXPECT_NEAR(bs.freq, ws.freq, 0.25) << bl[k] << " / " << wl[k];
            EXPECT_NEAR(bs.snr, ws.snr, 1.0) << bl[k] << " / " << wl[k];
        }
    }
    const testprog::Outcome r = run({"-b", "-1", audio});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kProg + ": -b expects minutes (0 = whole file), got '-1'\n");
    std::remove(audio.c_str());
    std::remove(iq.c_str());
}

TEST(Classicd, LostOutputIsAFailure)
{
    // Spot lines or help that cannot be written must not end in status 0.
    const std::string clean = recording("clean", Sim{});
    for (const std::string& args : {std::string("-h"), testprog::quote(clean)}) {
        const std::string cmd =
            testprog::quote(kProg) + " " + args + " >/dev/full 2>classicd_full.err";
        const int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << args;
        EXPECT_EQ(testprog::slurp("classicd_full.err"),
                  "classicd: write error on standard output: No space left on device\n")
            << args;
    }
}

namespace {

// The members of a JSON spot, in their order.
const std::vector<std::string> kJsonKeys = {"source",  "utc",  "protocol", "submode", "call",
                                            "locator", "deep", "start",    "end",     "freq",
                                            "drift",   "snr",  "contrast", "time"};

}  // namespace

TEST(Classicd, JsonSpotsCarryEveryFieldOfTheSpotLines)
{
    // The same decodes with and without -j: each JSON line parses back and
    // agrees with its spot line; the end lies one frame after the start.
    Sim iqs;
    iqs.iq = true;
    iqs.freq = -2400.0;
    iqs.call = "G4JNT";
    Sim weak;  // as in WeakKnownCallsignIsStarred: found by the deep search only
    weak.call = "PA3FXB";
    weak.snr = -25.5;
    weak.freq = 1480.0;
    weak.start = 4.0;
    Sim op1;
    op1.mode = 1.0;
    op1.seconds = 70.0;
    struct Case {
        std::vector<std::string> args;
        bool iq;
        std::string path, sub;
        double frame;  // s
    } const cases[] = {
        {{}, false, recording("clean", Sim{}), "05", 30.592},
        {{"-i", "-t", "5000"}, true, recording("clean_iq_neg", iqs), "05", 30.592},
        {{"-c", "PA3FXB"}, false, recording("weak", weak), "05", 30.592},
        {{"-m", "1"}, false, recording("clean_op1", op1), "1", 61.184},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-T", "123456", c.path});
        const testprog::Outcome plain = run(args);
        args.insert(args.begin(), "-j");
        const testprog::Outcome js = run(args);
        const std::string label = testprog::args_label(args);
        ASSERT_EQ(plain.status, 0) << label << ": " << plain.err;
        EXPECT_EQ(js.status, 0) << label << ": " << js.err;
        EXPECT_EQ(js.err, "") << label;
        const auto spot_lines = lines(plain.out);
        const auto json_lines = lines(js.out);
        ASSERT_EQ(json_lines.size(), spot_lines.size()) << label << ": " << js.out;
        for (size_t k = 0; k < json_lines.size(); ++k) {
            const nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_lines[k]);
            std::vector<std::string> keys;
            for (const auto& item : j.items())
                keys.push_back(item.key());
            EXPECT_EQ(keys, kJsonKeys) << json_lines[k];
            const SpotLine s = parse_spot(spot_lines[k], c.iq);
            ASSERT_TRUE(s.ok) << spot_lines[k];
            EXPECT_EQ(j["source"], c.path);
            EXPECT_EQ(j["utc"], "123456");
            EXPECT_EQ(j["protocol"], "OPERA");
            EXPECT_EQ(j["submode"], c.sub);
            EXPECT_EQ(j["locator"], "");
            const bool deep = j["deep"].get<bool>();
            EXPECT_EQ(s.tail,
                      " OPERA " + c.sub + " : " + j["call"].get<std::string>() + (deep ? " *" : ""))
                << json_lines[k];
            EXPECT_NEAR(j["snr"].get<double>(), s.snr, 0.5) << json_lines[k];
            EXPECT_NEAR(j["start"].get<double>(), s.dt, 0.05) << json_lines[k];
            EXPECT_NEAR(j["freq"].get<double>(), s.freq, c.iq ? 0.05 : 0.5) << json_lines[k];
            EXPECT_NEAR(j["end"].get<double>() - j["start"].get<double>(), c.frame, 1e-9);
            EXPECT_TRUE(j["drift"].is_number_float()) << json_lines[k];
            EXPECT_GT(j["contrast"].get<double>(), 0.0) << json_lines[k];
        }
    }
    // The weak frame is the deep search's, and JSON says so.
    const testprog::Outcome r = run({"-j", "-c", "PA3FXB", recording("weak", weak)});
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    const auto j = nlohmann::json::parse(lines(r.out)[0]);
    EXPECT_EQ(j["call"], "PA3FXB");
    EXPECT_TRUE(j["deep"].get<bool>());
}

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Picture read_png(const std::string& path)
{
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                p.pixels.push_back(
                    reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] &
                    0xffffffu);
    }
    cairo_surface_destroy(s);
    return p;
}

bool is_box(uint32_t px)
{
    return px == ((uint32_t{WF_BOX_R} << 16) | (uint32_t{WF_BOX_G} << 8) | WF_BOX_B);
}

}  // namespace

TEST(Classicd, WaterfallMarksTheFramesWhereTheyLie)
{
    kvsim::Config cfg = simrec::config(12000, 45.0, false, 9, true);
    const kvsim::Recording rec =
        simrec::render(cfg, {simrec::opera("DL1ABC", 0.5, -15.0, 1512.0, 3.0),
                             simrec::opera("PA3FXB", 0.5, -15.0, 1440.0, 11.0)});
    const std::string two = "classicd_wf_two.wav";
    std::string err;
    ASSERT_TRUE(kvsim::write(two, rec, false, false, &err)) << err;

    std::remove("classicd_wf_two.png");
    testprog::Outcome r = run({"-W", "classicd_wf_two.png", two});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
    const Picture p = read_png("classicd_wf_two.png");
    ASSERT_EQ(p.width, WF_WIDTH);
    ASSERT_EQ(p.height, WF_HEIGHT);
    // Each frame's box: its left edge at the frame's start, at its carrier,
    // and no box where no frame is (the carrier 40 Hz above the first).
    struct Where {
        double start, freq;
        bool box;
    } const where[] = {
        {3.0, 1512.0, true}, {11.0, 1440.0, true}, {3.0, 1552.0, false}, {25.0, 1512.0, false}};
    for (const auto& w : where) {
        const int x = static_cast<int>(wf_x(w.start, 45.0));
        const int y = static_cast<int>(wf_y(w.freq, 1500.0, 200.0));
        bool found = false;
        // The box's left edge crosses the carrier's row; inside the frame
        // its top and bottom edges lie a few rows away from it.
        for (int dx = -2; dx <= 3; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                found = found || is_box(p.at(x + dx, y + dy));
        EXPECT_EQ(found, w.box) << w.start << " s, " << w.freq << " Hz";
    }

    // Noise alone: the picture is written without a box; no spot is status 1.
    Sim none;
    none.signal = false;
    std::remove("classicd_wf_none.png");
    r = run({"-W", "classicd_wf_none.png", recording("noise_only", none)});
    EXPECT_EQ(r.status, 1);
    const Picture q = read_png("classicd_wf_none.png");
    ASSERT_EQ(q.width, WF_WIDTH);
    ASSERT_EQ(q.height, WF_HEIGHT);
    EXPECT_EQ(std::count_if(q.pixels.begin(), q.pixels.end(), is_box), 0);

    // A picture that cannot be written: the spots still print, status 1.
    r = run({"-W", "no_such_folder/x.png", two});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.err.rfind("classicd: cannot write the waterfall 'no_such_folder/x.png': ", 0), 0u)
        << r.err;
}

namespace {

// The frame of Sim{} (DL1ABC, 1512 Hz, from 3 s, 45 s of 12 kHz audio or
// I/Q), written by the simulator with a bext chunk of origination when given.
std::string dated(const std::string& name, const std::string& origination, bool iq = false)
{
    kvsim::Config cfg = simrec::config(12000, 45.0, iq, 3);
    cfg.origination = origination;
    const std::string path = "classicd_" + name + ".wav";
    simrec::render_file(cfg, {simrec::opera("DL1ABC", 0.5, -15.0, 1512.0, 3.0)}, path);
    return path;
}

// classicd with standard input from the file in.
testprog::Outcome run_stdin(const std::vector<std::string>& args, const std::string& in)
{
    std::string cmd = testprog::quote(kProg);
    for (const std::string& a : args)
        cmd += " " + testprog::quote(a);
    const std::string base = "classicd_stdin";
    cmd += " <" + testprog::quote(in) + " >" + base + ".out 2>" + base + ".err";
    testprog::Outcome r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = testprog::slurp(base + ".out");
    r.err = testprog::slurp(base + ".err");
    return r;
}

}  // namespace

// The stamp column and JSON "time" from -T (a time of day, kept as given, or
// a date), the bext chunk, a recorder's file name, else the modification time
// less the length. The line is otherwise the same in every case.
TEST(Classicd, StartOfTheRecording)
{
    const std::string bext = dated("bext", "2026-12-21T03:15:00");
    const std::string bext_named = dated("20270101_000000_bext", "2026-12-21T03:15:00");
    const std::string long_name = dated("HDSDR_20261221_031500Z_7039kHz_AF", "");
    const std::string short_name = dated("261221_031500", "");
    const std::string plain = dated("plain", "");
    const std::string iq = dated("bext_iq", "2026-12-21T03:15:00", true);
    const timespec times[2] = {{1797822945, 0}, {1797822945, 0}};  // 03:15:45, 45 s long
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
    struct Case {
        std::vector<std::string> args;
        std::string stamp;
        std::string time;  // of the frame ("" = today)
    } const cases[] = {
        {{bext}, "031500", "2026-12-21T03:15:03.0Z"},
        {{bext_named}, "031500", "2026-12-21T03:15:03.0Z"},  // bext first
        {{long_name}, "031500", "2026-12-21T03:15:03.0Z"},
        {{short_name}, "031500", "2026-12-21T03:15:03.0Z"},
        {{plain}, "031500", "2026-12-21T03:15:03.0Z"},
        {{"-i", "-f", "1512", iq}, "031500", "2026-12-21T03:15:03.0Z"},
        {{"-T", "2027-06-01T12:00:00", bext}, "120000", "2027-06-01T12:00:03.0Z"},
        {{"-T", "120000", bext}, "120000", "T12:00:03.0Z"},
        {{"-T", "123456", bext}, "123456", "T12:34:59.0Z"},
    };
    for (const Case& c : cases) {
        const std::string label = testprog::args_label(c.args);
        const testprog::Outcome r = run(c.args);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << label << ": " << r.out;
        const bool is_iq = c.args[0] == "-i";
        const SpotLine s = parse_spot(out[0], is_iq);
        ASSERT_TRUE(s.ok) << out[0];
        EXPECT_EQ(s.stamp, c.stamp) << label;
        EXPECT_NEAR(s.dt, 3.0, 0.1) << label;
        std::vector<std::string> js = c.args;
        js.insert(js.begin(), "-j");
        const testprog::Outcome j = run(js);
        ASSERT_EQ(j.status, 0) << label << ": " << j.err;
        const nlohmann::ordered_json o = nlohmann::ordered_json::parse(lines(j.out).at(0));
        EXPECT_EQ(o["utc"], c.stamp) << label;
        const std::string time = o["time"];
        if (c.time.rfind("T", 0) == 0) {  // today's date
            EXPECT_EQ(time.substr(10), c.time) << label;
        } else if (!c.time.empty()) {
            EXPECT_EQ(time, c.time) << label;
        }
        EXPECT_EQ(time.size(), 22u) << time;
    }
    // A date that is none is a usage error.
    const testprog::Outcome bad = run({"-T", "2026-02-30T00:00:00", bext});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, kProg +
                           ": -T expects HHMMSS or YYYY-MM-DDTHH:MM:SS, got "
                           "'2026-02-30T00:00:00'\n");
    for (const std::string& p : {bext, bext_named, long_name, short_name, plain, iq})
        std::remove(p.c_str());
}

// Several files in one run: the spot lines of each in turn, each prefixed by
// its name and ": " (JSON names it in "source"), the messages of the files
// that give none, and the worst status.
TEST(Classicd, SeveralFilesInOneRun)
{
    const std::string a = dated("several_a", "2026-12-21T03:15:00");
    const std::string b = dated("several_b", "2026-12-21T04:00:00");
    Sim quiet;
    quiet.signal = false;
    const std::string noise = recording("several_noise", quiet);
    const testprog::Outcome one = run({a});
    const testprog::Outcome other = run({b});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(other.status, 0) << other.err;
    struct Case {
        std::vector<std::string> files;
        int status;
        std::string out, err;
    } const cases[] = {
        {{a, b}, 0, a + ": " + one.out + b + ": " + other.out, ""},
        {{b, a}, 0, b + ": " + other.out + a + ": " + one.out, ""},
        {{a, a}, 0, a + ": " + one.out + a + ": " + one.out, ""},
        {{a, noise, b},
         1,
         a + ": " + one.out + b + ": " + other.out,
         "classicd: " + noise + ": no OPERA spot found (Op0.5, carrier 1500 +/- 200 Hz)\n"},
        {{"classicd_missing.wav", a},
         1,
         a + ": " + one.out,
         "wav_read: cannot open 'classicd_missing.wav'\n"
         "classicd: failed to read 'classicd_missing.wav'\n"},
    };
    for (const Case& c : cases) {
        const std::string label = testprog::args_label(c.files);
        const testprog::Outcome r = run(c.files);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    // JSON: no prefix, the source member tells the file.
    const testprog::Outcome j = run({"-j", a, b});
    ASSERT_EQ(j.status, 0) << j.err;
    const auto out = lines(j.out);
    ASSERT_EQ(out.size(), 2u) << j.out;
    EXPECT_EQ(nlohmann::ordered_json::parse(out[0])["source"], a);
    EXPECT_EQ(nlohmann::ordered_json::parse(out[1])["source"], b);
    EXPECT_EQ(nlohmann::ordered_json::parse(out[1])["time"], "2026-12-21T04:00:03.0Z");
    // -W draws one recording.
    const testprog::Outcome w = run({"-W", "classicd_several.png", a, b});
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.err, kProg + ": -W draws the waterfall of one recording; give one file\n");
    std::remove(a.c_str());
    std::remove(b.c_str());
}

// "-": a WAV (or an I/Q capture) on standard input decodes as the file does;
// its bext chunk dates it, and JSON names it "-".
TEST(Classicd, StandardInput)
{
    const std::string audio = dated("stdin", "2026-12-21T03:15:00");
    const std::string iq = dated("stdin_iq", "2026-12-21T03:15:00", true);
    struct Case {
        std::vector<std::string> opts;
        std::string file;
    } const cases[] = {
        {{}, audio},
        {{"-c", "DL1ABC"}, audio},
        {{"-T", "010203"}, audio},
        {{"-i", "-f", "1512"}, iq},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.opts;
        args.push_back(c.file);
        const std::string label = testprog::args_label(args);
        const testprog::Outcome want = run(args);
        ASSERT_EQ(want.status, 0) << label << ": " << want.err;
        args.back() = "-";
        const testprog::Outcome got = run_stdin(args, c.file);
        EXPECT_EQ(got.status, 0) << label << ": " << got.err;
        EXPECT_EQ(got.out, want.out) << label;
        EXPECT_EQ(got.err, want.err) << label;
        args.insert(args.begin(), "-j");
        const testprog::Outcome js = run_stdin(args, c.file);
        ASSERT_EQ(js.status, 0) << label << ": " << js.err;
        const nlohmann::ordered_json o = nlohmann::ordered_json::parse(lines(js.out).at(0));
        EXPECT_EQ(o["source"], "-") << label;
    }
    // Anything but a WAV file is refused with the reader's message.
    const testprog::Outcome bad = run_stdin({"-"}, "/dev/null");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "wav_read: '-' is not a valid RIFF/WAVE file\nclassicd: failed to read '-'\n");
    std::remove(audio.c_str());
    std::remove(iq.c_str());
}

// A recording cut short while a windowed decode reads it (truncated under the
// program): the spot of the first window is printed, then the failure of the
// read, status 1.
TEST(Classicd, FileTruncatedDuringWindowedDecodeKeepsEarlierSpots)
{
    Sim s;
    s.seconds = 600;
    s.start = 5;
    const std::string whole = recording("truncated_whole", s);
    const std::string path = "classicd_truncated.wav";
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    // Windows of 2 min step about 81 s: 3 min are the first window and part
    // of the second.
    const testprog::Outcome r = testprog::run_program_while(
        kProg, {"-T", "000000", "-b", "2", path}, "classicd_", [&](pid_t pid) {
            EXPECT_TRUE(testprog::wait_until_open(pid, path));
            EXPECT_EQ(truncate(path.c_str(), 44 + 180 * 12000 * 2), 0);
        });
    const std::vector<std::string> out = testprog::lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_NE(out[0].find(" : DL1ABC"), std::string::npos) << out[0];
    // A slow start (a sanitizer, a loaded machine) can see the file open
    // before its header is read: then the reader finds it short from the
    // start, says so, and decodes the 3 minutes there are.
    if (r.status == 0)
        EXPECT_EQ(r.err, "wav_read: warning - data chunk claims 14400000 bytes but only 4320000 "
                         "are available in the file; truncating.\n");
    else
        EXPECT_EQ(r.err, "wav_read: incomplete read of audio data\nclassicd: failed to read '" +
                             path + "'\n");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    std::remove(path.c_str());
}
