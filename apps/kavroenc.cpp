// kavroenc: encodes a KAVRO frame (callsign, optional locator) or a PI4 frame
// (message), prints its chips or symbols, and optionally writes it as audio
// into a 16-bit mono WAV file: 1 s silence, the frame, 1 s silence.
#include <getopt.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "apps/cliparse.h"
#include "core/wavwrite.h"
#include "kavro/kavro.h"
#include "pi4/pi4enc.h"
#include "tx/kvtx.h"

namespace {

constexpr const char* kName = "kavroenc";
// Shared by the printed duration and the audio step, so the two agree: 239 chips * 0.128 s =
// 30.592 s, shown as 30.6.
constexpr double kChipSeconds = 0.128;  // Op05
// Samples asked for per render call; the float buffer of this size lives on the stack of
// write_wav.
constexpr int kRenderBlock = 4096;

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong. prog fills both synopsis lines.
void usage(std::FILE* out, const char* prog)
{
    std::fprintf(out,
                 "usage: %s [-w FILE.wav [-f HZ] [-r RATE]] CALL [LOCATOR]\n"
                 "       %s -p pi4 [-w FILE.wav [-f HZ] [-r RATE]] MESSAGE\n"
                 "  without LOCATOR: KAVRO short frame (239 chips, 30.6 s in Op05)\n"
                 "  with LOCATOR:    KAVRO long frame (321 chips, 41.1 s in Op05)\n"
                 "  -w, --wav FILE.wav  also writes the frame as audio: keyed tone, 5 ms\n"
                 "                      ramps, 1 s of silence before and after\n"
                 "  -f, --freq HZ       tone frequency (default 1500)\n"
                 "  -r, --rate RATE     sample rate (default 48000)\n"
                 "  -p, --proto pi4     PI4 frame of MESSAGE: a callsign or /LOCATOR (8\n"
                 "                      characters at most); -f: the PI4 nominal frequency (800)\n"
                 "  -h, --help          this text\n"
                 "  -V, --version       the version\n",
                 prog, prog);
}

void usage_pi4(const char* prog)
{
    std::fprintf(stderr, "usage: %s -p pi4 [-w FILE.wav [-f HZ] [-r RATE]] MESSAGE\n", prog);
}

// Upper-cases a-z; false unless every character is in the PI4 alphabet and
// there are at most 8.
bool pi4_text(const char* message, std::string& upper)
{
    // Cleared first because the loop appends. After a false return upper may hold the characters
    // accepted so far, so callers must not use it then.
    upper.clear();
    for (const char* p = message; *p; ++p) {
        // Only ASCII a-z is mapped, whatever the locale; other characters go to the alphabet test
        // unchanged.
        char c = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
        if (pi4_char_value(c) < 0)
            return false;
        upper += c;
    }
    // The length is tested after the loop, so a bad character and a ninth character both end in
    // false, as does an empty message.
    return !upper.empty() && upper.size() <= static_cast<size_t>(PI4_MESSAGE_LEN);
}

// The frame step: KAVRO chips (encoded again from the callsign and locator)
// or the PI4 symbols of the upper-cased message. false when it cannot be encoded.
bool frame_step(bool is_long, const char* call, const char* locator, bool pi4, kvl_step& s)
{
    // Zeroes the fields that neither branch sets. On a false return s is already partly filled, so
    // the caller has to discard it.
    std::memset(&s, 0, sizeof s);
    s.kind = KVL_STEP_FRAME;
    if (pi4) {
        std::string upper;
        // Validates the raw text again instead of relying on run_pi4, because write_wav hands over
        // the argument as typed.
        if (!pi4_text(call, upper))
            return false;
        s.proto = 8;
        s.count = PI4_SYMBOLS;
        s.symbol_seconds = 1.0 / 6.0;
        s.spacing = 234.375;
        // Minus half the spacing: 234.375 / 2 = 117.1875.
        s.offset = -117.1875;
        std::snprintf(s.text, sizeof s.text, "%s", upper.c_str());
        pi4_make_symbols(upper.c_str(), s.symbols);
        return true;
    }
    if (kv_encode(is_long ? 1 : 0, call, locator, s.symbols) != 0)
        return false;
    s.proto = is_long ? 4 : 2;
    // These must match the counts run_kavro derives, 2 * 160 + 1 and 2 * 119 + 1, or the audio
    // would not hold the printed frame.
    s.count = is_long ? 321 : 239;
    s.symbol_seconds = kChipSeconds;
    if (is_long)
        std::snprintf(s.text, sizeof s.text, "%s %s", call, locator);
    else
        std::snprintf(s.text, sizeof s.text, "%s", call);
    return true;
}

// Lets unique_ptr destroy the transmitter on each return path of write_wav; it is not called for a
// null pointer.
struct tx_deleter {
    void operator()(kvtx_transmitter* tx) const { kvtx_destroy(tx); }
};

// Renders silence-frame-silence through the transmitter into path. Prints the
// "wav" line on success; -1 after printing the reason.
int write_wav(const char* path, bool is_long, const char* call, const char* locator, int rate,
              bool pi4, double tone)
{
    kvl_tx_settings set{};
    // Defaults go in first, then the four fields below override them; in the other order the
    // overrides would be lost.
    kvtx_settings_default(&set);
    set.rate = rate;
    set.tone = tone;
    set.level = 0.5;
    set.ramp = 0.005;

    kvl_step steps[3] = {};
    steps[0].kind = KVL_STEP_PAUSE;
    steps[0].seconds = 1.0;
    steps[0].hold = 0;
    if (!frame_step(is_long, call, locator, pi4, steps[1])) {
        std::fprintf(stderr, "%s: cannot encode %s\n", kName, call);
        return -1;
    }
    // Copied only after steps[0] is complete, so the trailing pause equals the leading one.
    steps[2] = steps[0];

    std::unique_ptr<kvtx_transmitter, tx_deleter> tx(kvtx_create());
    if (!tx) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        return -1;
    }
    // Encoding and start both come before wav_create, so a message or setting refused here leaves
    // no file behind and does not touch an existing one.
    if (kvtx_start(tx.get(), &set, steps, 3) != 0) {
        std::fprintf(stderr, "%s: %s\n", kName, kvtx_error(tx.get()));
        return -1;
    }

