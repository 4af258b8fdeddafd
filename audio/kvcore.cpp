// libkvcore: the transmitter and sound-card exports, the keying detector and
// the spot arbitration (see libkvcore.h).
#include "libkvcore.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "audio/kvaudio.h"
#include "core/kvcapi.h"
#include "core/kvclean.h"
#include "core/kvscan.h"
#include "tx/kvtx.h"

namespace {

constexpr double CHIP_S = 0.128;         // Op05 chip, seconds
constexpr int SCAN_HITS = 64;            // hits the keying scan may return
constexpr double SCAN_HALF_WIDTH = 300;  // the scan looks at least +-300 Hz wide
constexpr double SCAN_FLOOR_HZ = 100;    // and never below 100 Hz
constexpr double HIT_SLACK_HZ = 5;       // hits kept up to tol + 5 Hz from the centre
constexpr double HIT_SEP_HZ = 15;
constexpr double KEYING_DEPTH = 0.85;          // variance / squared mean of a keyed bin's power
constexpr double SAME_SIGNAL_HZ = 3 / CHIP_S;  // three bins of 1 / 0.128 s: 23.4375 Hz

bool is_pi4(const kvdec_spot& s) { return s.protocol == KV_PROTO_PI4; }

double frame_len(const kvdec_spot& s) { return s.end - s.start; }

int keyed(const float* samples, int count, double rate, const kvdec_settings* settings,
          kvl_keyed_hit* hits, int max_hits, double seconds, double threshold)
{
    // NaN rates and windows are refused with the small ones; a rate the scan's
    // int cannot hold as well.
    if (!samples || !settings || !hits || max_hits <= 0 || !(rate >= 4000) || rate > INT_MAX ||
        !(seconds >= 3))
        return -1;
    const double want = std::floor((2 * CHIP_S + seconds) * rate);
    const double n = std::min(want, static_cast<double>(count));
    const double g = std::floor(seconds / CHIP_S);  // window in chips
    if (std::trunc((std::floor(g / 2) + 8) * CHIP_S * rate) > n)
        return 0;  // too little audio (also for count <= 0)
    // From here g <= 2 n / (chip x rate): it fits an int.
    const int64_t len = static_cast<int64_t>(n);
    std::vector<double> x(samples + (count - len), samples + count);
    kv_clean_samples(x.data(), len);

    const double half = std::max(settings->tol, SCAN_HALF_WIDTH);
    const double f_lo = std::max(SCAN_FLOOR_HZ, settings->freq - half);
    const double f_hi = settings->freq + half;
    kv_hit found[SCAN_HITS];
    const int nf =
        kv_scan_w(x.data(), nullptr, len, static_cast<int>(rate), SCAN_HITS, found, CHIP_S, f_lo,
                  f_hi, threshold, HIT_SEP_HZ, KEYING_DEPTH, nullptr, static_cast<int>(g), 0);
    if (nf < 0)
        return -1;
    int written = 0;
    for (int i = 0; i < nf && written < max_hits; ++i) {
        if (std::fabs(found[i].freq - settings->freq) > settings->tol + HIT_SLACK_HZ)
            continue;
        hits[written++] = {found[i].freq, found[i].z};
    }
    return written;
}

int arbitrate(kvdec_spot* spots, int count)
{
    if (!spots || count < 2)
        return std::max(count, 0);
    std::vector<char> marked(static_cast<size_t>(count), 0);
    // One callsign twice within half a frame: the earlier report stays. The
    // callsign field is compared within its size, terminated or not.
    for (int i = 0; i < count; ++i) {
        if (is_pi4(spots[i]))
            continue;
        for (int j = 0; j < i; ++j) {
            if (marked[j] || is_pi4(spots[j]))
                continue;
            if (std::strncmp(spots[j].call, spots[i].call, sizeof spots[i].call) == 0 &&
                std::fabs(spots[j].start - spots[i].start) < frame_len(spots[i]) / 2) {
                marked[i] = 1;
                break;
            }
        }
    }
    // Two protocols on one signal: the one with the smaller contrast goes.
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count && !marked[i]; ++j) {
            const kvdec_spot &a = spots[i], &b = spots[j];
            if (marked[j] || is_pi4(a) || is_pi4(b) || a.protocol == b.protocol ||
                !(std::fabs(a.freq - b.freq) < SAME_SIGNAL_HZ))
                continue;
            const double overlap = std::min(a.end, b.end) - std::max(a.start, b.start);
            if (overlap > std::min(frame_len(a), frame_len(b)) / 2)
                marked[a.contrast < b.contrast ? i : j] = 1;
        }
    }
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (!marked[i])
            spots[kept++] = spots[i];
    return kept;
}

// The error setters kv_capi is given for the handles.
struct tx_say {
    kvtx_transmitter* tx;
    void operator()(const char* text) const noexcept { kvtx_fail(tx, text); }
};
struct audio_say {
    kva_audio* audio;
    void operator()(const char* text) const noexcept { kva_fail(audio, text); }
};

}  // namespace

