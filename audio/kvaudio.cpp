#include "audio/kvaudio_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

// The callbacks share these words with the program's thread and must take no
// lock, so none of them may fall back to a locked emulation.
static_assert(std::atomic<int32_t>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<double>::is_always_lock_free);

namespace {

// 0 = PortAudio not initialised yet, 1 = initialised, -1 = initialisation
// failed (never retried) or PortAudio was terminated at exit.
int pa_state = 0;

// libjack's notification thread walks its client's port list without a lock
// (the latency callback after a graph change) while PortAudio unregisters the
// ports of a stream it closes, and PortAudio's JACK streams of one process
// share one client. So streams are started, stopped and closed one at a time
// (stream_lock), and a JACK stream is closed, or the client ended, only once
// the notifications of the graph change before have had time to run.
std::mutex stream_lock;
std::chrono::steady_clock::time_point jack_settled;  // under stream_lock

// A few periods of the server, guessed from the stream's latency (about one
// or two periods in PortAudio's JACK host API), within 0.1-0.5 s.
std::chrono::duration<double> settle_time(PaStream* s)
{
    const PaStreamInfo* si = Pa_GetStreamInfo(s);
    const double lat = si ? std::max(si->inputLatency, si->outputLatency) : 0.0;
    return std::chrono::duration<double>(std::clamp(4.0 * lat, 0.1, 0.5));
}

// Runs one start, stop or close of stream s (its graph change) under
// stream_lock: a close first waits until the last change has settled.
template <class Change>
PaError change_stream(PaStream* s, bool closing, Change change)
{
    const std::lock_guard<std::mutex> hold(stream_lock);
    const bool jack = Pa_GetStreamHostApiType(s) == paJACK;
    const auto gap = jack ? settle_time(s) : std::chrono::duration<double>(0);
    if (jack && closing)
        std::this_thread::sleep_until(jack_settled);
    const PaError e = change(s);
    if (jack)
        jack_settled = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
    return e;
}

void pa_atexit()
{
    if (pa_state == 1) {
        pa_state = -1;  // streams still open are closed by Pa_Terminate; forget them
        const std::lock_guard<std::mutex> hold(stream_lock);
        std::this_thread::sleep_until(jack_settled);
        Pa_Terminate();
    }
}

bool pa_ready()
{
    if (pa_state == 0) {
        if (Pa_Initialize() == paNoError) {
            pa_state = 1;
            std::atexit(pa_atexit);
        } else {
            pa_state = -1;
        }
    }
    return pa_state == 1;
}

void set_err(kva_audio* a, const char* text, const char* detail = nullptr)
{
    if (detail)
        std::snprintf(a->err, sizeof a->err, "%s: %s", text, detail);
    else
        std::snprintf(a->err, sizeof a->err, "%s", text);
}

double db_or_floor(double v) { return v > 1e-6 ? 20.0 * std::log10(v) : -120.0; }

double utc_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

void free_capture(kva_audio* a)
{
    a->running = 0;
    a->taps.reset();
    a->hist.reset();
    a->ring.reset();
    a->rate_in = a->decim = a->rate = a->ntaps = 0;
    a->hist_pos = a->phase = 0;
    a->ring_len = 0;
    a->written.store(0, std::memory_order_relaxed);
    a->blk_peak = a->blk_sum = 0.0;
    a->blk_count = a->blk_len = 0;
    a->peak_db.store(-120.0, std::memory_order_relaxed);
    a->rms_db.store(-120.0, std::memory_order_relaxed);
    a->overruns.store(0, std::memory_order_relaxed);
    a->in_latency = 0.0;
    a->in_channels = 0;
    a->iq = 0;
}

// A device (index, or -1 for the default) that has channels in the wanted
// direction; null otherwise. PortAudio must be initialised.
const PaDeviceInfo* pick_device(int* device, bool input)
{
    if (*device == KVL_AUDIO_DEFAULT)
        *device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (*device < 0 || *device >= Pa_GetDeviceCount())
        return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(*device);
    if (!info || (input ? info->maxInputChannels : info->maxOutputChannels) < 1)
        return nullptr;
    return info;
}

// Pa_OpenStream under stream_lock: its ports join the client's list.
PaError open_stream(PaStream** s, const PaStreamParameters* in, const PaStreamParameters* out,
                    double rate, PaStreamFlags flags, PaStreamCallback* cb, void* user)
{
    const std::lock_guard<std::mutex> hold(stream_lock);
    return Pa_OpenStream(s, in, out, rate, paFramesPerBufferUnspecified, flags, cb, user);
}

// Stops and closes a stream (unless PortAudio is gone already) and forgets it.
void close_stream(PaStream** s)
{
    if (*s && pa_state == 1) {
        change_stream(*s, false, Pa_StopStream);
        change_stream(*s, true, Pa_CloseStream);
    }
    *s = nullptr;
}

void copy_text(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

// One sample's level into the 100 ms block statistics (producer side).
void block_stats(kva_audio* a, double magnitude, double power)
{
    a->blk_peak = std::max(a->blk_peak, magnitude);
    a->blk_sum += power;
    if (++a->blk_count >= a->blk_len) {
        a->peak_db.store(db_or_floor(a->blk_peak), std::memory_order_relaxed);
        a->rms_db.store(db_or_floor(std::sqrt(a->blk_sum / a->blk_count)),
                        std::memory_order_relaxed);
        a->blk_peak = a->blk_sum = 0.0;
        a->blk_count = 0;
    }
}

}  // namespace

int setup_capture(kva_audio* a, int rate, double seconds)
{
    free_capture(a);
    const int d = std::max(1, rate / 11025);
    const int c = rate / d;
    const int t = rate < 22050 ? 1 : 16 * d + 1;
    const double n = std::max(double(c), std::floor(double(c) * seconds));
    if (!(n < 4e15))  // not representable as a ring length
        return -1;
    std::unique_ptr<float[]> taps(new (std::nothrow) float[t]);
    std::unique_ptr<float[]> hist(new (std::nothrow) float[t]());
    // The ring is not cleared: only samples below W are ever read.
    std::unique_ptr<float[]> ring(new (std::nothrow) float[size_t(n)]);
    if (!taps || !hist || !ring)
        return -1;

    if (t == 1) {
        taps[0] = 1.0f;
    } else {
        // Blackman-windowed sinc, M = 16 D, cut-off f = 0.4 C / R cycles per sample.
        const int m = t - 1;
        const double f = 0.4 * c / rate;
        std::unique_ptr<double[]> h(new (std::nothrow) double[t]);
        if (!h)
            return -1;
        double sum = 0.0;
        for (int i = 0; i <= m; ++i) {
            const double x = i - m / 2.0;
            const double sinc = x == 0.0 ? 2.0 * f : std::sin(2.0 * M_PI * f * x) / (M_PI * x);
            const double w =
                0.42 - 0.5 * std::cos(2.0 * M_PI * i / m) + 0.08 * std::cos(4.0 * M_PI * i / m);
            h[i] = sinc * w;
            sum += h[i];
        }
        for (int i = 0; i < t; ++i)
            taps[i] = float(h[i] / sum);
    }

    a->rate_in = rate;
    a->decim = d;
    a->rate = c;
    a->ntaps = t;
    a->taps = std::move(taps);
    a->hist = std::move(hist);
    a->ring = std::move(ring);
    a->ring_len = int64_t(n);
    a->blk_len = std::max(1, c / 10);
    return 0;
}

void feed(kva_audio* a, const float* samples, long frames, int channels)
{
    const int t = a->ntaps;
    const float* taps = a->taps.get();
    float* hist = a->hist.get();
    float* ring = a->ring.get();
    const int64_t n = a->ring_len;
    int64_t w = a->written.load(std::memory_order_relaxed);  // only this thread writes it
    for (long i = 0; i < frames; ++i) {
        const float* frame = samples + i * channels;
        double mono = 0.0;
        for (int k = 0; k < channels; ++k)
            mono += frame[k];
        hist[a->hist_pos] = float(mono / channels);
        if (++a->hist_pos == t)
            a->hist_pos = 0;
        if (++a->phase < a->decim)
            continue;
        a->phase = 0;

        // Dot product of the T newest values (oldest at hist_pos) with the taps.
        const int p = a->hist_pos;
        double acc = 0.0;
        for (int j = 0; j < t - p; ++j)
            acc += double(taps[j]) * hist[p + j];
        for (int j = t - p; j < t; ++j)
            acc += double(taps[j]) * hist[j - (t - p)];
        const float y = float(acc);
        ring[w % n] = y;
        ++w;

        block_stats(a, std::fabs(double(y)), double(y) * y);
    }
    a->written.store(w, std::memory_order_release);
}

int setup_capture_iq(kva_audio* a, int rate, double seconds, bool swap)
{
    free_capture(a);
    const double n = std::max(double(rate), std::floor(double(rate) * seconds));
    if (!(n < 2e15))
        return -1;
    std::unique_ptr<float[]> ring(new (std::nothrow) float[2 * size_t(n)]);
    if (!ring)
        return -1;
    a->rate_in = a->rate = rate;
    a->decim = 1;
    a->ring = std::move(ring);
    a->ring_len = int64_t(n);
    a->blk_len = std::max(1, rate / 10);
    a->iq = swap ? 2 : 1;
    return 0;
}

void feed_iq(kva_audio* a, const float* samples, long frames, int channels)
{
    float* ring = a->ring.get();
    const int64_t n = a->ring_len;
    const int li = a->iq == 2 ? 1 : 0;                       // where I is in a frame
    int64_t w = a->written.load(std::memory_order_relaxed);  // only this thread writes it
    for (long k = 0; k < frames; ++k) {
        const float* frame = samples + k * channels;
        const float i = frame[li], q = frame[1 - li];
        float* slot = ring + 2 * (w % n);
        slot[0] = i;
        slot[1] = q;
        ++w;
        // The level of the complex sample: |I + jQ|, full scale 1 on each rail.
        const double p = double(i) * i + double(q) * q;
        block_stats(a, std::sqrt(p), p);
    }
    a->written.store(w, std::memory_order_release);
}

int in_cb(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
          PaStreamCallbackFlags flags, void* user)
{
    auto* a = static_cast<kva_audio*>(user);
    if (flags & paInputOverflow)
        a->overruns.fetch_add(1, std::memory_order_relaxed);
    if (input && a->iq)
        feed_iq(a, static_cast<const float*>(input), long(frames), a->in_channels);
    else if (input)
        feed(a, static_cast<const float*>(input), long(frames), a->in_channels);
    return paContinue;
}

int out_cb(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
           PaStreamCallbackFlags, void* user)
{
    auto* a = static_cast<kva_audio*>(user);
    float* out = static_cast<float*>(output);
    const int ch = a->out_channels;
    const long f = long(frames);
    const double rate = kvtx_rate(a->tx);
    long pos = 0;
    int result = paContinue;

    if (!a->started.load(std::memory_order_relaxed)) {
        double lat = a->out_latency;
        if (time && time->outputBufferDacTime > 0 && time->currentTime > 0)
            lat = time->outputBufferDacTime - time->currentTime;
        if (!(lat >= 0.0 && lat < 5.0))
            lat = a->out_latency;
        const double heard = utc_now() + lat;  // when the first frame of this buffer is heard
        long k = 0;
        if (a->when > 0.0 && rate > 0.0) {
            const double kk = std::floor(rate * (a->when - heard) + 0.5);
            if (kk >= double(f)) {
                std::memset(out, 0, sizeof(float) * size_t(f) * ch);
                a->out_callbacks.fetch_add(1, std::memory_order_release);
                return paContinue;
            }
            k = kk > 0.0 ? long(kk) : 0;
        }
        std::memset(out, 0, sizeof(float) * size_t(k) * ch);
        pos = k;
        a->start_time.store(heard + (rate > 0.0 ? double(k) / rate : 0.0),
                            std::memory_order_relaxed);
        a->started.store(1, std::memory_order_release);
    }

    float buf[1024];
    while (pos < f) {
        const int want = int(std::min<long>(1024, f - pos));
        const int got = kvtx_render(a->tx, buf, want);
        if (got <= 0) {
            result = paComplete;
            break;
        }
        float* o = out + pos * ch;
        for (int i = 0; i < got; ++i)
            for (int c = 0; c < ch; ++c)
                *o++ = buf[i];
        pos += got;
        if (got < want)
            break;
    }
    if (pos < f)
        std::memset(out + pos * ch, 0, sizeof(float) * size_t(f - pos) * ch);
    a->out_callbacks.fetch_add(1, std::memory_order_release);
    return result;
}

int kva_available() { return 1; }

int kva_device_count()
{
    if (!pa_ready())
        return 0;
    return std::max(0, int(Pa_GetDeviceCount()));
}

int kva_device_info(int index, kvl_audio_device* device)
{
    if (!device)
        return -1;
    std::memset(device, 0, sizeof *device);
    if (!pa_ready() || index < 0 || index >= Pa_GetDeviceCount())
        return -1;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info)
        return -1;
    copy_text(device->name, sizeof device->name, info->name);
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    copy_text(device->host_api, sizeof device->host_api, api ? api->name : nullptr);
    device->max_input_channels = info->maxInputChannels;
    device->max_output_channels = info->maxOutputChannels;
    device->default_rate = info->defaultSampleRate;
    device->is_default_input = index == Pa_GetDefaultInputDevice();
    device->is_default_output = index == Pa_GetDefaultOutputDevice();
    return 0;
}