    wav_writer w;
    wav_format fmt;
    fmt.rate = rate;
    fmt.channels = 1;
    if (!wav_create(w, path, fmt)) {
        std::fprintf(stderr, "%s\n", w.error.c_str());
        return -1;
    }
    float block[kRenderBlock];
    int64_t n = 0;
    for (;;) {
        int got = kvtx_render(tx.get(), block, kRenderBlock);
        if (got <= 0)
            break;
        // A block may come back shorter than asked for, so only the got samples just rendered are
        // appended, not the whole buffer.
        if (!wav_append(w, block, static_cast<size_t>(got))) {
            std::fprintf(stderr, "%s\n", w.error.c_str());
            return -1;
        }
        n += got;
    }
    // A failure here counts as a failed write, which is why the "wav" line is printed only
    // afterwards.
    if (!wav_finish(w)) {
        std::fprintf(stderr, "%s\n", w.error.c_str());
        return -1;
    }
    // With one channel n counts samples, so n / rate is the length in seconds, both pauses
    // included.
    std::printf("wav      : %s, %d Hz, tone %.1f Hz, %.1f s\n", path, rate, tone,
                static_cast<double>(n) / rate);
    return 0;
}

int run_pi4(const char* message)
{
    // pi4_text would refuse an empty message too; testing it first gives it its own wording.
    if (message[0] == '\0') {
        std::fprintf(stderr, "%s: empty PI4 message\n", kName);
        return 1;
    }
    std::string upper;
    if (!pi4_text(message, upper)) {
        std::fprintf(
            stderr,
            "%s: cannot encode the PI4 message %s (8 characters at most: A-Z 0-9 space /)\n", kName,
            message);
        return 1;
    }
    uint8_t sym[PI4_SYMBOLS];
    pi4_make_symbols(upper.c_str(), sym);
    std::printf("frame    : PI4 \"%-8s\", %d symbols of 1/6 s, %.2f s\n", upper.c_str(),
                PI4_SYMBOLS, PI4_SYMBOLS / 6.0);
    // One character per symbol, which holds as long as the symbol values stay below 10.
    std::fputs("symbols  : ", stdout);
    for (uint8_t s : sym)
        std::putchar('0' + s);
    std::putchar('\n');
    return 0;
}

