// classicd: decodes the OPERA frames of one recording (SSB audio WAV, or a
// stereo I/Q capture with -i) and prints one spot line per frame on standard
// output; messages, and diagnostics with -D, go to standard error.
//
// Exit status: 0 spots printed (or -h, -v, -V); 1 the file could not be read
// or processed, or held no spot; 2 a usage error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>

#include <nlohmann/json.hpp>

#include "apps/cliparse.h"
#include "apps/knownlist.h"
#include "apps/liveparse.h"
#include "apps/livestate.h"
#include "apps/progress.h"
#include "apps/rectime.h"
#include "apps/stationcli.h"
#include "apps/waterfall.h"
#include "apps/windowed.h"
#include "core/iqread.h"
#include "core/kvclean.h"
#include "core/kvpipe.h"
#include "core/riff.h"
#include "core/sndread.h"
#include "core/wavread.h"
#include "opera/kvcdeep.h"
#include "proto/kvproto.h"

namespace {

constexpr const char* kAuthor = "KAVRO Console authors";
constexpr int kMaxSpots = 64;
// Twin lead of -B, nats of the likelihood soft values. At 10 a wrong callsign
// (a twin that the noise put ahead) passed about once in 1000 frames near
// the threshold; 12 keeps most of the gain over the list alone.
constexpr double kDeeperLeadMin = 12.0;
// The options for getopt_long: those with ':' take a value ("G" takes one but
// means nothing). Every option has a long name.
constexpr const char* kShortOptions = ":m:f:t:d:e:c:kNF:AHL:M:O:PBr:w:CT:iZ:S:b:jW:n:Dp:G:vVh";
const option kLongOptions[] = {
    {"mode", required_argument, nullptr, 'm'},
    {"freq", required_argument, nullptr, 'f'},
    {"tol", required_argument, nullptr, 't'},
    {"start-window", required_argument, nullptr, 'd'},
    {"end-window", required_argument, nullptr, 'e'},
    {"known", required_argument, nullptr, 'c'},
    {"known-only", no_argument, nullptr, 'k'},
    {"no-deep", no_argument, nullptr, 'N'},
    {"false-alarms", required_argument, nullptr, 'F'},
    {"matched-filter", no_argument, nullptr, 'A'},
    {"coherent", no_argument, nullptr, 'H'},
    {"list-depth", required_argument, nullptr, 'L'},
    {"margin", required_argument, nullptr, 'M'},
    {"off-limit", required_argument, nullptr, 'O'},
    {"keep-implausible", no_argument, nullptr, 'P'},
    {"deeper", no_argument, nullptr, 'B'},
    {"max-drift", required_argument, nullptr, 'r'},
    {"spread", required_argument, nullptr, 'w'},
    {"carrier-snr", no_argument, nullptr, 'C'},
    {"time", required_argument, nullptr, 'T'},
    {"iq", no_argument, nullptr, 'i'},
    {"scan-sigma", required_argument, nullptr, 'Z'},
    {"scan-max", required_argument, nullptr, 'S'},
    {"block-minutes", required_argument, nullptr, 'b'},
    {"json", no_argument, nullptr, 'j'},
    {"waterfall", required_argument, nullptr, 'W'},
    {"threads", required_argument, nullptr, 'n'},
    {"protocols", required_argument, nullptr, 'p'},
    {"diag", no_argument, nullptr, 'D'},
    {"no-combine", no_argument, nullptr, 300},
    {"combine-coherent", no_argument, nullptr, 301},
    {"about", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    KV_STATION_LONG_OPTIONS,
    {nullptr, 0, nullptr, 0},
};

// getopt_long code of --no-combine, above the station options.
constexpr int kNoCombine = 300;
constexpr int kCombineCoherent = 301;  // --combine-coherent
// Frames of one period combined at most (the default).
constexpr int kCombineFrames = 32;

// The -c list, in the order given; params.opera.known points here.
kvk_known known[KV_KNOWN_MAX];

// Owns the samples of the whole-file path, so that a return on a failed read still frees them. The
// struct starts zeroed because only one of the two holders is filled, and the destructor runs on
// both. run_main also calls wav_free itself, before it prints the spots, so wav_free must accept a
// struct it has already freed.
struct wav_holder {
    wav_audio a{};
    ~wav_holder() { wav_free(&a); }
};
// The same ownership for an I/Q capture: zeroed at first, freed by run_main once the samples are
// no longer needed, and passed to iq_free again at scope exit.
struct iq_holder {
    iq_audio a{};
    ~iq_holder() { iq_free(&a); }
};

}  // namespace

// First n characters of a and b equal after lower-casing (C locale: A-Z only).
static bool ieq(const char* a, const char* b, size_t n)
{
    // Lower-cases by character range rather than with tolower, so the result does not depend on
    // the locale, and a negative char is simply returned unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t k = 0; k < n; ++k) {
        if (lower(a[k]) != lower(b[k]))
            return false;
        // Both characters are equal here, so a NUL in a is also the end of b and nothing past it
        // is read. With v = "o" against "op", the second pass compares NUL with 'p' and returns
        // false.
        if (a[k] == '\0')
            return true;
    }
    return true;
}

// The options of the usage text, in order (the pages of classicd(1) hold the
// same headings).
constexpr const char kOptionsText[] =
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
    "             by kavrolive only\n";

