#include "tx/kvtx_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

// International Morse code (ITU-R M.1677).
const char* const az[26] = {
    ".-",   "-...", "-.-.", "-..",  ".",   "..-.", "--.",  "....", "..",
    ".---", "-.-",  ".-..", "--",   "-.",  "---",  ".--.", "--.-", ".-.",
    "...",  "-",    "..-",  "...-", ".--", "-..-", "-.--", "--..",
};
const char* const d09[10] = {
    "-----", ".----", "..---", "...--", "....-", ".....", "-....", "--...", "---..", "----.",
};

namespace {

constexpr const char* kSlash = "-..-.";
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int kMaxSymbols = 324;

// Morse code of one character, or null when it cannot be sent.
const char* cw_code(char c)
{
    if (c >= 'A' && c <= 'Z')
        return az[c - 'A'];
    if (c >= 'a' && c <= 'z')
        return az[c - 'a'];
    if (c >= '0' && c <= '9')
        return d09[c - '0'];
    if (c == '/')
        return kSlash;
    return nullptr;
}

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

bool frame_valid(const kvl_step& s)
{
    return s.count >= 1 && s.count <= kMaxSymbols && in_range(s.symbol_seconds, 0.001, 60.0) &&
           s.spacing >= 0.0;
}

bool duration_valid(const kvl_step& s) { return in_range(s.seconds, 0.05, 3600.0); }

// CW speed in wpm (0 means 12), or -1 when out of range.
double cw_speed(const kvl_step& s)
{
    if (s.wpm == 0.0)
        return 12.0;
    return in_range(s.wpm, 5.0, 40.0) ? s.wpm : -1.0;
}

double rise(double x) { return x < 1.0 ? 0.5 * (1.0 - std::cos(M_PI * x)) : 1.0; }
double fall(double x) { return x < 1.0 ? 0.5 * (1.0 + std::cos(M_PI * x)) : 0.0; }

int64_t to_sample(double seconds, int rate) { return (int64_t)std::floor(seconds * rate + 0.5); }

// Sets the error text (prefix + detail) and leaves the transmitter idle.
int fail(kvtx_transmitter* tx, const char* text, const char* detail = "")
{
    std::snprintf(tx->err, sizeof tx->err, "%s%s", text, detail);
    tx->segs.clear();
    tx->nsteps = 0;
    return -1;
}

// Appends the segments of step i starting at t; advances t. 0 or -1 (error set).
int prepare_step(kvtx_transmitter* tx, int i, double& t)
{
    const kvl_step& s = tx->steps[i];
    const double lim = 0.45 * tx->settings.rate;
    const double h = s.tone == 0.0 ? tx->settings.tone : s.tone;
    if (!(h > 0.0 && h < lim))
        return fail(tx, "tone frequency out of range");
    switch (s.kind) {
    case KVL_STEP_FRAME: {
        if (!frame_valid(s))
            return fail(tx, "frame step without symbols");
        double lo = h, hi = h;
        if (s.spacing > 0.0) {
            int top = 0;
            for (int k = 0; k < s.count; ++k)
                top = s.symbols[k] > top ? s.symbols[k] : top;
            lo = h + s.offset;
            hi = lo + s.spacing * top;
        }
        if (!(lo > 0.0 && hi < lim))
            return fail(tx, "frame tones out of range");
        tx->step_count[i] = s.count;
        for (int k = 0; k < s.count; ++k) {
            const bool fsk = s.spacing > 0.0;
            const float level = fsk || s.symbols[k] ? 1.f : 0.f;
            const double f = fsk ? lo + s.symbols[k] * s.spacing : h;
            if (add_seg(tx, i, k, t + k * s.symbol_seconds, level, (float)f) != 0)
                return fail(tx, "out of memory");
        }
        t += s.count * s.symbol_seconds;
        return 0;
    }
    case KVL_STEP_CW: {
        const double w = cw_speed(s);
        if (w < 0.0)
            return fail(tx, "CW speed out of range (5-40 wpm)");
        if (cw_walk(&s, nullptr, nullptr) <= 0)
            return fail(tx, "cannot send in CW (A-Z 0-9 /): ", s.text);
        cw_context ctx{tx, t, 1.2 / w, h, i};
        const int units = cw_walk(&s, cw_emit, &ctx);
        if (units <= 0)
            return fail(tx, "out of memory");
        t += units * ctx.unit;
        return 0;
    }
    case KVL_STEP_CARRIER:
    case KVL_STEP_PAUSE:
        if (!duration_valid(s))
            return fail(tx, "carrier or pause duration out of range (0.05-3600 s)");
        if (add_seg(tx, i, -1, t, s.kind == KVL_STEP_CARRIER ? 1.f : 0.f, (float)h) != 0)
            return fail(tx, "out of memory");
        t += s.seconds;
        return 0;
    default: return fail(tx, "unknown step kind");
    }
}

// Index of the segment holding sample p, searching forward from index i.
int32_t find_seg(const kvtx_transmitter* tx, int32_t i, int64_t p)
{
    const int32_t n = (int32_t)tx->segs.size();
    while (i + 1 < n && tx->segs[i + 1].start <= p)
        ++i;
    return i;
}

}  // namespace