int run_kavro(const char* call, const char* locator)
{
    // The presence of a locator alone selects the long frame; an empty string argument still
    // counts as present.
    const bool is_long = locator != nullptr;
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    if (kv_encode(is_long ? 1 : 0, call, locator, chips) != 0) {
        std::fprintf(stderr, "%s: cannot encode %s%s%s\n", kName, call, is_long ? " " : "",
                     is_long ? locator : "");
        return 1;
    }
    const int coded = is_long ? 160 : 119;
    // Long: 2 * 160 + 1 = 321 chips; short: 2 * 119 + 1 = 239.
    const int nchips = 2 * coded + 1;
    std::printf("frame    : KAVRO %s, %d coded bits, %d chips, %.1f s in Op05\n",
                is_long ? "long (KVL)" : "short (KVS)", coded, nchips, nchips * kChipSeconds);
    std::fputs("chips    : ", stdout);
    for (int i = 0; i < nchips; ++i)
        std::putchar(chips[i] ? '1' : '0');
    std::fputs("\nhex      : ", stdout);
    // Eight chips a byte, first chip in the most significant bit, zero-filled.
    for (int i = 0; i < nchips; i += 8) {
        // The bound i + k < nchips keeps the last byte from reading past the frame. A short frame
        // gives 30 bytes, the last with 7 chips and one zero bit; a long one gives 41, the last
        // with a single chip in the top bit.
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k)
            byte = (byte << 1) | (i + k < nchips && chips[i + k] ? 1u : 0u);
        std::printf("%02X", byte);
    }
    std::putchar('\n');
    return 0;
}