static void print_usage(std::FILE* out, const char* prog)
{
    std::fprintf(out, "classicd %s - %s - OPERA decoder command-line tool (KAVRO Console)\n\n",
                 cli_version(), kAuthor);
    std::fprintf(out,
                 "Usage: %s [options] FILE...\n"
                 "FILE: a WAV recording; - reads one from standard input\n\nOptions:\n",
                 prog);
    std::fputs(kOptionsText, out);
    std::fprintf(out,
                 "  -v, --about\n"
                 "             Prints \"classicd %s - %s\" and exits\n",
                 cli_version(), kAuthor);
    std::fputs(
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
        "Examples:\n",
        out);
    std::fprintf(out,
                 "  %s beacon.wav\n"
                 "  %s -c Q5XYZ,Q6ABC -f 1500 -t 20 -d 1:3 beacon.wav\n"
                 "  %s -i -t 50000 band_100kHz_iq.wav\n",
                 prog, prog, prog);
}

namespace {

// Flushes standard output; a lost spot line must not end in status 0.
int finish(int status) { return cli_output_ok("classicd") ? status : 1; }

// A value read whole: false when it holds no number or more than one.
// Infinities and NaN are told apart, no field can take them either.
enum class value_fault { none, not_number, not_finite, out_of_range };

value_fault number(const char* v, double lo, double hi, double* out)
{
    double x = 0.0;
    switch (cli_parse_number(v, &x)) {
    case CLI_NUMBER_OK: break;
    case CLI_NUMBER_BAD: return value_fault::not_number;
    case CLI_NUMBER_INFINITE: return value_fault::not_finite;
    }
    if (x < lo || x > hi)
        return value_fault::out_of_range;
    *out = x;
    return value_fault::none;
}

// -m: "05", "0.5" or 1, 2, 4, ..., 32, after an optional "Op" in either case.
bool parse_mode(const char* v, double* mode)
{
    if (ieq(v, "op", 2))
        v += 2;
    if (std::strcmp(v, "05") == 0 || std::strcmp(v, "0.5") == 0) {
        *mode = 0.5;
        return true;
    }
    double x = 0.0;
    if (cli_parse_number(v, &x) != CLI_NUMBER_OK)
        return false;
    for (double m : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0})
        if (x == m) {
            *mode = m;
            return true;
        }
    return false;
}

// -d, -e: "[MIN:]MAX", seconds; "MIN:" leaves MAX at -1 (no limit).
value_fault parse_window(const char* v, double* lo, double* hi)
{
    constexpr double kLongest = 1e7;  // s, beyond any recording
    const char* colon = std::strchr(v, ':');
    if (!colon)
        return number(v, 0.0, kLongest, hi);
    double a = 0.0, b = -1.0;
    const std::string first(v, colon);
    value_fault f = number(first.c_str(), 0.0, kLongest, &a);
    if (f == value_fault::none && colon[1])
        f = number(colon + 1, 0.0, kLongest, &b);
    if (f != value_fault::none)
        return f;
    *lo = a;
    *hi = b;
    return f;
}

// -p: comma-separated items, each "classic", "all" or "OPERA" in any case.
// 0, or 2 after the message.
int parse_protocols(const char* prog, const char* v, int32_t* protocols)
{
    *protocols = 0;
    // Each pass takes the text up to the next comma or the end. The mask was cleared above, so a
    // repeated -p replaces the earlier choice instead of adding to it.
    for (const char* p = v; *p;) {
        const char* end = std::strchr(p, ',');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Empty items are skipped, so "classic,,all" is accepted. A value made only of commas
        // leaves the mask at 0 and is refused after the loop.
        if (n > 0) {
            if ((n == 7 && ieq(p, "classic", 7)) || (n == 3 && ieq(p, "all", 3)) ||
                (n == 5 && ieq(p, "OPERA", 5))) {
                *protocols |= KV_PROTO_OPERA;
            } else {
                // The item is not terminated where it ends, so its length is passed as the
                // precision of %.*s. The precision is an int, hence the clamp on n.
                std::fprintf(stderr,
                             "%s: '%.*s': classicd decodes the OPERA frame only (KAVRO: kavrod, "
                             "PI4: quatrod)\n",
                             prog, static_cast<int>(n > INT_MAX ? INT_MAX : n), p);
                return 2;
            }
        }
        // Leaves p on the comma or on the terminator. Only a comma is stepped over, so the loop
        // condition still sees the end of the string.
        p += n;
        if (*p == ',')
            ++p;
    }
    if (*protocols == 0) {
        std::fprintf(stderr, "%s: -p: no protocol\n", prog);
        return 2;
    }
    return 0;
}

// -c: a file of names if the value opens as one, else the value itself.
// 0, or the exit status after the message (2 when memory ran out, without).
int load_known(const char* prog, const char* v, int* count)
{
    std::string text;
    if (const int st = known_list_text(prog, v, &text); st != 0)
        return st;
    return add_known_text(prog, text.c_str(), known, count) == 0 ? 0 : 2;
}

// The sub-mode word: "05" for Op05, else the mode as %g.
std::string submode_text(double mode)
{
    // The exact comparison holds because parse_mode stores the literal 0.5. The other modes are
    // whole numbers, which %g prints without a decimal point: 1.0 becomes "1" and 32.0 becomes
    // "32".
    if (mode == 0.5)
        return "05";
    char b[32];
    std::snprintf(b, sizeof b, "%g", mode);
    return b;
}

// The spot line, without its line end.
std::string spot_text(const kv_spot& s, const char* stamp, double mode, bool iq)
{
    const std::string sub = submode_text(mode);
    const char* word = s.protocol == KV_PROTO_OPERA ? "OPERA" : "KAVRO";
    const char* subword = s.protocol == KV_PROTO_KVS   ? "S"
                          : s.protocol == KV_PROTO_KVL ? "L"
                                                       : sub.c_str();
    const char* gap = s.locator[0] ? " " : "";
    const std::string star =
        (s.frames > 0 ? cli_format(" N=%d", s.frames) : "") + (s.deep ? " *" : "");
    if (iq)
        return cli_format("%s %3.0f %5.1f %+8.1f %s %s : %s%s%s%s", stamp, s.snr, s.dt, s.freq,
                          word, subword, s.call, gap, s.locator, star.c_str());
    return cli_format("%s %3.0f %4.1f %4.0f %s %s : %s%s%s%s", stamp, s.snr, s.dt, s.freq, word,
                      subword, s.call, gap, s.locator, star.c_str());
}

