#include "pi4/pi4pipe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "core/kvcall.h"
#include "core/kvoom.h"
#include "pi4/pi4dec.h"
#include "pi4/pi4demod.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4known.h"
#include "pi4/pi4resample.h"
#include "pi4/pi4snr.h"
#include "pi4/pi4sync.h"

namespace {

bool is_upper_in(char c, char hi) { return c >= 'A' && c <= hi; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Two letters A..R, two digits, optionally two letters A..X.
bool is_locator(std::string_view s)
{
    if (s.size() != 4 && s.size() != 6)
        return false;
    if (!is_upper_in(s[0], 'R') || !is_upper_in(s[1], 'R') || !is_digit(s[2]) || !is_digit(s[3]))
        return false;
    return s.size() == 4 || (is_upper_in(s[4], 'X') && is_upper_in(s[5], 'X'));
}

constexpr double FRAME_S = PI4_SYMBOLS / 6.0;
constexpr double LAST_START_MARGIN_S = 0.05;  // the last start leaves this much after the frame
constexpr double SYNC_STEP_S = 1.0 / 60.0;
constexpr int MAX_INTERVALS = 64;
constexpr int KNOWN_HITS = 64;
constexpr double NEAR_HZ = 6.0;  // one tone's width: frames closer are one transmission
// A known-message hit needs data tones of DATA_MIN noise units and at least
// DATA_SHARE of its sync tones' statistic: a frame of another message agrees
// with the message on about half its data bits, the message itself on all.
constexpr double DATA_MIN = 3.0;
constexpr double DATA_SHARE = 0.5;
constexpr double IDLE_MAX = 3.0;  // energy the unused tones may hold above noise, noise units
// The busiest tone where the message leaves it empty (zt): the largest of
// four near-Gaussian values, above this once in about 10^4 frames.
constexpr double TONE_IDLE_MAX = 4.0;
// The data tone the message does not send (zw): noise for its own frame
// (about N(-0.6, 1) after the refinement), the energy of the data bits in
// which another message's frame differs from it.
constexpr double WRONG_MAX = 2.0;
// The data tones against 256 other messages at the hit's place (zr): a frame
// of another message makes the known message the best of its 16 and of the
// places around, about one in 10^5 of such draws above this.
constexpr double RIVAL_MIN = 4.0;
// Beside the tones (zn): at most 3 noise units in clean recordings; a strong
// signal within a few hertz, whose leakage may follow a known message over
// part of the frame, gives tens.
constexpr double NEAR_MAX = 8.0;
constexpr double LEAK_MAX = 0.02;

// The blind decoder's soft-symbol scale, Fano step, budget and branch
// metrics: those of pi4_decode_message. Measured on 80 frames at -24 dB: 25
// decode with them, 27 with a scale of 40, 40 with a scale of 40 and 400 000
// cycles per bit, 43 with 1 000 000; the metrics of a Gaussian channel do no
// better than xx0. But a longer search also finds, now and then, a wrong
// message that fits a weak frame better than the one sent (the pass sweep
// saw one at -25 dB with 200 000 and with 400 000 cycles per bit, none with
// these), and PI4 has no check beyond the message's plausibility.
constexpr pi4_fano_setup PASS_FANO = PI4_FANO_DEFAULT;

// A frame the blind search decoded, valid message or not: the known search
// must not take it, or its leakage, for a known frame.
struct heard {
    double t, freq, snr;
    std::string text;  // the decoded message without its padding
};

// What the blind search works on.
struct blind_ctx {
    const double* x;  // the block at 12 000 Hz
    const float* xf;  // the same as floats
    int64_t count;
    const kv_params* p;
};

struct interval {
    double lo, hi;  // frame starts, s from the first sample
};

struct free_deleter {
    void operator()(double* p) const { std::free(p); }
};

// One decoded frame at start t into spot.
void fill_spot(kv_spot& spot, const char* call, const char* locator, double t, double f0,
               double snr, double quality, uint32_t fano_metric)
{
    spot = kv_spot{};
    std::snprintf(spot.call, sizeof spot.call, "%.11s", call);
    std::snprintf(spot.locator, sizeof spot.locator, "%.6s", locator);
    spot.protocol = KV_PROTO_PI4;
    spot.chips = PI4_SYMBOLS;
    spot.dt = t;
    spot.freq = f0 - PI4_OFFSET_HZ;
    spot.snr = snr;
    spot.z = quality;
    spot.score = fano_metric;
}

// The message text of a spot: the callsign, or "/" and the locator.
std::string spot_message(const kv_spot& s)
{
    return s.call[0] ? std::string(s.call) : "/" + std::string(s.locator);
}

// A frame that a known-message hit repeats: the same message within half a
// frame, or a frame it overlaps in time whose tones come close to its own:
// within one tone's width, or near enough that the leakage of that frame's
// symbols (a rectangular window of 1/6 s falls off as 1 / (pi df T)^2)
// reaches LEAK_MAX of the noise per symbol.
bool repeats_heard(const std::vector<heard>& frames, const char* text, double t, double freq)
{
    constexpr double symbol_s = PI4_SYMBOL_SAMPLES / static_cast<double>(PI4_RATE);
    for (const heard& h : frames) {
        const double dt = std::fabs(h.t - t);
        if (dt < 0.5 * FRAME_S && h.text == text)
            return true;
        if (dt >= FRAME_S)
            continue;
        double gap = 1e300;  // Hz between the closest tones of the two frames
        for (int i = -3; i <= 3; ++i)
            gap = std::min(gap, std::fabs(freq - h.freq + i * PI4_SPACING_HZ));
        if (gap < NEAR_HZ)
            return true;
        // Symbol energy of the heard frame in noise units: SNR x 2500 Hz x 1/6 s.
        const double energy =
            h.snr > -99.0 ? std::pow(10.0, h.snr / 10.0) * 2500.0 * symbol_s : 0.0;
        const double x = std::numbers::pi * gap * symbol_s;
        if (energy / (x * x) >= LEAK_MAX)
            return true;
    }
    return false;
}

std::string trimmed(const char* message)
{
    std::string_view v(message, strnlen(message, PI4_MESSAGE_LEN));
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ')
        v.remove_suffix(1);
    return std::string(v);
}

// The interval-splitting search of starts lo..hi. With report, the frames of
// valid messages become spots (at most max_spots, counted by *held) and the
// diagnostics are written; without, nothing is reported and every decoded
// frame splits its interval. Every decoded frame is added to frames.
void blind_search(const blind_ctx& c, double lo, double hi, bool report, kv_spot* spots, int* held,
                  int max_spots, std::vector<heard>& frames)
{
    const kv_params* p = c.p;
    const bool diag = report && p->diag;
    interval stack[MAX_INTERVALS];
    int depth = 0;
    stack[depth++] = {lo, hi};
    while (depth > 0 && (!report || *held < max_spots)) {
        const int index = --depth;
        const interval iv = stack[index];
        if (iv.lo > iv.hi)
            continue;
        const int64_t first = std::llround(iv.lo * PI4_RATE);
        double dt = 0, f0 = 0, quality = 0, z = 0, share = 0;
        int polarity = 1;
        if (pi4_sync_z(c.x + first, c.count - first, &dt, &f0, &quality, &polarity, &z, &share,
                       p->pi4.freq + PI4_OFFSET_HZ, p->pi4.tol, iv.hi - iv.lo, SYNC_STEP_S,
                       p->threads) != 0)
            continue;
        const double t = iv.lo + dt;
        // A best position that stands no higher above the others than the
        // best of noise alone, or whose symbols follow the sync pattern no
        // better than a strong frame's symbols meet it shifted, is not
        // decoded: such a position does not decode, and the sequential
        // decoder would spend its whole budget on it.
        const bool weak = (p->pi4.sync_z > 0 && z < p->pi4.sync_z) ||
                          (p->pi4.sync_share > 0 && share < p->pi4.sync_share);
        const double snr = !weak || diag ? pi4_estimate_snr(c.xf, c.count, t, f0) : -99.0;
        float metrics[PI4_SYMBOLS];
        if (!weak && pi4_symbol_metrics(c.xf, c.count, polarity, metrics, t, f0) != 0)
            continue;
        char message[PI4_MESSAGE_LEN + 1];
        uint32_t fano_metric = 0;
        char call[PI4_MESSAGE_LEN + 1], locator[7];
        const bool decoded =
            !weak && pi4_decode_message_setup(metrics, message, &fano_metric, &PASS_FANO) == 0;
        const bool valid = decoded && kv_pi4_message(message, call, locator) != 0;
        double level = snr;
        if (decoded) {
            // The decoded message gives the sent tones: a level without the
            // bias of the strongest tone.
            uint8_t sent[PI4_SYMBOLS];
            pi4_make_symbols(message, sent);
            if (polarity < 0)  // received with the sync bits inverted
                for (uint8_t& v : sent)
                    v ^= 1;
            level = pi4_estimate_snr_symbols(c.xf, c.count, t, f0, sent);
            frames.push_back({t, f0 - PI4_OFFSET_HZ, level, trimmed(message)});
        }
        if (report && !valid) {
            if (diag)
                kv_diag("PI4: candidate DT=%.3f s DF=%.2f Hz SNR %.1f dB : no valid message\n", t,
                        f0 - PI4_OFFSET_HZ, snr);
            continue;
        }
        if (!decoded)
            continue;
        if (report) {
            fill_spot(spots[(*held)++], call, locator, t, f0, level, quality, fano_metric);
            if (diag)
                kv_diag("PI4: DT=%.3f s DF=%.2f Hz SNR %.1f dB Fano %ld : \"%s\"\n", t,
                        f0 - PI4_OFFSET_HZ, level, static_cast<long>(fano_metric), message);
        }
        // The earlier part is searched next; the 64th entry has no room to split.
        if (index < MAX_INTERVALS - 1) {
            stack[index] = {t + FRAME_S, iv.hi};
            stack[index + 1] = {iv.lo, t - FRAME_S};
            depth = index + 2;
        }
    }
}

bool search_known(const kv_params* p)
{
    return p->deep_search && p->known_names && p->known_names_count > 0;
}

bool is_known_text(const kv_params* p, const std::string& text)
{
    for (int k = 0; k < p->known_names_count && p->known_names; ++k)
        if (text == std::string(p->known_names[k], strnlen(p->known_names[k], 12)))
            return true;
    return false;
}

// Searches the window for the known messages and appends the hits that
// the blind search did not decode (deep = 1). Returns the new spot count, or
// -1 when memory ran out.
int known_pass(const double* x, const float* xf, int64_t count, double lo, double hi,
               const kv_params* p, kv_spot* spots, int held, int max_spots,
               const std::vector<heard>& frames)
{
    std::vector<pi4_known_msg> known;
    std::vector<pi4_known_hit> hits(KNOWN_HITS);
    try {
        known.resize(static_cast<size_t>(p->known_names_count));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    const int nknown = pi4_known_messages(p->known_names, p->known_names_count, known.data());
    std::vector<heard> frames_found = frames;  // with the known frames found so far
    double threshold = 0;
    const int nhits =
        pi4_known_search(x, xf, count, lo, hi, p->pi4.freq + PI4_OFFSET_HZ, p->pi4.tol,
                         known.data(), nknown, p->deep_fa, hits.data(), KNOWN_HITS, &threshold);
    if (nhits < 0)
        return -1;
    if (p->diag)
        kv_diag("PI4 known: %d messages, %d hits above R %.4f\n", nknown, nhits, threshold);
    for (int k = 0; k < nhits && held < max_spots; ++k) {
        pi4_known_hit h = hits[k];
        const pi4_known_msg& m = known[static_cast<size_t>(h.known)];
        if (repeats_heard(frames_found, m.text, h.t, h.f0 - PI4_OFFSET_HZ))
            continue;
        if (pi4_known_refine(xf, count, m, &h) != 0)
            continue;
        const double snr = pi4_estimate_snr_symbols(xf, count, h.t, h.f0, m.symbols);
        const bool confirmed = h.zd >= DATA_MIN && h.zd >= DATA_SHARE * h.zs && h.zi < IDLE_MAX &&
                               h.zt < TONE_IDLE_MAX && h.zw < WRONG_MAX && h.zr >= RIVAL_MIN &&
                               h.zn < NEAR_MAX;
        if (p->diag)
            kv_diag(
                "PI4 known: DT=%.3f s DF=%.2f Hz SNR %.1f dB z %.1f data %.1f sync %.1f "
                "unused %.1f : \"%s\"%s\n",
                h.t, h.f0 - PI4_OFFSET_HZ, snr, h.z, h.zd, h.zs, h.zi, m.text,
                confirmed ? "" : " not confirmed");
        if (!confirmed)
            continue;
        char call[PI4_MESSAGE_LEN + 1], locator[7];
        if (kv_pi4_message(m.text, call, locator) != 2)
            std::snprintf(call, sizeof call, "%s", m.text);
        kv_spot& s = spots[held++];
        fill_spot(s, call, locator, h.t, h.f0, snr, h.z, 0);
        s.deep = 1;
        frames_found.push_back({h.t, h.f0 - PI4_OFFSET_HZ, snr, m.text});
    }
    return held;
}

}  // namespace

double kv_pi4_duration() { return FRAME_S; }

int kv_pi4_decode(const double* samples, int64_t n, int rate, const kv_params* params,
                  kv_spot* spots, int max_spots)
{
    if (max_spots <= 0)
        return 0;
    if (!params || !spots || n < 0 || (n > 0 && !samples) || rate <= 0)
        return -1;
    double* resampled = nullptr;
    int64_t count = 0;
    if (resample_to_rate(samples, n, rate, PI4_RATE, &resampled, &count) != 0)
        return -1;
    std::unique_ptr<double, free_deleter> x(resampled);
    const double seconds = static_cast<double>(count) / PI4_RATE;

    double lo = std::max(params->start_min, 0.0);
    if (params->end_min > -1e8)
        lo = std::max(params->end_min - FRAME_S, lo);
    double hi = params->start_max >= 0 ? params->start_max : seconds;
    if (params->end_max >= 0)
        hi = std::min(params->end_max - FRAME_S, hi);
    hi = std::min(hi, seconds - FRAME_S - LAST_START_MARGIN_S);
    if (!(hi >= lo))  // also a NaN limit
        return 0;

    std::unique_ptr<float[]> xf(new (kv_nothrow) float[static_cast<size_t>(count)]);
    if (!xf)
        return -1;
    for (int64_t i = 0; i < count; ++i)
        xf[i] = static_cast<float>(x.get()[i]);

    const blind_ctx ctx{x.get(), xf.get(), count, params};
    std::vector<heard> frames;
    int held = 0;
    try {
        blind_search(ctx, lo, hi, true, spots, &held, max_spots, frames);
        if (search_known(params) && held < max_spots) {
            // Frames that start up to a frame length outside the window overlap
            // its frames: they are searched too, so that the known search does
            // not report their leakage, but not reported.
            const double last = seconds - FRAME_S - LAST_START_MARGIN_S;
            blind_search(ctx, std::max(lo - FRAME_S, 0.0), lo - SYNC_STEP_S, false, nullptr,
                         nullptr, 0, frames);
            blind_search(ctx, hi + SYNC_STEP_S, std::min(hi + FRAME_S, last), false, nullptr,
                         nullptr, 0, frames);
            held = known_pass(x.get(), xf.get(), count, lo, hi, params, spots, held, max_spots,
                              frames);
            if (held < 0)
                return -1;
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    if (params->known_only) {
        int kept = 0;
        for (int k = 0; k < held; ++k)
            if (is_known_text(params, spot_message(spots[k])))
                spots[kept++] = spots[k];
        held = kept;
    }
    return held;
}

int kv_pi4_message(const char* message, char* callsign, char* locator)
{
    if (callsign)
        callsign[0] = '\0';
    if (locator)
        locator[0] = '\0';
    if (!message)
        return 0;
    std::string_view s(message, strnlen(message, PI4_MESSAGE_LEN));
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    if (s.empty())
        return 0;
    for (char c : s)
        if (!is_letter(c) && !is_digit(c) && c != '/')
            return 0;

    if (s.front() == '/') {
        if (!is_locator(s.substr(1)))
            return 0;
        if (locator) {
            s.substr(1).copy(locator, s.size() - 1);
            locator[s.size() - 1] = '\0';
        }
        return 2;
    }

    // Up to three parts around '/': prefix, base callsign, suffix in any order.
    std::string_view parts[3];
    int nparts = 0;
    for (size_t from = 0;;) {
        size_t slash = s.find('/', from);
        if (nparts == 3)
            return 0;
        parts[nparts++] = s.substr(from, slash == std::string_view::npos ? slash : slash - from);
        if (slash == std::string_view::npos)
            break;
        from = slash + 1;
    }
    std::string_view base;
    for (int i = 0; i < nparts; ++i) {
        const std::string_view p = parts[i];
        if (p.empty())
            return 0;
        bool digit = false;
        for (char c : p)
            digit = digit || is_digit(c);
        if (digit && p.size() > 2 && p.size() > base.size())
            base = p;
    }
    if (base.empty() || base.size() > 6)
        return 0;
    char text[7] = {};
    base.copy(text, base.size());
    char norm[7] = {};
    if (kv_normalize_call(text, norm) != 0 || kv_call_plausible(norm) != 1)
        return 0;
    if (callsign) {
        s.copy(callsign, s.size());
        callsign[s.size()] = '\0';
    }
    return 1;
}
