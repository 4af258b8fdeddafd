// classicd: decodes the OPERA frames of one recording (SSB audio WAV, or a
// stereo I/Q capture with -i) and prints one spot line per frame on standard
// output; messages, and diagnostics with -D, go to standard error.
//
// Exit status: 0 spots printed (or -h, -v, -V); 1 the file could not be read
// or processed, or held no spot; 2 a usage error.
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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/knownlist.h"
#include "apps/liveparse.h"
#include "apps/waterfall.h"
#include "apps/windowed.h"
#include "core/iqread.h"
#include "core/kvpipe.h"
#include "core/riff.h"
#include "core/sndread.h"
#include "core/wavread.h"
#include "opera/kvcdeep.h"
#include "proto/kvproto.h"

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kAuthor = "KAVRO Console authors";
constexpr int kMaxSpots = 64;
// Twin lead of -B, nats of the likelihood soft values. At 10 a wrong callsign
// (a twin that the noise put ahead) passed about once in 1000 frames near
// the threshold; 12 keeps most of the gain over the list alone.
constexpr double kDeeperLeadMin = 12.0;
// Option letters that take a value ("G" takes one but means nothing).
constexpr const char* kValueLetters = "mftdecFLMGOrTwZSpbWn";

// The -c list, in the order given; params.known points here.
kvc_known known[KV_KNOWN_MAX];

struct wav_holder {
    wav_audio a{};
    ~wav_holder() { wav_free(&a); }
};
struct iq_holder {
    iq_audio a{};
    ~iq_holder() { iq_free(&a); }
};

}  // namespace

// First n characters of a and b equal after lower-casing (C locale: A-Z only).
static bool ieq(const char* a, const char* b, size_t n)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t k = 0; k < n; ++k) {
        if (lower(a[k]) != lower(b[k]))
            return false;
        if (a[k] == '\0')
            return true;
    }
    return true;
}