// The frame's length: 239 chips of 0.256 x mode s (OPERA), 239 or 321 Op05
// chips (KVS, KVL).
double frame_seconds(const kv_spot& s, double mode)
{
    // 239 chips in Op05 last 239 x 0.128 = 30.592 s, in Op1 239 x 0.256 = 61.184 s; 321 chips of
    // 0.128 s last 41.088 s. The mode matters only for OPERA spots.
    const double chips = s.protocol == KV_PROTO_KVL ? 321.0 : 239.0;
    return chips * (s.protocol == KV_PROTO_OPERA ? 0.256 * mode : 0.128);
}

// The label of a spot in the waterfall: callsign, protocol and SNR.
std::string spot_label(const kv_spot& s, double mode)
{
    char snr[32];
    std::snprintf(snr, sizeof snr, " %.0f dB", s.snr);
    std::string label = s.call;
    if (s.locator[0])
        label += std::string(" ") + s.locator;
    if (s.protocol == KV_PROTO_PI4)
        return label + " PI4" + snr + (s.deep ? " *" : "");
    label += s.protocol == KV_PROTO_OPERA ? " OPERA " : " KAVRO ";
    label += s.protocol == KV_PROTO_KVS   ? "S"
             : s.protocol == KV_PROTO_KVL ? "L"
                                          : submode_text(mode);
    return label + snr + (s.deep ? " *" : "");
}

// One spot as a JSON object on one line: every field of the spot, the frame's
// end, the file it came from and the frame's start as a UTC time (the
// recording's start t0 plus the spot's). Without its line end.
std::string spot_json(const kv_spot& s, const char* stamp, double mode, const char* path, double t0)
{
    nlohmann::ordered_json j;
    j["source"] = path;
    j["utc"] = stamp;
    j["protocol"] = s.protocol == KV_PROTO_OPERA ? "OPERA" : "KAVRO";
    j["submode"] = s.protocol == KV_PROTO_KVS   ? "S"
                   : s.protocol == KV_PROTO_KVL ? "L"
                                                : submode_text(mode);
    j["call"] = s.call;
    j["locator"] = s.locator;
    j["deep"] = s.deep != 0;
    if (s.frames > 0)
        j["frames"] = s.frames;
    j["start"] = s.dt;
    j["end"] = s.dt + frame_seconds(s, mode);
    j["freq"] = s.freq;
    j["drift"] = s.drift;
    j["snr"] = s.snr;
    j["contrast"] = s.contrast;
    j["time"] = rec_iso(t0 + s.dt);
    // A path that is not UTF-8 keeps its place, its bad bytes replaced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The -D lines of a recording read whole or block by block: its format and
// length.
template <class Iq>
void describe_iq(const char* path, const Iq& a)
{
    std::fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", path, a.rate,
                 a.bits, static_cast<long>(a.count),
                 a.rate > 0 ? static_cast<double>(a.count) / a.rate : 0.0);
}
template <class Audio>
void describe_audio(const char* path, const Audio& a)
{
    std::fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n", path,
                 a.rate, a.channels, a.bits, static_cast<long>(a.count),
                 a.rate > 0 ? static_cast<double>(a.count) / a.rate : 0.0);
}

// A recording held open for block reads: audio (the WAV reader, then
// libsndfile) or an I/Q capture.
class long_recording {
public:
    long_recording() = default;
    // Copies are forbidden because two objects would close the same reader state in their
    // destructors.
    long_recording(const long_recording&) = delete;
    long_recording& operator=(const long_recording&) = delete;
    // Closes both readers although open uses only one. The other is still in its zeroed state, so
    // both close functions must accept that, and also a reader whose open failed.
    ~long_recording()
    {
        audio_blocks_close(&audio_);
        iq_blocks_close(&iq_);
    }

    bool open(const char* path, bool iq)
    {
        iq_mode_ = iq;
        return iq ? iq_blocks_open(path, &iq_) == 0 : audio_blocks_open(path, &audio_) == 0;
    }
    int64_t count() const { return iq_mode_ ? iq_.count : audio_.count; }
    int rate() const { return iq_mode_ ? iq_.rate : audio_.rate; }
    bool read(int64_t first, int64_t n, double* x, double* q)
    {
        const bool ok = iq_mode_ ? iq_blocks_read(&iq_, first, n, x, q) == 0
                                 : audio_blocks_read(&audio_, first, n, x) == 0;
        if (ok) {
            // Windows overlap: a sample is counted the first time it is read.
            const int64_t fresh = std::clamp<int64_t>(seen_ - first, 0, n);
            replaced_ += kv_clean_samples(x, n, fresh);
            if (q)
                replaced_ += kv_clean_samples(q, n, fresh);
            seen_ = std::max(seen_, first + n);
        }
        return ok;
    }
    int64_t replaced() const { return replaced_; }
    void describe(const char* path) const
    {
        if (iq_mode_)
            describe_iq(path, iq_);
        else
            describe_audio(path, audio_);
    }

private:
    bool iq_mode_ = false;
    int64_t seen_ = 0;      // samples up to here have been read (and counted)
    int64_t replaced_ = 0;  // bad samples replaced, each counted once
    audio_blocks audio_{};
    iq_blocks iq_{};
};