// The exports: default visibility here, the version script keeps them to kvl_.
#pragma GCC visibility push(default)
extern "C" {

int kvl_api_version(void) { return 1; }
const char* kvl_version(void) { return "1.0.0"; }
double kvl_chip_seconds(void) { return CHIP_S; }

void kvl_tx_settings_default(kvl_tx_settings* settings)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvtx_settings_default(settings); });
}
kvtx_transmitter* kvl_tx_create(void)
{
    return kv_capi<kvtx_transmitter*>(nullptr, kv_capi_silent{}, [] { return kvtx_create(); });
}
void kvl_tx_destroy(kvtx_transmitter* tx)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvtx_destroy(tx); });
}
int kvl_tx_start(kvtx_transmitter* tx, const kvl_tx_settings* settings, const kvl_step* steps,
                 int nsteps)
{
    return kv_capi(-1, tx_say{tx}, [&] { return kvtx_start(tx, settings, steps, nsteps); });
}
int kvl_tx_render(kvtx_transmitter* tx, float* out, int n)
{
    return kv_capi(-1, tx_say{tx}, [&] { return kvtx_render(tx, out, n); });
}
void kvl_tx_stop(kvtx_transmitter* tx)
{
    kv_capi_void(tx_say{tx}, [&] { kvtx_stop(tx); });
}
int kvl_tx_set_level(kvtx_transmitter* tx, double level)
{
    return kv_capi(-1, tx_say{tx}, [&] { return kvtx_set_level(tx, level); });
}
void kvl_tx_status(const kvtx_transmitter* tx, kvl_tx_report* report)
{
    kv_capi_void(kv_capi_silent{}, [&] { kvtx_status(tx, report); });
}
const char* kvl_tx_last_error(const kvtx_transmitter* tx) { return kvtx_error(tx); }
double kvl_tx_step_seconds(const kvl_step* step)
{
    return kv_capi(-1.0, kv_capi_silent{}, [&] { return kvtx_step_seconds(step); });
}

int kvl_audio_available(void) { return kva_available(); }
int kvl_audio_device_count(void)
{
    return kv_capi(0, kv_capi_silent{}, [] { return kva_device_count(); });
}
int kvl_audio_device_info(int index, kvl_audio_device* device)
{
    return kv_capi(-1, kv_capi_silent{}, [&] { return kva_device_info(index, device); });
}
kva_audio* kvl_audio_create(void)
{
    return kv_capi<kva_audio*>(nullptr, kv_capi_silent{}, [] { return kva_create(); });
}
void kvl_audio_destroy(kva_audio* audio)
{
    kv_capi_void(kv_capi_silent{}, [&] { kva_destroy(audio); });
}
int kvl_audio_start_input(kva_audio* audio, int device, int rate, double seconds)
{
    return kv_capi(-1, audio_say{audio},
                   [&] { return kva_start_input(audio, device, rate, seconds); });
}
int kvl_audio_last(kva_audio* audio, float* dst, int count)
{
    return kv_capi(-1, audio_say{audio}, [&] { return kva_last(audio, dst, count); });
}
int kvl_audio_push(kva_audio* audio, const float* samples, int frames, int channels)
{
    return kv_capi(-1, audio_say{audio},
                   [&] { return kva_push(audio, samples, frames, channels); });
}
int kvl_audio_start_input_iq(kva_audio* audio, int device, int rate, double seconds, int swap)
{
    return kva_start_input_iq(audio, device, rate, seconds, swap);
}
int kvl_audio_push_iq(kva_audio* audio, const float* frames, int count)
{
    return kva_push_iq(audio, frames, count);
}
int kvl_audio_last_iq(kva_audio* audio, float* dst, int count)
{
    return kva_last_iq(audio, dst, count);
}
void kvl_audio_input_stats(kva_audio* audio, kvl_audio_stats* stats)
{
    kv_capi_void(audio_say{audio}, [&] { kva_input_stats(audio, stats); });
}
void kvl_audio_stop_input(kva_audio* audio)
{
    kv_capi_void(audio_say{audio}, [&] { kva_stop_input(audio); });
}
int kvl_audio_start_output(kva_audio* audio, int device, kvtx_transmitter* tx)
{
    return kv_capi(-1, audio_say{audio}, [&] { return kva_start_output(audio, device, tx); });
}
int kvl_audio_output_active(kva_audio* audio)
{
    return kv_capi(0, audio_say{audio}, [&] { return kva_output_active(audio); });
}
int kvl_audio_start_output_at(kva_audio* audio, int device, kvtx_transmitter* tx, double when)
{
    return kv_capi(-1, audio_say{audio},
                   [&] { return kva_start_output_at(audio, device, tx, when); });
}
double kvl_audio_output_started(kva_audio* audio)
{
    return kv_capi(0.0, audio_say{audio}, [&] { return kva_output_started(audio); });
}
double kvl_audio_output_latency(kva_audio* audio)
{
    return kv_capi(0.0, audio_say{audio}, [&] { return kva_output_latency(audio); });
}
void kvl_audio_stop_output(kva_audio* audio)
{
    kv_capi_void(audio_say{audio}, [&] { kva_stop_output(audio); });
}
const char* kvl_audio_last_error(const kva_audio* audio) { return kva_error(audio); }

int kvl_keyed(const float* samples, int count, double rate, const kvdec_settings* settings,
              kvl_keyed_hit* hits, int max_hits, double seconds, double threshold)
{
    // No handle, no text: -1 is the report.
    return kv_capi(-1, kv_capi_silent{}, [&] {
        return keyed(samples, count, rate, settings, hits, max_hits, seconds, threshold);
    });
}

int kvl_arbitrate(kvdec_spot* spots, int count)
{
    // Without memory for its marks it keeps every spot.
    return kv_capi(std::max(count, 0), kv_capi_silent{}, [&] { return arbitrate(spots, count); });
}

}  // extern "C"
#pragma GCC visibility pop
