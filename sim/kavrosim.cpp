// kavrosim: writes test recordings of simulated beacon frames at a known SNR.
//
// Each --call or --message adds one frame. Signal options given before the first signal are
// the defaults of all signals; given after one, they apply to that signal.
// Exit status: 0 written, 1 the file could not be written, 2 usage errors.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/cliparse.h"
#include "sim/sim.h"

namespace {

// Turns a command line into one simulated recording and a one-line report of it. parse fills an
// Options, in which each --call or --message opens a new SigOpts and options before the first go
// to the shared defaults; resolve then merges the two with built-in values and encodes each frame.
// main expands the repeats, settles the file length, has the signals checked and rendered, and
// prints what describe builds. The order matters: the encoders must run before a default period is
// known, and the frames must be placed before a default length is. Option errors leave through
// usage_error with status 2, before rendering starts.
const char* const kUsage =
    "usage: kavrosim -o FILE.wav [options] --call CALL [signal options] [--call CALL ...]\n"
    "       kavrosim -o FILE.wav [options] --message MSG [signal options] ...\n"
    "       kavrosim -o FILE.wav [options] --noise-only\n"
    "Writes a test recording: beacon frames rendered through the transmitter (real\n"
    "ramps), shifted to their carrier with drift, faded or spread if asked, plus\n"
    "white Gaussian noise from a seeded generator (the same seed, the same file).\n"
    "\n"
    "SNR is 10 log10(P / (N0 x 2500 Hz)): P the signal power averaged over the whole\n"
    "frame (carrier power x ON chips / all chips: OPERA and KVS 120/239, KVL\n"
    "161/321; PI4 the carrier power), N0 the noise power density; with\n"
    "--carrier-snr, P is the carrier power while keyed. These are the SNRs the\n"
    "decoders report (with and without their -C option). Fading and spread keep\n"
    "the mean power, so the SNR is that of the unfaded signal.\n"
    "\n"
    "File options:\n"
    "  -o, --output FILE   the WAV file to write (required)\n"
    "  -r, --rate HZ       sample rate, 8000-384000 (default 12000)\n"
    "  -t, --seconds S     length of the file, 0-86400 (default: the end of the\n"
    "                      last frame plus 1 s, rounded up; 60 with --noise-only)\n"
    "      --iq            stereo I/Q capture (left I, right Q): the frequencies are\n"
    "                      offsets from the centre, -rate/2 to rate/2\n"
    "      --float         I/Q as 32-bit float samples (default 16-bit PCM)\n"
    "      --rf64          I/Q in an RF64 container with a ds64 chunk (large files)\n"
    "      --bext DATE     a broadcast-WAV bext chunk whose origination date and\n"
    "                      time are DATE, YYYY-MM-DDTHH:MM:SS (the recording's start)\n"
    "      --seed N        seed of the noise, carrier phases and fading (default 1;\n"
    "                      decimal, or hexadecimal after 0x)\n"
    "      --noise-rms X   noise RMS in full-scale units, 0-1 (default 0.05; I/Q: per\n"
    "                      rail); the signal levels follow from it and the SNR\n"
    "      --no-noise      leave the noise out (signal levels as if it were there)\n"
    "      --noise-only    no signals, noise only\n"
    "      --carrier-snr   SNR of the carrier while keyed instead of the frame average\n"
    "      --crashes N     static crashes: N bursts of noise per second at random\n"
    "                      times, 0-100 (default 0), each starting --crash-db above\n"
    "                      the noise and decaying with the time constant --crash-ms\n"
    "      --crash-db DB   mean starting power of a crash over the noise, -20-80 dB\n"
    "                      (default 30; each crash an exponential factor of it)\n"
    "      --crash-ms MS   decay time constant of a crash, 0.1-1000 ms (default 10)\n"
    "  -v, --verbose       one more line per signal: amplitude, samples, phase\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "\n"
    "Signal options (before the first signal: defaults for all signals; after a\n"
    "--call or --message: for that signal only):\n"
    "  -c, --call CALL     add a frame carrying the callsign CALL (PI4: the message)\n"
    "      --message MSG   add a PI4 frame of MSG: 1-8 characters of A-Z 0-9 space /\n"
    "  -p, --proto P       protocol: opera (default), kvs, kvl (KAVRO short and long\n"
    "                      frames, Op05 chips) or pi4 (146 symbols of 1/6 s)\n"
    "  -l, --locator LOC   Maidenhead locator of a KVL frame (4 or 6 characters);\n"
    "                      without -p it makes the frame KVL\n"
    "  -m, --mode M        OPERA sub-mode: 05 (default), 1, 2, 4, 8, 16 or 32; also\n"
    "                      written Op05 ... Op32 or 0.5\n"
    "  -s, --snr DB        SNR in dB referred to 2500 Hz (default -15)\n"
    "  -f, --freq HZ       carrier frequency (default 1500; with --iq 0); PI4: the\n"
    "                      nominal frequency, tones at -117.1875 + k x 234.375 Hz\n"
    "      --start S       frame start in the file; it may be negative or run past\n"
    "                      the end (default 1)\n"
    "      --drift HZS     linear drift in Hz/s from the frame start (default 0)\n"
    "      --fading HZ     slow Rayleigh fading of this bandwidth, 0-1000 (default 0:\n"
    "                      none): a complex gain with a Gaussian Doppler spectrum,\n"
    "                      2 sigma = HZ\n"
    "      --spread HZ     frequency spread (rain scatter): the carrier smeared over\n"
    "                      this width, 0-1000, the same Gaussian model (default 0)\n"
    "      --repeat N      send the frame N times, 1-1000 (default 1), each with its\n"
    "                      own random carrier phase; the drift runs on across them\n"
    "      --period S      seconds from one repeat's start to the next (default: the\n"
    "                      frame's length, back to back)\n"
    "      --skip LIST     repeats left silent, numbered from 1, separated by commas\n"
    "                      (\"--skip 2,4\": the beacon was not heard in those periods)\n"
    "      --coherent      one phase-stable carrier across the repeats\n"
    "Values may follow as the next argument or after '=' (--snr=-20).\n"
    "\n"
    "The first line on standard error states what was written. Exit status: 0\n"
    "written, 1 the file could not be written, 2 a wrong option or value.\n"
    "\n"
    "Example: a 45 s Op05 recording of one callsign at -20 dB drifting 0.02 Hz/s:\n"
    "  kavrosim -o q6abc.wav -t 45 --call Q6ABC --snr -20 --drift 0.02\n"
    "Eight frames a minute apart, the third and fifth periods silent:\n"
    "  kavrosim -o rep.wav --call Q6ABC --snr -27 --repeat 8 --period 60 --skip 3,5\n";

// An empty optional means the option was not given, which a plain built-in value could not
// express. resolve relies on this to fall back from a signal's own value to the defaults and then
// to the built-in one.
struct SigOpts {
    std::string call;  // callsign, or the PI4 message
    std::optional<std::string> proto, locator;
    std::optional<double> mode, snr, freq, start, drift, fading, spread;
    std::optional<int> repeat;
    std::optional<double> period;  // default: the frame's length (back to back)
    // Counted from 1, like the numbers on the command line. A signal's own list replaces the
    // default list as a whole; the two are not joined.
    std::optional<std::vector<int>> skip;
    std::optional<bool> coherent;
};

struct Options {
    std::string output;
    int rate = 12000;
    // Empty until -t is given; main then works out the length from the frames, or takes 60 s when
    // there are none.
    std::optional<double> seconds;
    bool iq = false, float32 = false, rf64 = false;
    std::string bext;  // origination "YYYY-MM-DDTHH:MM:SS", empty: no bext chunk
    uint64_t seed = 1;
    double noise_rms = 0.05;
    bool no_noise = false, noise_only = false, carrier_snr = false, verbose = false;
    double crash_rate = 0.0, crash_db = 30.0, crash_ms = 10.0;
    // Filled only while signals is empty. It is not copied into a new signal; resolve looks it up
    // for each one later.
    SigOpts defaults;
    std::vector<SigOpts> signals;
};

// Being noreturn, it lets a caller such as opera_mode end on this call without a return value, and
// lets the checks in parse and resolve go on as if the bad case cannot arise.
[[noreturn]] void usage_error(const std::string& text)
{
    std::fprintf(stderr, "kavrosim: %s\n", text.c_str());
    std::exit(2);
}

double number(const std::string& opt, const std::string& v)
{
    double d = 0.0;
    if (cli_parse_number(v.c_str(), &d) != CLI_NUMBER_OK)
        usage_error(opt + ": '" + v + "' is not a number");
    return d;
}

// Both bounds are inclusive, so a caller that must exclude zero tests for it again. The range text
// serves only the message and has to be kept in step with lo and hi by hand.
double number_in(const std::string& opt, const std::string& v, double lo, double hi,
                 const char* range)
{
    const double d = number(opt, v);
    if (d < lo || d > hi)
        usage_error(opt + ": '" + v + "' out of range (" + range + ")");
    return d;
}

// The range is tested before wholeness, so a caller may cast the result to int as long as lo and
// hi fit one.
double whole_in(const std::string& opt, const std::string& v, double lo, double hi,
                const char* range)
{
    const double d = number_in(opt, v, lo, hi, range);
    if (d != std::floor(d))
        usage_error(opt + ": '" + v + "' is not a whole number");
    return d;
}

// --skip: repeat numbers from 1, separated by commas.
std::vector<int> repeat_list(const std::string& opt, const std::string& v)
{
    std::vector<int> out;
    size_t at = 0;
    // The test is <= so that an empty last piece is still handed to whole_in instead of being
    // dropped: for "2," the second turn starts at 2, equal to the size. For "2,4" the pieces start
    // at 0 and 2, and the next start, 4, is past the size of 3 and ends the loop.
    while (at <= v.size()) {
        // find gives npos when no comma is left; min turns that into the end of the text, so the
        // last number is cut out like the others and at + 1 cannot wrap round.
        const size_t comma = std::min(v.find(',', at), v.size());
        out.push_back((int)whole_in(opt, v.substr(at, comma - at), 1, 1000, "1-1000"));
        at = comma + 1;
    }
    return out;
}

// OPERA sub-mode: 05, 0.5, 1 .. 32, optionally prefixed "Op".
double opera_mode(const std::string& opt, const std::string& v)
{
    // Works on a copy without the "Op" prefix, so that v stays as typed for the message. The
    // prefix is taken off only when something follows it: "Op05" becomes "05", while a bare "Op"
    // stays and fails as a number.
    std::string s = v;
    if (s.size() > 2 && (s[0] == 'O' || s[0] == 'o') && (s[1] == 'P' || s[1] == 'p'))
        s = s.substr(2);
    char* end = nullptr;
    // strtod reads "05" as 5, so that spelling is put right by comparing the text; a plain "5"
    // stays 5 and is refused below. Text left over after the number, as in "4x", gives -1, which
    // matches no mode.
    double m = std::strtod(s.c_str(), &end);
    if (s == "05")
        m = 0.5;
    else if (s.empty() || *end != '\0')
        m = -1;
    // Comparing doubles with == is sound here because these values, 0.5 included, are exact in
    // binary. Callers may therefore compare the returned mode the same way, as mode_name does with
    // 0.5.
    for (double ok : {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0})
        if (m == ok)
            return m;
    usage_error(opt + ": '" + v + "' is not an OPERA sub-mode (05 1 2 4 8 16 32)");
}

// --bext: "YYYY-MM-DDTHH:MM:SS", digits where the pattern has them.
std::string origination(const std::string& opt, const std::string& v)
{
    const char* pattern = "dddd-dd-ddTdd:dd:dd";
    // The length is compared first, so the loop below cannot index past the pattern. In the
    // pattern a 'd' stands for any digit, and the other characters must match themselves, the
    // capital T included.
    bool ok = v.size() == std::strlen(pattern);
    for (size_t k = 0; ok && k < v.size(); ++k)
        ok = pattern[k] == 'd' ? v[k] >= '0' && v[k] <= '9' : v[k] == pattern[k];
    if (!ok)
        usage_error(opt + ": '" + v + "' is not a date and time (YYYY-MM-DDTHH:MM:SS)");
    return v;
}

std::string mode_name(double mode)
{
    if (mode == 0.5)
        return "Op05";
    // The cast loses nothing: of the modes opera_mode lets through, only 0.5 is not whole, and it
    // has been handled. 4.0 gives "Op4", where to_string of the double would give "Op4.000000".
    return "Op" + std::to_string((int)mode);
}

// Short letters of the options that have one ('+': the scan stops at the first
// argument that is not an option; ':' after a letter: it takes a value).
constexpr const char* kShortOptions = "+:o:r:t:vhVc:p:l:m:s:f:";
// Options with a short letter return that letter; the others return numbers from 256 up, which no
// character can equal. The numbers need only be distinct, since parse tells the options apart by
// name. The row of nulls ends the table for getopt_long and must stay last.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"rate", required_argument, nullptr, 'r'},
    {"seconds", required_argument, nullptr, 't'},
    {"iq", no_argument, nullptr, 256},
    {"float", no_argument, nullptr, 257},
    {"rf64", no_argument, nullptr, 258},
    {"bext", required_argument, nullptr, 272},
    {"seed", required_argument, nullptr, 259},
    {"noise-rms", required_argument, nullptr, 260},
    {"no-noise", no_argument, nullptr, 261},
    {"noise-only", no_argument, nullptr, 262},
    {"crashes", required_argument, nullptr, 263},
    {"crash-db", required_argument, nullptr, 264},
    {"crash-ms", required_argument, nullptr, 265},
    {"carrier-snr", no_argument, nullptr, 266},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"call", required_argument, nullptr, 'c'},
    {"message", required_argument, nullptr, 267},
    {"proto", required_argument, nullptr, 'p'},
    {"locator", required_argument, nullptr, 'l'},
    {"mode", required_argument, nullptr, 'm'},
    {"snr", required_argument, nullptr, 's'},
    {"freq", required_argument, nullptr, 'f'},
    {"start", required_argument, nullptr, 268},
    {"drift", required_argument, nullptr, 269},
    {"fading", required_argument, nullptr, 270},
    {"spread", required_argument, nullptr, 271},
    {"repeat", required_argument, nullptr, 273},
    {"period", required_argument, nullptr, 274},
    {"skip", required_argument, nullptr, 275},
    {"coherent", no_argument, nullptr, 276},
    {nullptr, 0, nullptr, 0},
};