// Everything classicd takes from its command line, as parse_options leaves it.
struct options {
    const char* prog = "classicd";
    kv_params params{};  // known and known_count: the -c list
    // The file being decoded, and every file in order ("-": standard input).
    const char* path = nullptr;
    std::vector<const char*> paths;
    bool iq = false;                // -i
    double dial_hz = 0.0;           // --dial or station.conf (0: not known), for -W
    bool json = false;              // -j
    bool threads_given = false;     // -n: the wideband scan takes the threaded entry
    int scan_max = 40;              // -S
    double scan_sigma = 6.0;        // -Z
    double window_minutes = -1.0;   // -b: < 0 chosen from the length, 0 whole file
    const char* picture = nullptr;  // -W
    char stamp[7] = "";             // -T as given (HHMMSS), or its time of day
    bool time_given = false;        // -T
    double given_utc = 0.0;         // -T as UTC seconds (HHMMSS: today)
    // Given on the command line, so that the defaults set from other options
    // leave them alone.
    bool freq_given = false, lead_given = false;
    station_cli station;  // --my-call, --log, --db, --udp, ...
};

// A stage's status when the next one is to run; any other is the exit status.
constexpr int kGoOn = -1;

int unknown_option(const char* prog, const char* arg)
{
    std::fprintf(stderr, "%s: unknown option '%s'\n\n", prog, arg);
    print_usage(stderr, prog);
    return 2;
}

// An option without a value. kGoOn, or the status to exit with: 0 after -h,
// -v, -V, 2 after the message of an unknown letter.
int set_flag(options* o, const char* arg)
{
    kv_params& p = o->params;
    switch (arg[1]) {
    case 'k': p.known_only = 1; break;
    case 'N': p.deep_search = 0; break;
    case 'A': p.opera.deep_form = 1; break;
    case 'H': p.opera.deep_coherent = 1; break;
    case 'P': p.plausible_only = 0; break;
    case 'B':
        p.opera.blind_osd = 3;
        p.opera.soft_llr = 1;
        break;
    case 'C': p.snr_average = 0; break;
    case 'i': o->iq = true; break;
    case 'j': o->json = true; break;
    case 'D': p.diag = 1; break;
    case 'v': std::printf("classicd %s - %s\n", cli_version(), kAuthor); return finish(0);
    case 'V': std::printf("classicd %s\n", cli_version()); return finish(0);
    case 'h': print_usage(stdout, o->prog); return finish(0);
    default: return unknown_option(o->prog, arg);
    }
    return kGoOn;
}

