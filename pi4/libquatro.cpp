// libquatro: the PI4 decoder object and frame builder (see libquatro.h).
#include "libquatro.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/kvcapi.h"
#include "core/kvdec.h"
#include "pi4/pi4comb.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4pass.h"
#include "pi4/pi4resample.h"
#include "pi4/pi4sync.h"
#include "proto/kvproto.h"

namespace {
constexpr size_t TEXT_KEEP = 31;  // characters of the message text looked at

int frame_step(const char* message, const char* locator, kvl_step* step)
{
    if (!step)
        return -1;
    *step = kvl_step{};
    char text[TEXT_KEEP + 1];
    if (message && message[0])
        std::snprintf(text, sizeof text, "%s", message);
    else if (locator && locator[0])
        std::snprintf(text, sizeof text, "/%s", locator);
    else
        return -1;
    if (std::strlen(text) > PI4_MESSAGE_LEN)
        return -1;
    for (char* c = text; *c; ++c) {
        if (*c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - 'a' + 'A');
        if (pi4_char_value(*c) < 0)
            return -1;
    }
    pi4_make_symbols(text, step->symbols);
    step->kind = KVL_STEP_FRAME;
    step->proto = KV_PROTO_PI4;
    step->count = PI4_SYMBOLS;
    step->symbol_seconds = 1.0 / 6.0;
    step->spacing = PI4_SPACING_HZ;
    step->offset = PI4_OFFSET_HZ;
    std::snprintf(step->text, sizeof step->text, "%s", text);
    return 0;
}

constexpr double COMBINE_MAX_S = (PI4_COMB_MAX_SLOTS - 1) * PI4_COMB_PERIOD_S;
constexpr double LAST_START_MARGIN_S = 0.05;  // as the single-frame pass

// What a PI4 object keeps between calls.
struct pi4_state : kvdec_extension {
    pi4_comb_history history;
    std::vector<int> frames;  // per spot of the last decode call
};

pi4_state* state_of(kvdec_decoder* d, bool make)
{
    auto* s = static_cast<pi4_state*>(kvdec_extension_of(d));
    if (!s && make) {
        s = new (std::nothrow) pi4_state;
        if (s)
            kvdec_set_extension(d, s);
    }
    return s;
}

struct free_deleter {
    void operator()(double* p) const { std::free(p); }
};

// The single-frame decode, then the combination of the frames whose last
// ends in the same window. recent <= 0: the whole block; end_abs < 0: a
// history of the block alone.
int decode_combined(kvdec_decoder* d, const float* samples, int count, double rate,
                    const kvdec_settings* settings, kvdec_spot* spots, double recent, int max_spots,
                    int64_t end_abs)
{
    // The object and its history, one thread at a time.
    const kvdec_hold hold(d);
    if (!hold.held())
        return -1;
    const int n = recent > 0 ? kvdec_decode_recent(d, samples, count, rate, settings, spots, recent,
                                                   max_spots)
                             : kvdec_decode(d, samples, count, rate, settings, spots, max_spots);
    pi4_state* st = state_of(d, n >= 0);
    if (st)
        st->frames.assign(static_cast<size_t>(std::max(n, 0)), 1);
    if (n < 0 || !st || st->history.window() <= 0 || !(settings->protocols & KV_PROTO_PI4) ||
        settings->known_only)
        return n;
    try {
        const std::vector<double> x(samples, samples + count);
        double* resampled = nullptr;
        int64_t m = 0;
        if (resample_to_rate(x.data(), count, static_cast<int>(std::lround(rate)), PI4_RATE,
                             &resampled, &m) != 0)
            throw std::bad_alloc();
        std::unique_ptr<double, free_deleter> x12(resampled);
        const double frame = PI4_PROTOCOL.frame_s;
        const double seconds = static_cast<double>(m) / PI4_RATE;
        double lo = 0.0, hi = seconds - frame - LAST_START_MARGIN_S;
        if (recent > 0) {
            lo = std::max(lo, seconds - recent - frame);
        }
        std::vector<pi4_comb_single> singles;
        for (int k = 0; k < n; ++k)
            singles.push_back({spots[k].start, spots[k].freq,
                               spots[k].call[0] ? std::string(spots[k].call)
                                                : "/" + std::string(spots[k].locator)});
        kvdec_settings def;
        kvdec_settings_default(&def);
        const double freq = settings->pi4_freq > 0 ? settings->pi4_freq : def.pi4_freq;
        const double tol = settings->pi4_tol > 0 ? settings->pi4_tol : def.pi4_tol;
        std::vector<pi4_comb_spot> found;
        if (st->history.run(x12.get(), m, end_abs, freq + PI4_OFFSET_HZ, tol, lo, hi, singles,
                            false, found) < 0)
            throw std::bad_alloc();
        int held = n;
        for (const pi4_comb_spot& c : found) {
            if (held >= max_spots)
                break;
            kvdec_spot& o = spots[held++];
            o = kvdec_spot{};
            std::snprintf(o.call, sizeof o.call, "%.11s", c.spot.call);
            std::snprintf(o.locator, sizeof o.locator, "%.7s", c.spot.locator);
            o.protocol = KV_PROTO_PI4;
            o.start = c.spot.dt;
            o.end = c.spot.dt + frame;
            o.freq = c.spot.freq;
            o.snr = c.spot.snr;
            st->frames.push_back(c.frames);
        }
        if (held > n) {
            // Start order, the frame counts moved with their spots.
            std::vector<int> order(static_cast<size_t>(held));
            for (int k = 0; k < held; ++k)
                order[static_cast<size_t>(k)] = k;
            std::stable_sort(order.begin(), order.end(),
                             [&](int a, int b) { return spots[a].start < spots[b].start; });
            std::vector<kvdec_spot> s(spots, spots + held);
            std::vector<int> f = st->frames;
            for (int k = 0; k < held; ++k) {
                spots[k] = s[static_cast<size_t>(order[static_cast<size_t>(k)])];
                st->frames[static_cast<size_t>(k)] =
                    f[static_cast<size_t>(order[static_cast<size_t>(k)])];
            }
        }
        return held;
    } catch (const std::bad_alloc&) {
        st->frames.clear();
        kvdec_set_error(d, "out of memory");
        return -1;
    }
}

int set_combine(pi4l_decoder* decoder, double seconds)
{
    if (!decoder)
        return -1;
    const kvdec_hold hold(decoder);
    if (!hold.held())
        return -1;
    if (!(seconds >= 0) || seconds > COMBINE_MAX_S) {
        kvdec_set_error(decoder, "invalid argument");
        return -1;
    }
    pi4_state* st = state_of(decoder, seconds > 0);
    if (seconds > 0 && !st) {
        kvdec_set_error(decoder, "out of memory");
        return -1;
    }
    if (st)
        st->history.set_window(seconds);
    kvdec_set_error(decoder, "");
    return 0;
}

int spot_frames(const pi4l_decoder* decoder, int index)
{
    if (!decoder)
        return -1;
    const kvdec_hold hold(const_cast<pi4l_decoder*>(decoder));
    if (!hold.held())
        return -1;
    const auto* st =
        static_cast<const pi4_state*>(kvdec_extension_of(const_cast<pi4l_decoder*>(decoder)));
    if (index < 0)
        return -1;
    if (!st)
        return -1;
    return static_cast<size_t>(index) < st->frames.size() ? st->frames[static_cast<size_t>(index)]
                                                          : -1;
}

}  // namespace