static void print_usage(std::FILE* out, const char* prog)
{
    std::fprintf(out, "classicd %s - %s - OPERA decoder command-line tool (KAVRO Console)\n\n",
                 kVersion, kAuthor);
    std::fprintf(out, "Usage: %s [options] file.wav\n\nOptions:\n", prog);
    std::fputs(
        "  -m MODE    Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).\n"
        "             One chip lasts 0.256 x MODE s, a frame 239 chips\n"
        "             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)\n"
        "  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,\n"
        "             relative to the I/Q center, default 0)\n"
        "  -t TOL     Half-width of the frequency search, Hz (default 200)\n"
        "  -d [MIN:]MAX  Window for the frame START, s from the file start;\n"
        "             \"-d 59:\" = starting at 59 s or later\n"
        "             (default: anywhere - OPERA is not time-synchronous)\n"
        "  -e [MIN:]MAX  Window for the frame END, s from the file start:\n"
        "             \"-e 42:45\" on a 45 s block = frames that ended in the\n"
        "             last 3 s\n"
        "  -c CALLS   Known callsigns: comma-separated list, or a file (one or\n"
        "             more per line, '#' comments). Enables the deep search:\n"
        "             a matched filter for each listed callsign, a few dB more\n"
        "             sensitive than blind decoding. Such spots are marked\n"
        "             with a trailing ' *'\n"
        "  -k         Report only callsigns of the -c list\n"
        "  -N         No deep search (keep -c for -k only)\n"
        "  -F FA      Deep search: accepted false alarms per run (default 1e-4)\n"
        "  -A         Deep search scaled by the noise of the power map (matched\n"
        "             filter): about 2 dB more sensitive; a weak frame of another\n"
        "             station near its threshold can give a false spot (default:\n"
        "             scaled by the frame's own energy differences)\n"
        "  -H         Deep search also coherent, for phase-stable carriers\n"
        "             (ground wave, GPS-locked beacons): about 4 dB more\n"
        "             sensitive again, and slower\n"
        "  -L N       List-decoder depth, frames checked per candidate\n"
        "             (default 32; 1 = most conservative)\n"
        "  -M MARGIN  Minimum lead of a decoded frame over its CRC twins,\n"
        "             in noise units (default 10; with -B in nats, default 12;\n"
        "             0 disables - see README)\n"
        "  -O LIMIT   Pattern consistency: refuse a blind decode whose OFF\n"
        "             chips hold another signal (LIMIT + 5 % of the ON/OFF\n"
        "             contrast, noise units; default 0.6, 0 disables)\n"
        "  -P         Keep callsigns that fail the ITU-structure plausibility\n"
        "             check (dropped by default - see README)\n"
        "  -B         Deeper blind decoding: likelihood soft values (-M in nats)\n"
        "             and frames beyond the list of -L; default: the list alone,\n"
        "             on chip-energy differences (-M in noise units)\n"
        "  -r DRIFT   Largest frequency drift searched, Hz/min (default: about\n"
        "             +/- 1/T over a frame, e.g. 7.7 Hz/min in Op05)\n"
        "  -w WIDTH   Spread mode: chip energy summed over WIDTH Hz, for signals\n"
        "             smeared in frequency (rain/aircraft scatter at microwave\n"
        "             frequencies). Default 0 = clean carrier\n"
        "  -C         SNR = carrier power while keyed ON (default: average\n"
        "             power over the frame, 3 dB lower, as the official OPERA\n"
        "             software reports it)\n"
        "  -T HHMMSS  UTC timestamp to display (default: system time)\n"
        "  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,\n"
        "             left=I, right=Q), not SSB audio\n"
        "  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q\n"
        "             capture with -i -t 50000): pre-detection threshold, robust\n"
        "             sigmas (default 6)\n"
        "  -S N       Wideband scan: at most N frequencies decoded (default 40)\n"
        "  -b MIN     Long recordings: decode in overlapping blocks of MIN\n"
        "             minutes, read block by block (0 = the whole file at once;\n"
        "             default: windows for recordings longer than about 30 min\n"
        "             at 12 kHz)\n"
        "  -j         One JSON object per spot (source, utc, protocol, submode,\n"
        "             call, locator, deep, start, end, freq, drift, snr, contrast)\n"
        "             on stdout in place of the spot line\n"
        "  -W FILE.png  Also writes a waterfall of the searched band over the\n"
        "             recording with each spot's frame box, callsign and SNR\n"
        "  -n N       Worker threads of the searches (default 1; 0 = one per\n"
        "             core); the spots do not depend on it\n"
        "  -D         Diagnostic mode: all diagnostics on stderr\n",
        out);
    std::fprintf(out, "  -v         Prints \"classicd %s - %s\" and exits\n", kVersion, kAuthor);
    std::fputs(
        "  -V         Prints the version number and exits\n"
        "  -h         Prints this help and exits\n"
        "\n"
        "Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],\n"
        "one line per spot, sorted by DT (start of the frame, s from the start\n"
        "of the file). MODE SUB: OPERA 05 (sub-mode OpN). SNR in dB in\n"
        "2500 Hz, average power over the frame (-C: carrier-on power).\n"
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
int finish(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "classicd: write error on standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return status;
}

// The decimal number at the start of v, as the C library reads it (0 when
// there is none). false for infinities and NaN, which no field can take.
bool number(const char* v, double* out)
{
    const double x = std::strtod(v, nullptr);
    if (!std::isfinite(x))
        return false;
    *out = x;
    return true;
}

// Decimal integer at the start of v, clamped to the int range.
int integer(const char* v)
{
    const long x = std::strtol(v, nullptr, 10);
    return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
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
    const double x = std::strtod(v, nullptr);
    for (double m : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0})
        if (x == m) {
            *mode = m;
            return true;
        }
    return false;
}

// -d, -e: "[MIN:]MAX"; "MIN:" leaves MAX at -1 (no limit).
bool parse_window(const char* v, double* lo, double* hi)
{
    const char* colon = std::strchr(v, ':');
    if (!colon)
        return number(v, hi);
    double a = 0.0, b = -1.0;
    if (!number(v, &a) || (colon[1] && !number(colon + 1, &b)))
        return false;
    *lo = a;
    *hi = b;
    return true;
}

// -p: comma-separated items, each "classic", "all" or "OPERA" in any case.
// 0, or 2 after the message.
int parse_protocols(const char* prog, const char* v, int32_t* protocols)
{
    *protocols = 0;
    for (const char* p = v; *p;) {
        const char* end = std::strchr(p, ',');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0) {
            if ((n == 7 && ieq(p, "classic", 7)) || (n == 3 && ieq(p, "all", 3)) ||
                (n == 5 && ieq(p, "OPERA", 5))) {
                *protocols |= KV_PROTO_OPERA;
            } else {
                std::fprintf(stderr,
                             "%s: '%.*s': classicd decodes the OPERA frame only (KAVRO: kavrod, "
                             "PI4: quatrod)\n",
                             prog, static_cast<int>(n > INT_MAX ? INT_MAX : n), p);
                return 2;
            }
        }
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
// 0, or 2 (after a message, except when memory ran out).
int load_known(const char* prog, const char* v, int* count)
{
    std::string text;
    switch (read_known_file(v, &text)) {
    case KV_KNOWN_FILE_READ: return add_known_text(prog, text.c_str(), known, count) == 0 ? 0 : 2;
    case KV_KNOWN_FILE_NOT_FOUND: return add_known_text(prog, v, known, count) == 0 ? 0 : 2;
    case KV_KNOWN_FILE_TOO_LARGE:
        std::fprintf(stderr, "%s: known-callsign file '%s' is larger than %ld bytes\n", prog, v,
                     KV_KNOWN_FILE_MAX);
        return 2;
    case KV_KNOWN_FILE_ERROR:
        std::fprintf(stderr, "%s: cannot read known-callsign file '%s'\n", prog, v);
        return 2;
    }
    return 2;
}

// The sub-mode word: "05" for Op05, else the mode as %g.
std::string submode_text(double mode)
{
    if (mode == 0.5)
        return "05";
    char b[32];
    std::snprintf(b, sizeof b, "%g", mode);
    return b;
}

void print_spot(const kv_spot& s, const char* stamp, double mode, bool iq)
{
    const std::string sub = submode_text(mode);
    const char* word = s.protocol == KV_PROTO_OPERA ? "OPERA" : "KAVRO";
    const char* subword = s.protocol == KV_PROTO_KVS   ? "S"
                          : s.protocol == KV_PROTO_KVL ? "L"
                                                       : sub.c_str();
    const char* gap = s.locator[0] ? " " : "";
    const char* star = s.deep ? " *" : "";
    if (iq)
        std::printf("%s %3.0f %5.1f %+8.1f %s %s : %s%s%s%s\n", stamp, s.snr, s.dt, s.freq, word,
                    subword, s.call, gap, s.locator, star);
    else
        std::printf("%s %3.0f %4.1f %4.0f %s %s : %s%s%s%s\n", stamp, s.snr, s.dt, s.freq, word,
                    subword, s.call, gap, s.locator, star);
}

// The frame's length: 239 chips of 0.256 x mode s (OPERA), 239 or 321 Op05
// chips (KVS, KVL).
double frame_seconds(const kv_spot& s, double mode)
{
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
    label += s.protocol == KV_PROTO_OPERA ? " OPERA " : " KAVRO ";
    label += s.protocol == KV_PROTO_KVS   ? "S"
             : s.protocol == KV_PROTO_KVL ? "L"
                                          : submode_text(mode);
    return label + snr + (s.deep ? " *" : "");
}

// One spot as a JSON object on one line: every field of the spot, the frame's
// end and the file it came from.
void print_spot_json(const kv_spot& s, const char* stamp, double mode, const char* path)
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
    j["start"] = s.dt;
    j["end"] = s.dt + frame_seconds(s, mode);
    j["freq"] = s.freq;
    j["drift"] = s.drift;
    j["snr"] = s.snr;
    j["contrast"] = s.contrast;
    // A path that is not UTF-8 keeps its place, its bad bytes replaced.
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// A recording held open for block reads: audio (the WAV reader, then
// libsndfile) or an I/Q capture.
class long_recording {
public:
    long_recording() = default;
    long_recording(const long_recording&) = delete;
    long_recording& operator=(const long_recording&) = delete;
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
        return iq_mode_ ? iq_blocks_read(&iq_, first, n, x, q) == 0
                        : audio_blocks_read(&audio_, first, n, x) == 0;
    }
    void describe(const char* path) const
    {
        const double seconds = rate() > 0 ? static_cast<double>(count()) / rate() : 0.0;
        if (iq_mode_)
            std::fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", path,
                         iq_.rate, iq_.bits, static_cast<long>(iq_.count), seconds);
        else
            std::fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n",
                         path, audio_.rate, audio_.channels, audio_.bits,
                         static_cast<long>(audio_.count), seconds);
    }