// -T: HHMMSS as given (the stamp column shows it as it stands), or a date and
// time YYYY-MM-DDTHH:MM:SS. kGoOn, or 2 after the message.
int set_given_time(options* o, const char* v)
{
    const bool dated = std::strlen(v) == 19 && v[10] == 'T';
    if (!dated) {
        if (std::strlen(v) != 6) {
            std::fprintf(stderr, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", o->prog, v);
            return 2;
        }
        double seconds = 0.0;
        if (!live_parse_hhmmss(v, &seconds))
            return cli_not_a(o->prog, "-T", v, "a time HHMMSS (000000 to 235959)");
    }
    if (!rec_parse_given(v, now_utc(), &o->given_utc)) {
        if (dated)
            std::fprintf(stderr, "%s: -T expects HHMMSS or YYYY-MM-DDTHH:MM:SS, got '%s'\n",
                         o->prog, v);
        else
            std::fprintf(stderr, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", o->prog, v);
        return 2;
    }
    if (dated)
        rec_hhmmss(o->given_utc, o->stamp);
    else
        std::memcpy(o->stamp, v, 7);
    o->time_given = true;
    return kGoOn;
}

// An option whose value is more than a number. kGoOn, or the exit status
// after the message (1 for a -c file that cannot be opened, else 2).
int set_checked(options* o, const char* arg, const char* v)
{
    const char* prog = o->prog;
    switch (arg[1]) {
    case 'm':
        if (parse_mode(v, &o->params.mode))
            return kGoOn;
        std::fprintf(stderr, "%s: unknown mode '%s' (05, 1, 2, 4, 8, 16, 32)\n", prog, v);
        return 2;
    case 'c': {
        const int st = load_known(prog, v, &o->params.opera.known_count);
        return st == 0 ? kGoOn : st;
    }
    case 'T': return set_given_time(o, v);
    case 'n':
        if (!live_parse_threads(v, &o->params.threads)) {
            std::fprintf(stderr,
                         "%s: -n expects a number of threads (0 = one per core), got '%s'\n", prog,
                         v);
            return 2;
        }
        o->threads_given = true;
        return kGoOn;
    case 'p': return parse_protocols(prog, v, &o->params.protocols) == 0 ? kGoOn : 2;
    case 'W': o->picture = v; return kGoOn;
    default: return unknown_option(prog, arg);
    }
}

// A whole number of -L or -S within 0 .. 1000000 into *out. kGoOn, or 2
// after the message.
int set_count(const options& o, const char* arg, const char* v, int* out)
{
    long x = 0;
    if (!cli_parse_integer(v, 0, 1000000, &x))
        return cli_not_a(o.prog, arg, v, "a whole number from 0 to 1000000");
    *out = static_cast<int>(x);
    return kGoOn;
}

// The plain numbers: where each is kept and the values it takes.
struct number_option {
    char letter;
    double lo, hi;
    const char* range;
};
constexpr number_option kNumbers[] = {
    {'f', -1e7, 1e7, "-10000000 to 10000000 Hz"},
    {'t', 0.0, 1e7, "0 to 10000000 Hz"},
    {'F', 0.0, 1e6, "0 to 1000000"},
    {'M', 0.0, 1e6, "0 to 1000000"},
    {'O', 0.0, 1e6, "0 to 1000000"},
    {'r', 0.0, 1e6, "0 to 1000000 Hz/min"},
    {'w', 0.0, 1e6, "0 to 1000000 Hz"},
    {'Z', 0.0, 1e6, "0 to 1000000"},
    {'b', 0.0, 1e7, "0 to 10000000 min"},
};

double* number_field(options* o, char letter)
{
    kv_params& p = o->params;
    switch (letter) {
    case 'f': return &p.freq;
    case 't': return &p.tol;
    case 'F': return &p.deep_fa;
    case 'M': return &p.opera.lead_min;
    case 'O': return &p.opera.off_limit;
    case 'r': return &p.drift_max;
    case 'w': return &p.spread_width;
    case 'Z': return &o->scan_sigma;
    default: return &o->window_minutes;
    }
}

// An option with its value v. kGoOn, or the exit status after the message.
int set_value(options* o, const char* arg, const char* v)
{
    const char letter = arg[1];
    kv_params& p = o->params;
    value_fault fault = value_fault::none;
    const char* range = "0 to 10000000 s";
    switch (letter) {
    case 'd': fault = parse_window(v, &p.start_min, &p.start_max); break;
    case 'e': fault = parse_window(v, &p.end_min, &p.end_max); break;
    case 'L': return set_count(*o, arg, v, &p.opera.list_depth);
    case 'S': return set_count(*o, arg, v, &o->scan_max);
    default: {
        const number_option* n = nullptr;
        for (const number_option& k : kNumbers)
            if (k.letter == letter)
                n = &k;
        if (!n)
            return set_checked(o, arg, v);
        range = n->range;
        // -b keeps its own message for a negative value.
        double x = 0.0;
        fault = number(v, letter == 'b' ? -HUGE_VAL : n->lo, n->hi, &x);
        if (fault == value_fault::none && letter == 'b' && x < 0.0) {
            std::fprintf(stderr, "%s: -b expects minutes (0 = whole file), got '%s'\n", o->prog, v);
            return 2;
        }
        if (fault == value_fault::none)
            *number_field(o, letter) = letter == 'r' ? x / 60.0 : x;  // -r: Hz/min, kept per s
        o->freq_given = o->freq_given || letter == 'f';
        o->lead_given = o->lead_given || letter == 'M';
        break;
    }
    }
    switch (fault) {
    case value_fault::none: return kGoOn;
    case value_fault::not_number: return cli_not_a(o->prog, arg, v, "a number");
    case value_fault::not_finite: break;
    case value_fault::out_of_range: return cli_out_of_range(o->prog, arg, v, range);
    }
    std::fprintf(stderr, "%s: option -%c: '%s' is not a finite number\n", o->prog, letter, v);
    return 2;
}

// The checks and defaults that depend on more than one option. kGoOn, or 2
// after the message.
int complete_options(options* o)
{
    kv_params& p = o->params;
    if (!o->path) {
        std::fprintf(stderr, "%s: missing .wav file\n\n", o->prog);
        print_usage(stderr, o->prog);
        return 2;
    }
    if (o->picture && !wf_type_fault(o->picture).empty()) {
        std::fprintf(stderr, "%s: -W: %s\n", o->prog, wf_type_fault(o->picture).c_str());
        return 2;
    }
    if (o->picture && o->paths.size() > 1) {
        std::fprintf(stderr, "%s: -W draws the waterfall of one recording; give one file\n",
                     o->prog);
        return 2;
    }
    if (p.known_only && p.opera.known_count == 0) {
        std::fprintf(stderr, "%s: -k needs a list of known callsigns (-c)\n", o->prog);
        return 2;
    }
    if (o->iq && !o->freq_given)
        p.freq = 0.0;
    if (p.opera.soft_llr && !(p.spread_width > 0.0) && !o->lead_given)
        p.opera.lead_min = kDeeperLeadMin;  // spread mode keeps energy differences
    if (p.opera.list_depth <= 0)
        p.opera.list_depth = 1;
    p.opera.known = known;
    return kGoOn;
}

// A file to decode; the first is the one the single-file stages name.
void add_file(options* o, const char* path)
{
    if (!o->path)
        o->path = path;
    o->paths.push_back(path);
}

// Stage 1: the command line into o, options applied in their order. kGoOn,
// or the status to exit with after a usage error's message (or -h, -v, -V).
int parse_options(int argc, char** argv, options* o)
{
    o->prog = argc > 0 && argv[0] ? argv[0] : "classicd";
    kv_params_default(&o->params);
    o->params.protocols = KV_PROTO_OPERA;
    o->params.combine = kCombineFrames;
    opterr = 0;
    optind = 0;  // a fresh scan (GNU)
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1)
            break;
        int st = kGoOn;
        const char arg[3] = {'-', static_cast<char>(c), '\0'};
        if (c == '?' || c == ':') {
            const cli_bad_option bad = cli_option_fault(c, argv, kLongOptions);
            if (bad.fault == cli_fault::needs_value)
                std::fprintf(stderr, "%s: option %s requires an argument\n", o->prog,
                             bad.option.c_str());
            else if (bad.fault == cli_fault::takes_no_value)
                std::fprintf(stderr, "%s: option %s takes no value\n", o->prog, bad.option.c_str());
            else
                return unknown_option(o->prog, bad.option.c_str());
            return 2;
        }
        if (c == kNoCombine) {
            o->params.combine = 0;
            continue;
        }
        if (c == kCombineCoherent) {
            o->params.combine_coherent = 1;
            continue;
        }
        if (is_station_option(c)) {
            if (!station_set(o->prog, o->station, c, optarg))
                return 2;
            continue;
        }
        const char* letter = std::strchr(kShortOptions + 1, c);
        st = letter && letter[1] == ':' ? set_value(o, arg, optarg) : set_flag(o, arg);
        if (st != kGoOn)
            return st;
    }
    for (int a = optind; a < argc; ++a)
        add_file(o, argv[a]);
    return complete_options(o);
}