Options parse(int argc, char** argv)
{
    Options o;
    // Silences getopt's own messages, so that a wrong option is reported once, in the form
    // usage_error gives it.
    opterr = 0;
    optind = 0;  // a fresh scan (GNU)
    for (;;) {
        // getopt_long sets index only for a long option, so -1 afterwards means a short one was
        // read. It has to be reset on each turn, or a short option would take the name of the long
        // one before it.
        int index = -1;
        const int opt = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
        if (opt == -1)
            break;
        // The ':' after the '+' in kShortOptions makes getopt return ':' for a missing value
        // instead of '?'; cli_option_fault gets the code along with argv to sort the cases out.
        if (opt == '?' || opt == ':') {
            const cli_bad_option bad = cli_option_fault(opt, argv, kLongOptions);
            if (bad.fault == cli_fault::needs_value)
                usage_error(bad.option + " needs a value");
            if (bad.fault == cli_fault::takes_no_value)
                usage_error(bad.option + " takes no value");
            usage_error("unknown option '" + bad.option + "' (see --help)");
        }
        // The option as written, for the messages: "-r" or "--rate".
        const std::string a = index >= 0 ? std::string("--") + kLongOptions[index].name
                                         : std::string("-") + static_cast<char>(opt);
        // Compares with the full name from the table, so a long option shortened to a unique
        // beginning, which getopt_long accepts, still finds its branch: "--sec" arrives here as
        // "--seconds". s is null for options without a short letter.
        auto is = [&](const char* s, const char* l) { return (s && a == s) || a == l; };
        // Call this only in the branch of an option declared required_argument: optarg is null for
        // the others, and a std::string must not be built from a null pointer.
        auto value = [&]() -> std::string { return optarg; };
        auto flag = [&](bool& f) { f = true; };
        // Signal options write through this reference, to the defaults until the first signal
        // exists and to the latest signal from then on. It is bound anew on each turn because
        // push_back may move the elements; the branches that add a signal do not use it
        // afterwards.
        SigOpts& sig = o.signals.empty() ? o.defaults : o.signals.back();
        // Help and version leave in the middle of the scan, so they need neither -o nor a signal.
        // A wrong option earlier on the line is still reported first.
        if (is("-h", "--help")) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (is("-V", "--version")) {
            std::printf("kavrosim %s\n", cli_version());
            std::exit(0);
        } else if (is("-o", "--output")) {
            o.output = value();
            if (o.output.empty())
                usage_error(a + ": empty file name");
        } else if (is("-r", "--rate")) {
            const std::string v = value();
            const double r = number_in(a, v, 8000, 384000, "8000-384000");
            if (r != std::floor(r))
                usage_error(a + ": '" + v + "' is not a whole number of Hz");
            o.rate = (int)r;
        } else if (is("-t", "--seconds")) {
            const std::string v = value();
            o.seconds = number_in(a, v, 0, 86400, "0-86400");
            // number_in accepts its lower bound, so a length of zero has to be refused separately.
            if (*o.seconds <= 0)
                usage_error(a + ": '" + v + "' out of range (0-86400)");
        } else if (is(nullptr, "--iq")) {
            flag(o.iq);
        } else if (is(nullptr, "--float")) {
            flag(o.float32);
        } else if (is(nullptr, "--rf64")) {
            flag(o.rf64);
        } else if (is(nullptr, "--bext")) {
            o.bext = origination(a, value());
        } else if (is(nullptr, "--seed")) {
            const std::string v = value();
            // Decimal, or hexadecimal after 0x: a leading zero is not octal
            // ("010" is ten, "08" eight). strtoull would wrap a sign, even
            // after blanks, so no '-' is taken.
            const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would look like ERANGE. 2^64 itself, 18446744073709551616, is
            // refused through this test.
            errno = 0;
            o.seed = std::strtoull(v.c_str(), &end, hex ? 16 : 10);
            if (v.empty() || v.find('-') != std::string::npos || *end != '\0' || errno == ERANGE)
                usage_error(a + ": '" + v + "' is not a seed (0 to 2^64-1)");
        } else if (is(nullptr, "--noise-rms")) {
            const std::string v = value();
            o.noise_rms = number_in(a, v, 0, 1, "0-1");
            // Zero passes the inclusive range above but cannot be used: the signal levels are
            // derived from the noise level, even with --no-noise.
            if (o.noise_rms <= 0)
                usage_error(a + ": '" + v + "' out of range (0-1)");
        } else if (is(nullptr, "--no-noise")) {
            flag(o.no_noise);
        } else if (is(nullptr, "--noise-only")) {
            flag(o.noise_only);
        } else if (is(nullptr, "--crashes")) {
            o.crash_rate = number_in(a, value(), 0, 100, "0-100 per s");
        } else if (is(nullptr, "--crash-db")) {
            o.crash_db = number_in(a, value(), -20, 80, "-20-80 dB");
        } else if (is(nullptr, "--crash-ms")) {
            o.crash_ms = number_in(a, value(), 0.1, 1000, "0.1-1000 ms");
        } else if (is(nullptr, "--carrier-snr")) {
            flag(o.carrier_snr);
        } else if (is("-v", "--verbose")) {
            flag(o.verbose);
        } else if (is("-c", "--call")) {
            // The new signal starts with everything but its callsign unset. Pushing it also
            // redirects sig, so the signal options that follow belong to it.
            SigOpts s;
            s.call = value();
            if (s.call.empty())
                usage_error(a + ": empty callsign");
            o.signals.push_back(s);
        } else if (is(nullptr, "--message")) {
            SigOpts s;
            s.call = value();
            // Set as the signal's own protocol, so it wins over a -p given among the defaults; a
            // -p after this --message still replaces it.
            s.proto = "pi4";
            o.signals.push_back(s);
        } else if (is("-p", "--proto")) {
            const std::string v = value();
            if (v != "opera" && v != "kvs" && v != "kvl" && v != "pi4")
                usage_error(a + ": '" + v + "' is not a protocol (opera kvs kvl pi4)");
            sig.proto = v;
        } else if (is("-l", "--locator")) {
            sig.locator = value();
        } else if (is("-m", "--mode")) {
            sig.mode = opera_mode(a, value());
        } else if (is("-s", "--snr")) {
            sig.snr = number_in(a, value(), -100, 100, "-100-100 dB");
        } else if (is("-f", "--freq")) {
            // The usable band depends on --rate and --iq, which may come later on the line, so
            // only the number itself is checked here.
            sig.freq = number(a, value());
        } else if (is(nullptr, "--start")) {
            sig.start = number_in(a, value(), -86400, 86400, "-86400-86400 s");
        } else if (is(nullptr, "--drift")) {
            sig.drift = number_in(a, value(), -1000, 1000, "-1000-1000 Hz/s");
        } else if (is(nullptr, "--fading")) {
            sig.fading = number_in(a, value(), 0, 1000, "0-1000 Hz");
        } else if (is(nullptr, "--spread")) {
            sig.spread = number_in(a, value(), 0, 1000, "0-1000 Hz");
        } else if (is(nullptr, "--repeat")) {
            sig.repeat = (int)whole_in(a, value(), 1, 1000, "1-1000");
        } else if (is(nullptr, "--period")) {
            // The lower bound keeps the period above zero, so repeats cannot all start at the same
            // moment.
            sig.period = number_in(a, value(), 0.001, 86400, "0.001-86400 s");
        } else if (is(nullptr, "--skip")) {
            sig.skip = repeat_list(a, value());
        } else if (is(nullptr, "--coherent")) {
            sig.coherent = true;
        }
    }
    // Because the scan stops at the first word that is not an option, anything after it is unread.
    // Hence the stray word is reported before the checks below, which would otherwise complain
    // about options that were in fact given.
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] +
                    "' (a callsign goes after --call)");
    if (o.output.empty())
        usage_error("no output file (-o FILE.wav)");
    // The checks on combinations wait until the scan is over, since the options may come in any
    // order.
    if (o.noise_only && !o.signals.empty())
        usage_error("--noise-only with a signal");
    if (!o.noise_only && o.signals.empty())
        usage_error("no signal (give --call CALL or --message MSG, or --noise-only)");
    if (o.noise_only && o.no_noise)
        usage_error("--noise-only with --no-noise leaves nothing to write");
    if ((o.float32 || o.rf64) && !o.iq)
        usage_error(std::string(o.float32 ? "--float" : "--rf64") +
                    " is for I/Q recordings (add --iq)");
    return o;
}