private:
    bool iq_mode_ = false;
    audio_blocks audio_{};
    iq_blocks iq_{};
};

// The windowed decode of a long recording, with the whole-file path's
// messages, statuses and spot lines.
int decode_long(long_recording& rec, const window_plan& plan, const char* path,
                const kv_params& params, int scan_max, double scan_sigma, const char* stamp,
                bool iq, bool json, bool threads_given)
{
    if (params.diag)
        rec.describe(path);
    bool read_failed = false;
    const block_reader read = [&](int64_t first, int64_t n, double* x, double* q) {
        read_failed = !rec.read(first, n, x, q);
        return !read_failed;
    };
    const int rate = rec.rate();
    const window_decoder decode = [&](const double* x, const double* q, int64_t n,
                                      const kv_params* p, kv_spot* spots, int max_spots) {
        if (p->tol > 1000.0 && threads_given)
            return kv_decode_wide_threads(kv_table_opera(), x, q, n, rate, p, scan_max, scan_sigma,
                                          spots, max_spots, p->threads);
        if (p->tol > 1000.0)
            return kv_decode_wide(kv_table_opera(), x, q, n, rate, p, scan_max, scan_sigma, spots,
                                  max_spots);
        if (iq)
            return kv_decode_iq(kv_table_opera(), x, q, n, rate, p, spots, max_spots);
        return kv_decode_real(kv_table_opera(), x, n, rate, p, spots, max_spots);
    };
    std::vector<kv_spot> spots;
    if (!decode_windows(plan, rec.count(), rate, iq, &params, read, decode, &spots)) {
        if (read_failed)
            std::fprintf(
                stderr,
                iq ? "classicd: failed to read '%s' as I/Q\n" : "classicd: failed to read '%s'\n",
                path);
        else
            std::fprintf(stderr,
                         "classicd: '%s' could not be processed (shorter than one Op%g chip, or "
                         "out of memory)\n",
                         path, params.mode);
        return 1;
    }
    if (spots.empty()) {
        std::fprintf(stderr, "classicd: no OPERA spot found (Op%g, carrier %.0f +/- %.0f Hz)\n",
                     params.mode, params.freq, params.tol);
        return 1;
    }
    for (const kv_spot& s : spots) {
        if (json)
            print_spot_json(s, stamp, params.mode, path);
        else
            print_spot(s, stamp, params.mode, iq);
    }
    return finish(0);
}