kva_audio* kva_create() { return new (std::nothrow) kva_audio{}; }

void kva_destroy(kva_audio* a)
{
    if (!a)
        return;
    kva_stop_output(a);
    kva_stop_input(a);
    delete a;
}

namespace {

int setup_ring(kva_audio* a, int rate, double seconds, int iq)
{
    return iq ? setup_capture_iq(a, rate, seconds, iq == 2) : setup_capture(a, rate, seconds);
}

// The capture of kva_start_input (iq 0) and kva_start_input_iq (iq 1, or 2
// swapped): the ring, and the stream of a device unless KVL_AUDIO_NONE.
int start_input(kva_audio* a, int device, int rate, double seconds, int iq)
{
    if (!a)
        return -1;
    a->err[0] = '\0';
    kva_stop_input(a);
    if (!(seconds > 0.0))
        seconds = 60.0;

    if (device == KVL_AUDIO_NONE) {
        if (rate < 8000 || rate > 384000) {
            set_err(a, "rate out of range (8000-384000 Hz)");
            return -1;
        }
        if (setup_ring(a, rate, seconds, iq) != 0) {
            set_err(a, "out of memory");
            return -1;
        }
        a->running = 1;
        return 0;
    }

    if (!pa_ready()) {
        set_err(a, "PortAudio initialization failed");
        return -1;
    }
    const PaDeviceInfo* info = pick_device(&device, true);
    if (!info) {
        set_err(a, "no such input device");
        return -1;
    }
    if (rate <= 0)
        rate = int(info->defaultSampleRate);

    PaStreamParameters in{};
    in.device = device;
    if (iq && info->maxInputChannels < 2) {
        set_err(a, "I/Q needs an input device of two channels");
        return -1;
    }
    if (iq && rate > 192000) {
        set_err(a, "I/Q rate out of range (at most 192000 Hz)");
        return -1;
    }
    in.channelCount = info->maxInputChannels < 2 ? 1 : 2;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultHighInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;
    if (setup_ring(a, rate, seconds, iq) != 0) {
        set_err(a, "out of memory");
        return -1;
    }
    a->in_channels = in.channelCount;

    PaStream* s = nullptr;
    PaError e = open_stream(&s, &in, nullptr, rate, paNoFlag, in_cb, a);
    if (e == paNoError) {
        a->in_stream = s;
        e = change_stream(s, false, Pa_StartStream);
    }
    if (e != paNoError) {
        close_stream(&a->in_stream);
        free_capture(a);
        set_err(a, "cannot open the input device", Pa_GetErrorText(e));
        return -1;
    }
    const PaStreamInfo* si = Pa_GetStreamInfo(a->in_stream);
    a->in_latency = si ? si->inputLatency : 0.0;
    a->running = 1;
    return 0;
}

}  // namespace