// Own value first, then the default, then the built-in one: with "-s -20 --call A --call B -s
// -10", A gets -20 and B gets -10. T is deduced from all three arguments, so the built-in value
// must have the exact type: -15.0 for a double, as -15 would not compile.
template <typename T>
T pick(const std::optional<T>& own, const std::optional<T>& dflt, T builtin)
{
    return own ? *own : dflt ? *dflt : builtin;
}

// One signal with no option left open. The repeat settings stay outside sig because sig describes
// a single frame, which main passes with them to repeat_signal to get the list of frames.
struct Resolved {
    kvsim::Signal sig;
    std::string label;  // "OPERA Op05 Q6ABC"
    int repeat = 1;
    double period = 0.0;
    std::vector<int> skip;
    bool coherent = false;
};

std::vector<Resolved> resolve(const Options& o)
{
    std::vector<Resolved> out;
    const SigOpts& d = o.defaults;
    for (const SigOpts& s : o.signals) {
        Resolved r;
        // Settled before the protocol, because a locator without any -p makes the frame KVL.
        const std::string locator = pick(s.locator, d.locator, std::string());
        const std::string proto =
            pick(s.proto, d.proto, std::string(locator.empty() ? "opera" : "kvl"));
        // Tests only the signal's own mode. A mode among the defaults is ignored by other
        // protocols, so "-m 2 --call A --call B -p kvs" is accepted and applies the mode to A
        // alone.
        if (proto != "opera" && s.mode)
            usage_error("--mode is for OPERA frames (" + proto + " " + s.call + ")");
        if (proto == "kvl" && locator.empty())
            usage_error("a KVL frame needs --locator (" + s.call + ")");
        // Unlike the mode, the locator is tested after merging, so a default locator is refused
        // for a signal whose protocol is not KVL.
        if (proto != "kvl" && !locator.empty())
            usage_error("--locator is for KVL frames (" + proto + " " + s.call + ")");
        if (proto == "opera") {
            const double mode = pick(s.mode, d.mode, 0.5);
            if (!kvsim::opera_step(s.call, mode, r.sig.step))
                usage_error("cannot encode the callsign '" + s.call + "'");
            // The label takes its text from the step, so it has to be built after the encoder has
            // succeeded; the other two protocols follow the same order.
            r.label = "OPERA " + mode_name(mode) + " " + r.sig.step.text;
        } else if (proto == "pi4") {
            if (!kvsim::pi4_step(s.call, r.sig.step))
                usage_error("cannot encode the PI4 message '" + s.call +
                            "' (1-8 characters: A-Z 0-9 space /)");
            r.label = std::string("PI4 '") + r.sig.step.text + "'";
        } else {
            // One encoder serves both KAVRO frames; a KVS frame is asked for with an empty
            // locator.
            if (!kvsim::kavro_step(s.call, proto == "kvl" ? locator : "", r.sig.step))
                usage_error("cannot encode " + s.call + (proto == "kvl" ? " " + locator : "") +
                            " as a KAVRO frame");
            r.label = (proto == "kvs" ? "KAVRO KVS " : "KAVRO KVL ") + std::string(r.sig.step.text);
        }
        r.sig.snr_db = pick(s.snr, d.snr, -15.0);
        r.sig.freq_hz = pick(s.freq, d.freq, o.iq ? 0.0 : 1500.0);
        r.sig.start_s = pick(s.start, d.start, 1.0);
        r.sig.drift_hz_s = pick(s.drift, d.drift, 0.0);
        r.sig.fading_bw_hz = pick(s.fading, d.fading, 0.0);
        r.sig.spread_hz = pick(s.spread, d.spread, 0.0);
        r.repeat = pick(s.repeat, d.repeat, 1);
        // The fallback is the length of this very frame, so this line must stay after the encoding
        // above.
        r.period = pick(s.period, d.period, kvtx_step_seconds(&r.sig.step));
        r.skip = pick(s.skip, d.skip, std::vector<int>());
        r.coherent = pick(s.coherent, d.coherent, false);
        out.push_back(r);
    }
    return out;
}