int run_main(int argc, char** argv)
{
    const char* prog = argc > 0 && argv[0] ? argv[0] : "classicd";
    kv_params params;
    kv_params_default(&params);
    params.protocols = KV_PROTO_OPERA;
    bool iq = false, freq_given = false, stamp_given = false, json = false;
    bool lead_given = false;
    bool threads_given = false;
    int scan_max = 40;
    double scan_sigma = 6.0;
    double window_minutes = -1.0;  // -b: < 0 chosen from the length, 0 whole file
    char stamp[7] = "";
    int known_count = 0;
    const char* path = nullptr;
    const char* picture = nullptr;

    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (path) {
                std::fprintf(stderr, "%s: unexpected extra argument '%s'\n\n", prog, arg);
                print_usage(stderr, prog);
                return 2;
            }
            path = arg;
            continue;
        }
        const char letter = arg[1];
        const char* v = nullptr;
        if (std::strchr(kValueLetters, letter)) {
            if (arg[2])
                v = arg + 2;
            else if (a + 1 < argc)
                v = argv[++a];
            else {
                std::fprintf(stderr, "%s: option -%c requires an argument\n", prog, letter);
                return 2;
            }
        }
        bool finite = true;
        switch (letter) {
        case 'm':
            if (!parse_mode(v, &params.mode)) {
                std::fprintf(stderr, "%s: unknown mode '%s' (05, 1, 2, 4, 8, 16, 32)\n", prog, v);
                return 2;
            }
            break;
        case 'f':
            finite = number(v, &params.freq);
            freq_given = true;
            break;
        case 't': finite = number(v, &params.tol); break;
        case 'd': finite = parse_window(v, &params.start_min, &params.start_max); break;
        case 'e': finite = parse_window(v, &params.end_min, &params.end_max); break;
        case 'c':
            if (int st = load_known(prog, v, &known_count))
                return st;
            break;
        case 'k': params.known_only = 1; break;
        case 'N': params.deep_search = 0; break;
        case 'F': finite = number(v, &params.deep_fa); break;
        case 'A': params.deep_form = 1; break;
        case 'H': params.deep_coherent = 1; break;
        case 'L': params.list_depth = integer(v); break;
        case 'M':
            finite = number(v, &params.lead_min);
            lead_given = true;
            break;
        case 'O': finite = number(v, &params.off_limit); break;
        case 'P': params.plausible_only = 0; break;
        case 'B':
            params.blind_osd = 3;
            params.soft_llr = 1;
            break;
        case 'r': {
            double per_minute = 0.0;
            finite = number(v, &per_minute);
            params.drift_max = per_minute / 60.0;
            break;
        }
        case 'w': finite = number(v, &params.spread_width); break;
        case 'C': params.snr_average = 0; break;
        case 'T':
            if (std::strlen(v) != 6) {
                std::fprintf(stderr, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", prog, v);
                return 2;
            }
            std::memcpy(stamp, v, 7);
            stamp_given = true;
            break;
        case 'i': iq = true; break;
        case 'Z': finite = number(v, &scan_sigma); break;
        case 'S': scan_max = integer(v); break;
        case 'b':
            finite = number(v, &window_minutes);
            if (finite && window_minutes < 0.0) {
                std::fprintf(stderr, "%s: -b expects minutes (0 = whole file), got '%s'\n", prog,
                             v);
                return 2;
            }
            break;
        case 'n':
            if (!live_parse_threads(v, &params.threads)) {
                std::fprintf(stderr,
                             "%s: -n expects a number of threads (0 = one per core), got '%s'\n",
                             prog, v);
                return 2;
            }
            threads_given = true;
            break;
        case 'p':
            if (int st = parse_protocols(prog, v, &params.protocols))
                return st;
            break;
        case 'j': json = true; break;
        case 'W': picture = v; break;
        case 'D': params.diag = 1; break;
        case 'v': std::printf("classicd %s - %s\n", kVersion, kAuthor); return finish(0);
        case 'V': std::printf("classicd %s\n", kVersion); return finish(0);
        case 'h': print_usage(stdout, prog); return finish(0);
        default:
            std::fprintf(stderr, "%s: unknown option '%s'\n\n", prog, arg);
            print_usage(stderr, prog);
            return 2;
        }
        if (!finite) {
            std::fprintf(stderr, "%s: option -%c: '%s' is not a finite number\n", prog, letter, v);
            return 2;
        }
    }

    if (!path) {
        std::fprintf(stderr, "%s: missing .wav file\n\n", prog);
        print_usage(stderr, prog);
        return 2;
    }
    if (params.known_only && known_count == 0) {
        std::fprintf(stderr, "%s: -k needs a list of known callsigns (-c)\n", prog);
        return 2;
    }
    if (iq && !freq_given)
        params.freq = 0.0;
    if (params.soft_llr && !(params.spread_width > 0.0) && !lead_given)
        params.lead_min = kDeeperLeadMin;  // spread mode keeps energy differences
    if (params.list_depth <= 0)
        params.list_depth = 1;
    params.known = known;
    params.known_count = known_count;
    if (!stamp_given) {
        timespec now{};
        std::tm t{};
        clock_gettime(CLOCK_REALTIME, &now);
        gmtime_r(&now.tv_sec, &t);
        // Fields are 0..60; the modulo only tells the compiler they take two digits.
        std::snprintf(stamp, sizeof stamp, "%02u%02u%02u", static_cast<unsigned>(t.tm_hour) % 100u,
                      static_cast<unsigned>(t.tm_min) % 100u,
                      static_cast<unsigned>(t.tm_sec) % 100u);
    }

    // A long recording is decoded window by window; the probe says nothing,
    // so that a file for the whole-file path is read and reported as always.
    // The waterfall is drawn from the whole recording, so -W takes that path.
    if (window_minutes != 0.0 && !picture) {
        std::string probe_said;
        long_recording rec;
        bool opened;
        {
            const riff_capture quiet(&probe_said);
            opened = rec.open(path, iq);
        }
        window_plan plan;
        if (opened && plan_windows(rec.count(), rec.rate(), params.mode, window_minutes, &plan)) {
            riff_emit(probe_said);
            return decode_long(rec, plan, path, params, scan_max, scan_sigma, stamp, iq, json,
                               threads_given);
        }
    }

    wav_holder wav;
    iq_holder cap;
    int rate = 0;
    if (iq) {
        if (iq_read(path, &cap.a) != 0) {
            std::fprintf(stderr, "classicd: failed to read '%s' as I/Q\n", path);
            return 1;
        }
        rate = cap.a.rate;
        if (params.diag)
            std::fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", path,
                         cap.a.rate, cap.a.bits, static_cast<long>(cap.a.count),
                         rate > 0 ? static_cast<double>(cap.a.count) / rate : 0.0);
    } else {
        if (audio_read(path, &wav.a) != 0) {
            std::fprintf(stderr, "classicd: failed to read '%s'\n", path);
            return 1;
        }
        rate = wav.a.rate;
        if (params.diag)
            std::fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n",
                         path, wav.a.rate, wav.a.channels, wav.a.bits,
                         static_cast<long>(wav.a.count),
                         rate > 0 ? static_cast<double>(wav.a.count) / rate : 0.0);
    }

    kv_spot spots[kMaxSpots];
    int n = -1;
    // A rate of 0 (or one above 2^31 Hz) in the header cannot be processed.
    if (rate > 0) {
        const double* x = iq ? cap.a.i : wav.a.samples;
        const int64_t count = iq ? cap.a.count : wav.a.count;
        if (params.tol > 1000.0 && threads_given)
            n = kv_decode_wide_threads(kv_table_opera(), x, iq ? cap.a.q : nullptr, count, rate,
                                       &params, scan_max, scan_sigma, spots, kMaxSpots,
                                       params.threads);
        else if (params.tol > 1000.0)
            n = kv_decode_wide(kv_table_opera(), x, iq ? cap.a.q : nullptr, count, rate, &params,
                               scan_max, scan_sigma, spots, kMaxSpots);
        else if (iq)
            n = kv_decode_iq(kv_table_opera(), cap.a.i, cap.a.q, count, rate, &params, spots,
                             kMaxSpots);
        else
            n = kv_decode_real(kv_table_opera(), x, count, rate, &params, spots, kMaxSpots);
    }
    // The waterfall, drawn from the samples before they are freed.
    bool picture_failed = false;
    if (picture && n >= 0) {
        std::vector<wf_mark> marks;
        for (int k = 0; k < n; ++k) {
            const kv_spot& s = spots[k];
            marks.push_back({s.dt, s.dt + frame_seconds(s, params.mode), s.freq, s.drift,
                             spot_label(s, params.mode)});
        }
        char band[64];
        std::snprintf(band, sizeof band, "  %.0f +/- %.0f Hz  %d spot(s)", params.freq, params.tol,
                      n);
        const std::string title = std::string(path) + "  Op" + submode_text(params.mode) + band;
        std::string error;
        if (wf_write(picture, iq ? cap.a.i : wav.a.samples, iq ? cap.a.q : nullptr,
                     iq ? cap.a.count : wav.a.count, rate, params.freq, params.tol, marks.data(), n,
                     title, &error) != 0) {
            std::fprintf(stderr, "classicd: cannot write the waterfall '%s': %s\n", picture,
                         error.c_str());
            picture_failed = true;
        }
    }
    wav_free(&wav.a);
    iq_free(&cap.a);

    if (n < 0) {
        std::fprintf(stderr,
                     "classicd: '%s' could not be processed (shorter than one Op%g chip, or out of "
                     "memory)\n",
                     path, params.mode);
        return 1;
    }
    if (n == 0) {
        std::fprintf(stderr, "classicd: no OPERA spot found (Op%g, carrier %.0f +/- %.0f Hz)\n",
                     params.mode, params.freq, params.tol);
        return 1;
    }
    for (int k = 0; k < n; ++k) {
        if (json)
            print_spot_json(spots[k], stamp, params.mode, path);
        else
            print_spot(spots[k], stamp, params.mode, iq);
    }
    return finish(picture_failed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // No memory for a -c file: status 2 without a message.
        return 2;
    }
}