// The exports: default visibility here, the version script keeps them to pi4l_.
#pragma GCC visibility push(default)
extern "C" {

int pi4l_api_version(void) { return 1; }
const char* pi4l_version(void) { return "1.0.0"; }

void pi4l_settings_default(kvdec_settings* settings)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_settings_default(settings); });
}

pi4l_decoder* pi4l_create(void)
{
    return kv_capi<pi4l_decoder*>(nullptr, kv_capi_silent{},
                                  [] { return kvdec_create(KV_PROTO_PI4, kv_table_pi4()); });
}

void pi4l_destroy(pi4l_decoder* decoder)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvdec_destroy(decoder); });
}

int pi4l_set_known(pi4l_decoder* decoder, const char* callsigns)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_known(decoder, callsigns); });
}

int pi4l_decode(pi4l_decoder* decoder, const float* samples, int count, double rate,
                const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return decode_combined(decoder, samples, count, rate, settings, spots, 0.0, max_spots, -1);
    });
}

int pi4l_decode_recent(pi4l_decoder* decoder, const float* samples, int count, double rate,
                       const kvdec_settings* settings, kvdec_spot* spots, double window,
                       int max_spots)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        if (!decoder)
            return -1;
        if (!(window > 0))  // the checks of kvdec_decode_recent
            return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, window,
                                       max_spots);
        return decode_combined(decoder, samples, count, rate, settings, spots, window, max_spots,
                               -1);
    });
}

int pi4l_decode_recent_at(pi4l_decoder* decoder, const float* samples, int count, double rate,
                          const kvdec_settings* settings, kvdec_spot* spots, double window,
                          int max_spots, double block_end)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        if (!decoder)
            return -1;
        if (!(window > 0) || !std::isfinite(block_end) || !(block_end >= 0) || block_end > 1e13)
            return kvdec_decode_recent(decoder, samples, count, rate, settings, spots, -1.0,
                                       max_spots);
        const int64_t end_abs = std::llround(block_end * PI4_RATE);
        return decode_combined(decoder, samples, count, rate, settings, spots, window, max_spots,
                               end_abs);
    });
}

int pi4l_decode_iq_recent(pi4l_decoder* decoder, const float* iq, int count, double rate,
                          const kvdec_settings* settings, kvdec_spot* spots, double window,
                          int max_spots, int max_tiles)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] {
        return kvdec_decode_iq_recent(decoder, iq, count, rate, settings, spots, window, max_spots,
                                      max_tiles);
    });
}

int pi4l_set_combine(pi4l_decoder* decoder, double seconds)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return set_combine(decoder, seconds); });
}

int pi4l_spot_frames(const pi4l_decoder* decoder, int index)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return spot_frames(decoder, index); });
}

int pi4l_set_threads(pi4l_decoder* decoder, int threads)
{
    return kv_capi(-1, kvdec_say{decoder}, [&] { return kvdec_set_threads(decoder, threads); });
}

const char* pi4l_last_error(const pi4l_decoder* decoder) { return kvdec_error(decoder); }

const char* pi4l_proto_name(int protocol) { return protocol == KV_PROTO_PI4 ? "PI4" : ""; }

double pi4l_frame_seconds(void) { return PI4_PROTOCOL.frame_s; }

int pi4l_frame_step(const char* message, const char* locator, kvl_step* step)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return frame_step(message, locator, step); });
}

}  // extern "C"
#pragma GCC visibility pop