int cw_walk(const kvl_step* step, cw_callback callback, void* context)
{
    if (!step)
        return -1;
    const size_t len = strnlen(step->text, sizeof step->text);
    if (len == 0)
        return -1;
    int gap = 0;
    bool first = true;
    int u = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = step->text[i];
        if (c == ' ') {
            if (!first)
                gap = 7;
            continue;
        }
        const char* code = cw_code(c);
        if (!code)
            return -1;
        if (!first) {
            const int g = gap ? gap : 3;
            if (callback && callback(context, 0, u, g) != 0)
                return -1;
            u += g;
        }
        for (const char* e = code; *e; ++e) {
            if (e != code) {
                if (callback && callback(context, 0, u, 1) != 0)
                    return -1;
                u += 1;
            }
            const int l = *e == '-' ? 3 : 1;
            if (callback && callback(context, 1, u, l) != 0)
                return -1;
            u += l;
        }
        gap = 0;
        first = false;
    }
    return first ? -1 : u;
}

int cw_emit(void* context, int key, double start, double /*length*/)
{
    const cw_context* c = static_cast<const cw_context*>(context);
    return add_seg(c->tx, c->step, -1, c->t0 + start * c->unit, key ? 1.f : 0.f, (float)c->tone);
}

int add_seg(kvtx_transmitter* tx, int step, int symbol, double seconds, float level, float freq)
{
    std::vector<kvtx_segment>& v = tx->segs;
    if (v.size() == v.capacity()) {
        try {
            v.reserve(v.capacity() == 0 ? 512 : 2 * v.capacity());
        } catch (const std::exception&) {
            return -1;  // reserve leaves the held segments as they were
        }
    }
    v.push_back(
        {to_sample(seconds, tx->settings.rate), level, freq, (int16_t)step, (int16_t)symbol});
    return 0;
}

void kvtx_settings_default(kvl_tx_settings* settings)
{
    if (!settings)
        return;
    settings->rate = 48000;
    settings->tone = 1500.0;
    settings->level = 0.5;
    settings->ramp = 0.005;
}

void kvtx_fail(kvtx_transmitter* tx, const char* text)
{
    if (tx)
        fail(tx, text);
}