// '+': options come before CALL and MESSAGE; ':' after a letter: it takes a value.
constexpr const char* kShortOptions = "+:w:f:r:p:hV";
// Each long option returns the letter of its short form, so set_option needs one case for both.
// The all-zero row ends the table for getopt_long.
const option kLongOptions[] = {
    {"wav", required_argument, nullptr, 'w'},
    {"freq", required_argument, nullptr, 'f'},
    {"rate", required_argument, nullptr, 'r'},
    {"proto", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Negative, so it cannot be mistaken for the exit statuses 0, 1 and 2 used here.
constexpr int kGoOn = -1;

struct options {
    // Null means no audio is written. Otherwise it points at the option's text in argv and is not
    // owned.
    const char* wav = nullptr;
    double tone = 0.0;  // <= 0: the protocol's default
    int rate = 48000;
    bool pi4 = false;
};

// One option with its value. kGoOn, or the exit status (0 after -h, -V).
int set_option(const char* prog, int c, const char* val, options* o)
{
    switch (c) {
    case 'w': o->wav = val; break;
    case 'f': {
        // The transmitter checks the tones; -f 0 keeps the default.
        double x = 0.0;
        if (cli_parse_number(val, &x) != CLI_NUMBER_OK)
            return cli_not_a(prog, "-f", val, "a number");
        o->tone = x;
        break;
    }
    case 'r': {
        // The transmitter checks the range (8000-384000 Hz).
        long r = 0;
        // Limiting the value to the int range makes the narrowing cast below lossless.
        if (!cli_parse_integer(val, INT_MIN, INT_MAX, &r))
            return cli_not_a(prog, "-r", val, "a whole number of Hz");
        o->rate = static_cast<int>(r);
        break;
    }
    case 'p':
        if (std::strcmp(val, "pi4") != 0) {
            std::fprintf(stderr, "%s: -p pi4 only\n", prog);
            return 2;
        }
        o->pi4 = true;
        break;
    case 'h': usage(stdout, prog); return 0;
    // Reached only for 'V', since parse_options handles '?' and ':' before calling. Help and
    // version stop the scan at once, so options after them are not looked at.
    default: std::printf("%s %s\n", kName, cli_version()); return 0;
    }
    return kGoOn;
}

// The options before CALL or MESSAGE. kGoOn, or the exit status after the
// message.
int parse_options(int argc, char** argv, const char* prog, options* o)
{
    // Silences getopt's own messages; the ones below replace them.
    opterr = 0;
    optind = 0;  // a fresh scan (GNU)
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1)
            return kGoOn;
        // The ':' near the start of kShortOptions makes getopt_long return ':' for a missing
        // value, and '?' for the other faults.
        if (c == '?' || c == ':') {
            const cli_bad_option bad = cli_option_fault(c, argv, kLongOptions);
            // An option without its value leaves no CALL: the usage says what is missing.
            if (bad.fault == cli_fault::unknown)
                std::fprintf(stderr, "%s: unknown option '%s'\n", prog, bad.option.c_str());
            else if (bad.fault == cli_fault::takes_no_value)
                std::fprintf(stderr, "%s: option %s takes no value\n", prog, bad.option.c_str());
            usage(stderr, prog);
            return 2;
        }
        // optarg is null for -h and -V, whose cases do not use the value.
        if (const int st = set_option(prog, c, optarg, o); st != kGoOn)
            return st;
    }
}

}  // namespace

namespace {

int run_main(int argc, char** argv)
{
    const char* prog = argc > 0 && argv[0] ? argv[0] : kName;
    options o;
    if (const int st = parse_options(argc, argv, prog, &o); st != kGoOn)
        return st;
    const char* wav = o.wav;
    double tone = o.tone;
    const int rate = o.rate;
    // getopt_long leaves optind at the first argument that is not an option, so npos counts what
    // remains.
    const int i = optind;
    const int npos = argc - i;

    if (o.pi4) {
        if (npos != 1) {
            usage_pi4(prog);
            return 2;
        }
        // Written as a negation so that zero, negative values and NaN all select the default.
        if (!(tone > 0))
            tone = 800.0;
        int rc = run_pi4(argv[i]);
        if (rc != 0)
            return rc;
        // The printed frame is checked before any audio is made: if the check fails, the status is
        // 1 and no WAV file is created.
        if (!cli_output_ok(kName))
            return 1;
        if (wav && write_wav(wav, false, argv[i], nullptr, rate, true, tone) != 0)
            return 1;
        return 0;
    }

    // The count is tested first, so argv[i] is read only when it exists. A leading '-' can still
    // arrive here after "--" or as a lone "-".
    if (npos < 1 || npos > 2 || argv[i][0] == '-') {
        usage(stderr, prog);
        return 2;
    }
    if (!(tone > 0))
        tone = 1500.0;
    const char* call = argv[i];
    const char* locator = npos == 2 ? argv[i + 1] : nullptr;
    int rc = run_kavro(call, locator);
    if (rc != 0)
        return rc;
    if (!cli_output_ok(kName))
        return 1;
    // write_wav has already printed its reason, so a failure only needs the status.
    if (wav && write_wav(wav, locator != nullptr, call, locator, rate, false, tone) != 0)
        return 1;
    return 0;
}

}  // namespace

// run_main returns before cli_finish is called, so its locals are gone by then; the result of
// cli_finish becomes the exit status.
int main(int argc, char** argv) { return cli_finish(kName, run_main(argc, argv)); }