int kva_start_input(kva_audio* a, int device, int rate, double seconds)
{
    return start_input(a, device, rate, seconds, 0);
}

int kva_start_input_iq(kva_audio* a, int device, int rate, double seconds, int swap)
{
    return start_input(a, device, rate, seconds, swap ? 2 : 1);
}

int kva_push(kva_audio* a, const float* samples, int frames, int channels)
{
    if (!a)
        return -1;
    a->err[0] = '\0';
    if (!a->running || !samples || frames < 0 || channels < 1 || channels > KVA_MAX_PUSH_CHANNELS)
        return -1;
    if (a->in_stream) {
        set_err(a, "push needs device KVL_AUDIO_NONE");
        return -1;
    }
    if (a->iq) {
        set_err(a, "the capture is I/Q: push with kvl_audio_push_iq");
        return -1;
    }
    feed(a, samples, frames, channels);
    return frames;
}

int kva_push_iq(kva_audio* a, const float* frames, int count)
{
    if (!a)
        return -1;
    a->err[0] = '\0';
    if (!a->running || !frames || count < 0)
        return -1;
    if (a->in_stream || !a->iq) {
        set_err(a, "push_iq needs an I/Q capture of device KVL_AUDIO_NONE");
        return -1;
    }
    feed_iq(a, frames, count, 2);
    return count;
}