// The pipeline entry a recording is decoded by.
enum class entry { audio, iq, wide, wide_threads };

// What is read and how: a long recording held open for the windowed decode,
// or the whole file in memory.
struct reading {
    entry how = entry::audio;
    bool iq = false;
    std::optional<long_recording> blocks;  // set for the windowed decode
    window_plan plan;
    wav_holder wav;  // the whole file: audio
    iq_holder cap;   // the whole file: I/Q
    int rate = 0;
    std::vector<char> input;  // "-": standard input, read whole
    int64_t replaced = 0;     // bad samples of the whole file replaced

    const double* x() const { return iq ? cap.a.i : wav.a.samples; }
    const double* q() const { return iq ? cap.a.q : nullptr; }
    int64_t count() const { return iq ? cap.a.count : wav.a.count; }
    // The recording's length, read whole or block by block.
    double seconds() const
    {
        const int64_t n = blocks ? blocks->count() : count();
        const int hz = blocks ? blocks->rate() : rate;
        return hz > 0 ? static_cast<double>(n) / hz : 0.0;
    }
};

bool is_stdin(const char* path) { return std::strcmp(path, "-") == 0; }

// The message of a file that could not be read.
void say_unreadable(const char* path, bool iq)
{
    std::fprintf(stderr,
                 iq ? "classicd: failed to read '%s' as I/Q\n" : "classicd: failed to read '%s'\n",
                 path);
}

// A long recording is decoded window by window; the probe says nothing,
// so that a file for the whole-file path is read and reported as always.
bool open_windowed(const options& o, reading* r)
{
    if (o.window_minutes == 0.0 || is_stdin(o.path))
        return false;
    std::string probe_said;
    bool opened;
    long_recording& rec = r->blocks.emplace();
    {
        const riff_capture quiet(&probe_said);
        opened = rec.open(o.path, o.iq);
    }
    if (opened &&
        plan_windows(rec.count(), rec.rate(), o.params.mode, o.window_minutes, &r->plan)) {
        riff_emit(probe_said);
        return true;
    }
    r->blocks.reset();
    return false;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A stream over standard input as read into r, from its start (an empty
// input as an empty file); null when none can be made.
file_ptr input_stream(const reading& r)
{
    if (r.input.empty())
        return file_ptr(std::fopen("/dev/null", "rb"));
    return file_ptr(fmemopen(const_cast<char*>(r.input.data()), r.input.size(), "rb"));
}

// Standard input into memory and through the WAV or I/Q reader, which name
// it "-" in their messages. kGoOn, or 1 after the message.
int read_stdin(const options& o, reading* r)
{
    char block[65536];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, stdin)) > 0)
        r->input.insert(r->input.end(), block, block + got);
    const file_ptr f = std::ferror(stdin) ? nullptr : input_stream(*r);
    if (!f || (o.iq ? iq_read_stream(f.get(), "-", &r->cap.a)
                    : wav_read_stream(f.get(), "-", &r->wav.a)) != 0) {
        say_unreadable("-", o.iq);
        return 1;
    }
    r->rate = o.iq ? r->cap.a.rate : r->wav.a.rate;
    if (o.params.diag && o.iq)
        describe_iq("-", r->cap.a);
    else if (o.params.diag)
        describe_audio("-", r->wav.a);
    return kGoOn;
}

// The whole file into memory. kGoOn, or 1 after the message.
int read_whole(const options& o, reading* r)
{
    if (is_stdin(o.path))
        return read_stdin(o, r);
    if (o.iq) {
        if (iq_read(o.path, &r->cap.a) != 0) {
            say_unreadable(o.path, true);
            return 1;
        }
        r->rate = r->cap.a.rate;
        if (o.params.diag)
            describe_iq(o.path, r->cap.a);
    } else {
        if (audio_read(o.path, &r->wav.a) != 0) {
            say_unreadable(o.path, false);
            return 1;
        }
        r->rate = r->wav.a.rate;
        if (o.params.diag)
            describe_audio(o.path, r->wav.a);
    }
    return kGoOn;
}

// Stage 2: the entry, and the file opened for the windowed decode or read
// whole. kGoOn, or 1 after the message.
int plan_reading(const options& o, reading* r)
{
    r->iq = o.iq;
    if (o.params.tol > 1000.0)
        r->how = o.threads_given ? entry::wide_threads : entry::wide;
    else
        r->how = o.iq ? entry::iq : entry::audio;
    if (!open_windowed(o, r)) {
        const int st = read_whole(o, r);
        if (st == kGoOn && r->iq)
            r->replaced = kv_clean_samples(r->cap.a.i, r->cap.a.count) +
                          kv_clean_samples(r->cap.a.q, r->cap.a.count);
        else if (st == kGoOn)
            r->replaced = kv_clean_samples(r->wav.a.samples, r->wav.a.count);
        return st;
    }
    if (o.params.diag)
        r->blocks->describe(o.path);
    return kGoOn;
}

// What the decode found: the spots, sorted by start, or why there are none.
struct decoded {
    bool processed = false;       // false: a read failed or the file could not be processed
    bool read_failed = false;     // a block of a long recording could not be read
    bool picture_failed = false;  // the waterfall of -W could not be written
    std::vector<kv_spot> spots;
};