std::string describe(const Options& o, const kvsim::Config& cfg, const std::vector<Resolved>& sigs)
{
    // Reused for one piece of the report after another; its size bounds a single piece, while line
    // grows as needed.
    char buf[512];
    // The length printed is worked back from this rounded count, so it states whole samples
    // instead of repeating the -t value.
    const long long samples = std::llround(cfg.seconds * cfg.rate);
    std::snprintf(buf, sizeof buf,
                  "kavrosim: wrote %s: %d Hz, %s, %.3f s (%lld samples), seed %llu, %s",
                  o.output.c_str(), cfg.rate,
                  !o.iq       ? "real 16-bit mono"
                  : o.float32 ? "I/Q float32 stereo"
                              : "I/Q 16-bit stereo",
                  (double)samples / cfg.rate, samples, (unsigned long long)cfg.seed,
                  cfg.noise ? "noise" : "no noise");
    std::string line = buf;
    // The crash settings are reported inside this branch, so with --no-noise neither they nor the
    // noise level appear.
    if (cfg.noise) {
        std::snprintf(buf, sizeof buf, " rms %g", cfg.noise_rms);
        line += buf;
        if (cfg.crash_rate > 0) {
            std::snprintf(buf, sizeof buf, ", static crashes %g/s at %g dB, %g ms", cfg.crash_rate,
                          cfg.crash_db, cfg.crash_ms);
            line += buf;
        }
    }
    if (o.rf64)
        line += ", RF64";
    if (!o.bext.empty())
        line += ", bext " + o.bext;
    if (sigs.empty())
        line += "; noise only";
    for (const Resolved& r : sigs) {
        const kvsim::Signal& s = r.sig;
        std::snprintf(buf, sizeof buf,
                      "; %s at %.1f dB (%s, 2500 Hz), %s%.3f Hz, start %.3f s, drift %.4f Hz/s",
                      r.label.c_str(), s.snr_db,
                      cfg.carrier_on_snr ? "carrier on" : "frame average", o.iq ? "offset " : "",
                      s.freq_hz, s.start_s, s.drift_hz_s);
        line += buf;
        if (s.fading_bw_hz > 0) {
            std::snprintf(buf, sizeof buf, ", fading %g Hz", s.fading_bw_hz);
            line += buf;
        }
        if (s.spread_hz > 0) {
            std::snprintf(buf, sizeof buf, ", spread %g Hz", s.spread_hz);
            line += buf;
        }
        if (r.repeat > 1) {
            std::snprintf(buf, sizeof buf, ", %d times every %.3f s%s", r.repeat, r.period,
                          r.coherent ? " (coherent)" : "");
            line += buf;
            // The first number brings the words and the later ones a comma: a skip list of 2 and 4
            // adds ", silent 2,4".
            for (size_t k = 0; k < r.skip.size(); ++k)
                line += (k ? "," : ", silent ") + std::to_string(r.skip[k]);
        }
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    // parse and resolve do not return on a wrong option, so the code below can take the options as
    // complete and each frame as encoded.
    const Options o = parse(argc, argv);
    const std::vector<Resolved> sigs = resolve(o);
    std::vector<kvsim::Signal> signals;
    for (const Resolved& r : sigs) {
        const std::vector<kvsim::Signal> frames =
            kvsim::repeat_signal(r.sig, r.repeat, r.period, r.skip, r.coherent);
        // From here on the list counts frames, not --call options: one call with --repeat 8 and
        // two skipped periods contributes six.
        signals.insert(signals.end(), frames.begin(), frames.end());
    }
    // Testing sigs keeps --noise-only out of this, where an empty list is right. It catches, for
    // example, --skip 1 on a signal sent once.
    if (!sigs.empty() && signals.empty())
        usage_error("--skip leaves every repeat silent");

    kvsim::Config cfg;
    cfg.rate = o.rate;
    cfg.iq = o.iq;
    cfg.seed = o.seed;
    cfg.carrier_on_snr = o.carrier_snr;
    cfg.noise = !o.no_noise;
    // Passed on even with --no-noise, because the signal levels still follow from it.
    cfg.noise_rms = o.noise_rms;
    cfg.crash_rate = o.crash_rate;
    cfg.crash_db = o.crash_db;
    cfg.crash_ms = o.crash_ms;
    cfg.origination = o.bext;
    if (o.seconds) {
        cfg.seconds = *o.seconds;
    } else if (sigs.empty()) {
        cfg.seconds = 60.0;
    } else {
        cfg.seconds = 1.0;  // room to check the signals; the real length follows
        std::vector<kvsim::Placed> placed;
        std::string err;
        if (!kvsim::check(cfg, signals, &placed, &err))
            usage_error(err);
        // Starting from zero covers frames that end before the file begins, which a negative start
        // allows; they cannot pull the length below one second.
        double end = 0.0;
        for (const kvsim::Placed& p : placed)
            end = std::max(end, (double)(p.first + p.samples) / cfg.rate);
        // A last frame ending at 33.4 s gives ceil(34.4) = 35 s, and one ending at exactly 32 s
        // gives 33 s. The cap is the same day-long limit that -t has.
        cfg.seconds = std::min(86400.0, std::ceil(end + 1.0));
    }

    std::string err;
    std::vector<kvsim::Placed> placed;
    // Checked again now that the length is final, also when it was computed above. This placed is
    // a separate variable from the one in that block, and it is the one the renderer and the
    // verbose lines use.
    if (!kvsim::check(cfg, signals, &placed, &err))
        usage_error(err);
    uint64_t clipped = 0;
    // The options have all been accepted by now, so a failure here ends with status 1, not 2.
    if (!kvsim::render_to_file(cfg, signals, o.output, o.float32, o.rf64, &placed, &clipped,
                               &err)) {
        std::fprintf(stderr, "kavrosim: cannot write %s (no file written)\n", err.c_str());
        return 1;
    }
    // Printed only after rendering has succeeded, since the line says the file was written. It
    // goes to standard error, as do the verbose lines and the warning.
    std::fprintf(stderr, "%s\n", describe(o, cfg, sigs).c_str());
    if (o.verbose) {
        // The numbers follow the expanded frames, so they can run higher than the count of --call
        // and --message options.
        for (size_t i = 0; i < placed.size(); ++i) {
            const kvsim::Placed& p = placed[i];
            std::fprintf(stderr,
                         "kavrosim: signal %zu: amplitude %.6g, carrier power %.6g, keyed %.4f, "
                         "samples %lld to %lld (frame %.3f s), phase %.4f rad\n",
                         i + 1, p.amplitude, p.carrier_power, p.keyed_fraction, (long long)p.first,
                         (long long)(p.first + p.samples), p.seconds, p.phase);
        }
        // A real recording spreads the power rms^2 over rate/2, and an I/Q one 2 rms^2 (rms on
        // each rail) over the full rate, so one formula serves both. The defaults give 2 x 0.05^2
        // / 12000, about 4.17e-7.
        std::fprintf(stderr, "kavrosim: noise density N0 %.6g per Hz\n",
                     2.0 * cfg.noise_rms * cfg.noise_rms / cfg.rate);
    }
    // Clipping is only a warning: the file stays as written and the exit status is still 0.
    if (clipped)
        std::fprintf(stderr, "kavrosim: warning: %llu samples clipped at full scale\n",
                     (unsigned long long)clipped);
    return 0;
}