namespace {

// The newest up to count samples of the ring, each of `width` floats (1 mono,
// 2 I/Q). Their number.
int copy_last(kva_audio* a, float* dst, int count, int width)
{
    if (!a || !a->running || !dst || count <= 0)
        return 0;
    const int64_t w = a->written.load(std::memory_order_acquire);
    const int64_t n = a->ring_len;
    // While a device stream runs, the producer keeps writing during the copy:
    // keep a slack of up to one second between the oldest sample copied and
    // the slot the producer writes next.
    const int64_t avail = a->in_stream ? n - std::min<int64_t>(a->rate, n / 2) : n;
    const int64_t m = std::min<int64_t>({int64_t(count), w, avail});
    if (m <= 0)
        return 0;
    const int64_t first = (w - m) % n;
    const int64_t part = std::min(m, n - first);
    const float* ring = a->ring.get();
    std::memcpy(dst, ring + width * first, sizeof(float) * size_t(width * part));
    std::memcpy(dst + width * part, ring, sizeof(float) * size_t(width * (m - part)));
    return int(m);
}

}  // namespace

int kva_last(kva_audio* a, float* dst, int count)
{
    return a && a->iq ? 0 : copy_last(a, dst, count, 1);
}

int kva_last_iq(kva_audio* a, float* dst, int count)
{
    return a && a->iq ? copy_last(a, dst, count, 2) : 0;
}