// One recording or window through the planned entry (q is null for audio).
// The spot count, or < 0 when it cannot be processed.
int decode_block(const options& o, entry how, const double* x, const double* q, int64_t n, int rate,
                 const kv_params* p, kv_spot* spots, int max_spots)
{
    switch (how) {
    case entry::wide_threads:
        return kv_decode_wide_threads(kv_table_opera(), x, q, n, rate, p, o.scan_max, o.scan_sigma,
                                      spots, max_spots, p->threads);
    case entry::wide:
        return kv_decode_wide(kv_table_opera(), x, q, n, rate, p, o.scan_max, o.scan_sigma, spots,
                              max_spots);
    case entry::iq: return kv_decode_iq(kv_table_opera(), x, q, n, rate, p, spots, max_spots);
    case entry::audio: break;
    }
    return kv_decode_real(kv_table_opera(), x, n, rate, p, spots, max_spots);
}

// The windowed decode of a long recording, read block by block.
decoded decode_windowed(const options& o, reading& r)
{
    decoded out;
    long_recording& rec = *r.blocks;
    const block_reader read = [&](int64_t first, int64_t n, double* x, double* q) {
        out.read_failed = !rec.read(first, n, x, q);
        return !out.read_failed;
    };
    const int rate = rec.rate();
    const window_decoder decode = [&](const double* x, const double* q, int64_t n,
                                      const kv_params* p, kv_spot* spots, int max_spots) {
        return decode_block(o, r.how, x, q, n, rate, p, spots, max_spots);
    };
    progress shown("classicd", progress_wanted() && !o.params.diag);
    const window_done done = [&](int k, int total) { shown.count("window", k, total); };
    out.processed =
        decode_windows(r.plan, rec.count(), rate, r.iq, &o.params, read, decode, &out.spots, done);
    return out;
}

// What the progress line calls the whole-file search.
const char* search_name(const kv_params& p)
{
    if (p.deep_search && p.opera.known_count > 0)
        return p.opera.deep_coherent ? "deep and coherent search" : "deep search";
    return "decoding";
}

// Stage 3: the spots of the whole file or of its windows.
decoded decode(const options& o, reading& r)
{
    if (r.blocks)
        return decode_windowed(o, r);
    decoded out;
    kv_spot spots[kMaxSpots];
    progress shown("classicd", progress_wanted() && !o.params.diag);
    shown.tick(search_name(o.params));
    // A rate of 0 (or one above 2^31 Hz) in the header cannot be processed.
    const int n = r.rate > 0 ? decode_block(o, r.how, r.x(), r.q(), r.count(), r.rate, &o.params,
                                            spots, kMaxSpots)
                             : -1;
    out.processed = n >= 0;
    if (n > 0)
        out.spots.assign(spots, spots + n);
    return out;
}

// When the file's recording began: the stamp column and the UTC time of its
// start.
struct start_time {
    char stamp[7] = "";
    double utc = 0.0;
    bool known = false;  // from -T or the recording, not the run's clock
};

// The waterfall of -W with each spot's frame box, drawn from the samples in
// memory or block by block from a long recording. false after the message.
bool draw_waterfall(const options& o, reading& r, const std::vector<kv_spot>& spots,
                    const start_time& t)
{
    const kv_params& p = o.params;
    std::vector<wf_mark> marks;
    for (const kv_spot& s : spots)
        marks.push_back(
            {s.dt, s.dt + frame_seconds(s, p.mode), s.freq, s.drift, spot_label(s, p.mode)});
    const int n = static_cast<int>(marks.size());
    char band[64];
    std::snprintf(band, sizeof band, "  %.0f +/- %.0f Hz  %d spot(s)", p.freq, p.tol, n);
    const char* slash = std::strrchr(o.path, '/');
    // The dial as given, else from an SDR program's file name.
    const double dial = o.dial_hz > 0.0 ? o.dial_hz : wf_dial_of_name(o.path);
    char rf[48] = "";
    if (dial > 0.0)
        std::snprintf(rf, sizeof rf, "  %s %.3f kHz", o.iq ? "centre" : "dial", dial / 1000.0);
    const std::string title =
        std::string(slash ? slash + 1 : o.path) + "  Op" + submode_text(p.mode) + band + rf;
    wf_source src;
    if (r.blocks) {
        src = {r.blocks->count(), r.blocks->rate(), r.iq,
               [&r](int64_t first, int64_t k, double* x, double* q) {
                   return r.blocks->read(first, k, x, q);
               }};
    } else {
        src = {r.count(), r.rate, r.iq, [&r](int64_t first, int64_t k, double* x, double* q) {
                   std::copy(r.x() + first, r.x() + first + k, x);
                   if (q)
                       std::copy(r.q() + first, r.q() + first + k, q);
                   return true;
               }};
    }
    const wf_band wb{p.freq, p.tol, dial, t.known, t.utc};
    std::string error;
    if (wf_write(o.picture, src, wb, marks.data(), n, title, &error) == 0)
        return true;
    std::fprintf(stderr, "classicd: cannot write the waterfall '%s': %s\n", o.picture,
                 error.c_str());
    return false;
}

// -T, else what the file tells (rectime.h), else the time the run began, the
// stamp column's meaning before recordings told their time.
start_time start_of(const options& o, const reading& r, double run_began)
{
    start_time t;
    if (o.time_given) {
        std::memcpy(t.stamp, o.stamp, sizeof t.stamp);
        t.utc = o.given_utc;
        t.known = true;
        return t;
    }
    const bool in = is_stdin(o.path);
    const file_ptr image = in ? input_stream(r) : nullptr;
    const rec_start found = rec_start_of(o.path, image.get(), in ? STDIN_FILENO : -1, r.seconds());
    t.known = found.source != rec_source::none;
    t.utc = t.known ? found.utc : run_began;
    rec_hhmmss(t.utc, t.stamp);
    return t;
}