kvtx_transmitter* kvtx_create()
{
    try {
        return new kvtx_transmitter();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void kvtx_destroy(kvtx_transmitter* tx) { delete tx; }

int kvtx_start(kvtx_transmitter* tx, const kvl_tx_settings* settings, const kvl_step* steps,
               int nsteps)
{
    if (!tx)
        return -1;
    tx->err[0] = '\0';
    tx->segs.clear();
    tx->nsteps = 0;
    tx->started.store(0, std::memory_order_release);
    tx->done.store(1, std::memory_order_release);

    if (!steps || nsteps <= 0 || !settings)
        return fail(tx, "empty sequence");
    if (nsteps > KVTX_MAX_STEPS)
        return fail(tx, "too many steps (max 64)");
    const kvl_tx_settings& s = *settings;
    if (s.rate < 8000 || s.rate > 384000)
        return fail(tx, "sample rate out of range (8000-384000 Hz)");
    if (!(s.tone > 0.0 && s.tone < 0.45 * s.rate))
        return fail(tx, "tone frequency out of range");
    if (!(s.level > 0.0 && s.level <= 1.0))
        return fail(tx, "level out of range (0 < level <= 1)");
    if (!in_range(s.ramp, 0.0, 0.05))
        return fail(tx, "ramp out of range (0-50 ms)");
    tx->settings = s;

    double t = 0.0;
    for (int i = 0; i < nsteps; ++i) {
        tx->steps[i] = steps[i];
        tx->steps[i].text[31] = '\0';
        tx->step_count[i] = 0;
        if (prepare_step(tx, i, t) != 0)
            return -1;
    }

    tx->nsteps = nsteps;
    tx->total = to_sample(t, s.rate);
    tx->ramp = std::max<int64_t>(1, to_sample(s.ramp, s.rate));
    tx->end = tx->total + tx->ramp;
    tx->pos.store(0, std::memory_order_release);
    tx->seg.store(0, std::memory_order_release);
    tx->phase = 0.0;
    tx->env_last = 0.0;
    tx->env_from = 0.0;
    tx->env_stop = 0.0;
    tx->stop_req.store(0, std::memory_order_release);
    tx->stop_pos.store(-1, std::memory_order_release);
    tx->target_level.store((float)s.level, std::memory_order_release);
    tx->cur_level = (float)s.level;
    tx->smooth = 1.0 - std::exp(-1.0 / (0.01 * s.rate));
    tx->started.store(1, std::memory_order_release);
    tx->done.store(0, std::memory_order_release);
    return 0;
}

int kvtx_render(kvtx_transmitter* tx, float* out, int n)
{
    if (!tx || !out || n <= 0)
        return 0;
    int produced = 0;
    int64_t pos = tx->pos.load(std::memory_order_relaxed);
    int32_t seg = tx->seg.load(std::memory_order_relaxed);
    int64_t stop_pos = tx->stop_pos.load(std::memory_order_relaxed);
    bool done = tx->done.load(std::memory_order_relaxed) != 0;
    const double ramp = (double)tx->ramp;
    const double rate = tx->settings.rate;
    for (int i = 0; i < n; ++i) {
        if (done) {
            out[i] = 0.f;
            continue;
        }
        if (stop_pos < 0 && tx->stop_req.load(std::memory_order_acquire)) {
            stop_pos = pos;
            tx->env_stop = tx->env_last;
            tx->stop_pos.store(stop_pos, std::memory_order_release);
        }
        double e;
        if (stop_pos >= 0) {
            const int64_t d = pos - stop_pos;
            if (d >= tx->ramp) {
                done = true;
                tx->done.store(1, std::memory_order_release);
                out[i] = 0.f;
                continue;
            }
            e = tx->env_stop * fall(d / ramp);
        } else if (pos >= tx->end) {
            done = true;
            tx->done.store(1, std::memory_order_release);
            out[i] = 0.f;
            continue;
        } else if (pos < tx->total) {
            const int32_t next = find_seg(tx, seg, pos);
            if (next != seg) {
                seg = next;
                tx->env_from = tx->env_last;  // a ramp starts where the envelope is
                tx->seg.store(seg, std::memory_order_release);
            }
            const kvtx_segment& sg = tx->segs[seg];
            e = tx->env_from + (sg.level - tx->env_from) * rise((pos - sg.start) / ramp);
        } else {
            if (pos == tx->total)
                tx->env_from = tx->env_last;
            e = tx->env_from * fall((pos - tx->total) / ramp);
        }
        const float target = tx->target_level.load(std::memory_order_relaxed);
        tx->cur_level += (float)((target - tx->cur_level) * tx->smooth);
        out[i] = (float)(tx->cur_level * e * std::sin(tx->phase));
        tx->env_last = e;
        tx->phase += kTwoPi * tx->segs[seg].freq / rate;
        if (tx->phase > kTwoPi)
            tx->phase -= kTwoPi;
        ++pos;
        tx->pos.store(pos, std::memory_order_release);
        produced = i + 1;
    }
    return produced;
}

void kvtx_stop(kvtx_transmitter* tx)
{
    if (tx)
        tx->stop_req.store(1, std::memory_order_release);
}

int kvtx_set_level(kvtx_transmitter* tx, double level)
{
    if (!tx || !(level > 0.0 && level <= 1.0))
        return -1;
    tx->settings.level = level;
    tx->target_level.store((float)level, std::memory_order_release);
    return 0;
}

void kvtx_status(const kvtx_transmitter* tx, kvl_tx_report* report)
{
    if (!report)
        return;
    *report = kvl_tx_report{};
    report->step = -1;
    report->symbol = -1;
    if (!tx || !tx->started.load(std::memory_order_acquire)) {
        report->finished = 1;
        return;
    }
    const int64_t pos = tx->pos.load(std::memory_order_acquire);
    const double rate = tx->settings.rate;
    report->elapsed = pos / rate;
    report->total = tx->end / rate;
    report->finished = tx->done.load(std::memory_order_acquire);
    if (report->finished)
        return;
    const kvtx_segment& sg = tx->segs[find_seg(tx, tx->seg.load(std::memory_order_acquire), pos)];
    const kvl_step& st = tx->steps[sg.step];
    report->step = sg.step;
    report->kind = st.kind;
    report->count = tx->step_count[sg.step];
    report->keyed = 1;
    if (pos >= tx->total)
        return;
    report->symbol = sg.symbol;
    if (st.kind == KVL_STEP_PAUSE && st.hold == 0)
        report->keyed = tx->stop_pos.load(std::memory_order_acquire) >= 0 ? 1 : 0;
}

const char* kvtx_error(const kvtx_transmitter* tx) { return tx ? tx->err : "no transmitter"; }

int kvtx_rate(const kvtx_transmitter* tx)
{
    return tx && tx->started.load(std::memory_order_acquire) ? tx->settings.rate : 0;
}

double kvtx_step_seconds(const kvl_step* step)
{
    if (!step)
        return -1.0;
    switch (step->kind) {
    case KVL_STEP_FRAME: return frame_valid(*step) ? step->count * step->symbol_seconds : -1.0;
    case KVL_STEP_CARRIER:
    case KVL_STEP_PAUSE: return duration_valid(*step) ? step->seconds : -1.0;
    case KVL_STEP_CW: {
        const double w = cw_speed(*step);
        const int units = w > 0.0 ? cw_walk(step, nullptr, nullptr) : -1;
        return units > 0 ? units * 1.2 / w : -1.0;
    }
    default: return -1.0;
    }
}