void kva_input_stats(kva_audio* a, kvl_audio_stats* stats)
{
    if (!stats)
        return;
    *stats = kvl_audio_stats{-120.0, -120.0, 0.0, 0.0, 0, 0};
    if (!a || !a->running)
        return;
    stats->peak_dbfs = a->peak_db.load(std::memory_order_relaxed);
    stats->rms_dbfs = a->rms_db.load(std::memory_order_relaxed);
    stats->seconds = double(a->written.load(std::memory_order_acquire)) / a->rate;
    stats->latency = a->in_latency;
    stats->overruns = a->overruns.load(std::memory_order_relaxed);
    stats->rate = a->rate;
}

void kva_stop_input(kva_audio* a)
{
    if (!a)
        return;
    close_stream(&a->in_stream);
    // Pairs with the release in the last callback: its writes are done before
    // the buffers go.
    (void)a->written.load(std::memory_order_acquire);
    free_capture(a);
}

int kva_start_output(kva_audio* a, int device, kvtx_transmitter* tx)
{
    return kva_start_output_at(a, device, tx, 0.0);
}

int kva_start_output_at(kva_audio* a, int device, kvtx_transmitter* tx, double when)
{
    if (!a)
        return -1;
    a->err[0] = '\0';
    kva_stop_output(a);
    a->started.store(0, std::memory_order_relaxed);
    a->start_time.store(0.0, std::memory_order_relaxed);
    a->out_latency = 0.0;
    a->when = when;

    if (!tx || kvtx_rate(tx) <= 0) {
        set_err(a, "no transmit sequence prepared");
        return -1;
    }
    if (!pa_ready()) {
        set_err(a, "PortAudio initialization failed");
        return -1;
    }
    const PaDeviceInfo* info = pick_device(&device, false);
    if (!info) {
        set_err(a, "no such output device");
        return -1;
    }

    PaStreamParameters out{};
    out.device = device;
    out.channelCount = info->maxOutputChannels < 2 ? 1 : 2;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultHighOutputLatency;
    out.hostApiSpecificStreamInfo = nullptr;
    a->tx = tx;
    a->out_channels = out.channelCount;

    PaStream* s = nullptr;
    PaError e = open_stream(&s, nullptr, &out, kvtx_rate(tx), paClipOff, out_cb, a);
    if (e == paNoError) {
        a->out_stream = s;
        const PaStreamInfo* si = Pa_GetStreamInfo(a->out_stream);
        a->out_latency = si ? si->outputLatency : 0.0;
        e = change_stream(a->out_stream, false, Pa_StartStream);
    }
    if (e != paNoError) {
        close_stream(&a->out_stream);
        a->tx = nullptr;
        set_err(a, "cannot open the output device", Pa_GetErrorText(e));
        return -1;
    }
    return 0;
}

int kva_output_active(kva_audio* a)
{
    if (!a || !a->out_stream || pa_state != 1)
        return 0;
    return Pa_IsStreamActive(a->out_stream) == 1 ? 1 : 0;
}

double kva_output_started(kva_audio* a)
{
    if (!a || !a->started.load(std::memory_order_acquire))
        return 0.0;
    return a->start_time.load(std::memory_order_relaxed);
}

double kva_output_latency(kva_audio* a) { return a ? a->out_latency : 0.0; }

void kva_stop_output(kva_audio* a)
{
    if (!a)
        return;
    close_stream(&a->out_stream);
    // Pairs with the release at the end of every output callback.
    (void)a->out_callbacks.load(std::memory_order_acquire);
    a->tx = nullptr;
}

const char* kva_error(const kva_audio* a) { return a ? a->err : "no audio"; }

void kva_fail(kva_audio* a, const char* text)
{
    if (a)
        set_err(a, text);
}