// A spot into the station's record, before its line is printed.
void record_spot(station::Recorder& rec, const options& o, const kv_spot& s, double t0,
                 const std::string& line)
{
    station::Spot spot;
    spot.utc = t0 + s.dt;
    spot.protocol = "OPERA";
    spot.submode = submode_text(o.params.mode);
    spot.call = s.call;
    spot.locator = s.locator;
    spot.freq_hz = s.freq;
    spot.snr = s.snr;
    spot.drift = s.drift;
    spot.deep = s.deep != 0;
    spot.source = o.path;
    spot.line = line;
    std::string err;
    if (!rec.record(spot, err))
        std::fprintf(stderr, "%s\n", err.c_str());
}

// Stage 4: the spot lines (or JSON objects) on stdout, or the message of a
// run without spots. With several files each line starts with the file's
// name and ": ". Each spot goes to the station's record (rec, when one is
// kept) before it is printed. The exit status.
int report(const options& o, const decoded& out, const start_time& t, station::Recorder* rec)
{
    const kv_params& p = o.params;
    const bool several = o.paths.size() > 1;
    const auto print_spots = [&] {
        for (const kv_spot& s : out.spots) {
            const std::string line = o.json
                                         ? spot_json(s, t.stamp, p.mode, o.path, t.utc)
                                         : (several ? std::string(o.path) + ": " : std::string()) +
                                               spot_text(s, t.stamp, p.mode, o.iq);
            if (rec)
                record_spot(*rec, o, s, t.utc, line);
            std::printf("%s\n", line.c_str());
        }
    };
    // A windowed decode that failed part way gives the spots of the windows
    // before the failure, then its message.
    if (!out.processed)
        print_spots();
    if (out.read_failed) {
        say_unreadable(o.path, o.iq);
        return finish(1);
    }
    if (!out.processed) {
        std::fprintf(stderr,
                     "classicd: '%s' could not be processed (shorter than one Op%g chip, or out of "
                     "memory)\n",
                     o.path, p.mode);
        return finish(1);
    }
    if (out.spots.empty()) {
        std::fprintf(stderr, "classicd: %s%sno OPERA spot found (Op%g, carrier %.0f +/- %.0f Hz)\n",
                     several ? o.path : "", several ? ": " : "", p.mode, p.freq, p.tol);
        return 1;
    }
    print_spots();
    return finish(out.picture_failed ? 1 : 0);
}

// A rate the decoder cannot serve is refused before the decode allocates
// for it (a header can state any rate). kGoOn, or 1 after the message.
int check_rate(const options& o, const reading& r)
{
    const bool wide = r.how == entry::wide || r.how == entry::wide_threads;
    const int rate = r.blocks ? r.blocks->rate() : r.rate;
    const int need = kv_rate_needed(kv_table_opera(), &o.params, o.iq, wide);
    if (rate <= 0 || rate >= need)
        return kGoOn;  // a rate of 0 keeps its own message
    std::fprintf(stderr,
                 "classicd: '%s': sample rate %d Hz too low for OPERA at %.0f +/- %.0f Hz (at "
                 "least %d Hz)\n",
                 o.path, rate, o.params.freq, o.params.tol, need);
    return 1;
}

// Stages 2 to 4 for the file o.path. The exit status.
int run_file(const options& o, double run_began, station::Recorder* rec)
{
    reading r;
    if (const int st = plan_reading(o, &r); st != kGoOn)
        return st;
    if (const int st = check_rate(o, r); st != kGoOn)
        return st;
    decoded out = decode(o, r);
    if (const int64_t bad = r.blocks ? r.blocks->replaced() : r.replaced; bad > 0)
        std::fprintf(stderr,
                     "classicd: %s: replaced %lld bad sample(s) (not finite, or far above the "
                     "noise) by silence\n",
                     o.path, static_cast<long long>(bad));
    const start_time t = start_of(o, r, run_began);
    if (o.picture && out.processed)
        out.picture_failed = !draw_waterfall(o, r, out.spots, t);
    return report(o, out, t, rec);
}

int run_main(int argc, char** argv)
{
    const double run_began = now_utc();
    options o;
    if (const int st = parse_options(argc, argv, &o); st != kGoOn)
        return st;
    station::Settings settings;
    if (!station_settings(o.prog, o.station, settings))
        return 2;
    // Reports to the spot network come from kavrolive; a shared station.conf
    // may ask for them.
    settings.report.reset();
    o.dial_hz = settings.dial_hz.value_or(0.0);
    station::Recorder recorder;
    const bool recording = station_wanted(settings);
    if (recording) {
        station::RecorderConfig rc;
        rc.program = "classicd";
        rc.settings = settings;
        rc.reports = false;
        rc.off_air = true;
        rc.mode = "OPERA";
        rc.software = std::string("KAVRO Console ") + cli_version();
        std::string err;
        int st = 0;
        if (!recorder.open(rc, err, st)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return st;
        }
    }
    // Each file in turn; the worst status is the run's.
    int status = 0;
    for (const char* path : o.paths) {
        o.path = path;
        status = std::max(status, run_file(o, run_began, recording ? &recorder : nullptr));
    }
    if (recording) {
        std::string err;
        if (!recorder.close(err))
            std::fprintf(stderr, "%s\n", err.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // The exception is caught here, so the stack unwinds and the destructors in run_main close the
    // files and free the samples before the status is returned.
    try {
        return run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // No memory for a -c file: status 2 without a message.
        return 2;
    }
}
