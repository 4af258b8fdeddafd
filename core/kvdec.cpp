// Decoder object (see kvdec.h).
#include "core/kvdec.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/kvbb.h"
#include "core/kvclean.h"
#include "core/kvoom.h"
#include "core/kvpipe.h"
#include "core/kvwideraw.h"

struct kvdec_decoder {
    int mask = 0;
    const kv_protocol_table* table = nullptr;
    char names[KVDEC_MAX_KNOWN][12]{};
    int names_count = 0;
    int deep_coherent = 0;           // OPERA: coherent deep search as well
    int threads = 1;                 // worker threads of the searches; 0 = one per core
    int combine = 0;                 // repeated frames combined: at most this many; 0 = off
    int frames[KVDEC_PIPE_SPOTS]{};  // frames combined per spot of the last decode
    int spots = 0;                   // spots of the last decode
    std::vector<double> samples;     // the block as doubles; only grows
    char error[KVDEC_ERROR_LEN]{};
    std::atomic_flag busy;  // set while a call runs on the object (clear when made)
    uint64_t id = 0;        // tells a new object from a freed one at the same address
    // The thread that holds the object, and how deep (a library's call that
    // holds it while it calls the object's own functions).
    std::atomic<std::thread::id> owner{};
    int depth = 0;
    std::unique_ptr<kvdec_extension> extension;  // a library's own state
};

namespace {

constexpr const char* BUSY_TEXT = "decoder in use by another thread";

std::atomic<uint64_t> next_id{1};

// The object this thread was last turned away from, as kvdec_error reports it:
// the object's own text belongs to the thread that holds it.
struct refusal {
    const kvdec_decoder* decoder = nullptr;
    uint64_t id = 0;
};
thread_local refusal refused;

bool refused_here(const kvdec_decoder* d) { return refused.decoder == d && refused.id == d->id; }

// Taken at the entry of every call on an object: a second thread finds the
// flag set and is turned away instead of racing on the buffers.
// The calling thread takes d (again, when it holds it already); false when
// another thread holds it.
bool enter(kvdec_decoder* d)
{
    const std::thread::id me = std::this_thread::get_id();
    if (d->owner.load(std::memory_order_acquire) == me) {
        ++d->depth;
        return true;
    }
    if (d->busy.test_and_set(std::memory_order_acquire)) {
        refused = {d, d->id};
        return false;
    }
    d->owner.store(me, std::memory_order_release);
    d->depth = 1;
    if (refused_here(d))
        refused = {};
    return true;
}

void leave(kvdec_decoder* d)
{
    if (--d->depth == 0) {
        d->owner.store(std::thread::id(), std::memory_order_release);
        d->busy.clear(std::memory_order_release);
    }
}

class object_use {
public:
    explicit object_use(kvdec_decoder* d) : d_(d), held_(enter(d)) {}
    ~object_use()
    {
        if (held_)
            leave(d_);
    }
    object_use(const object_use&) = delete;
    object_use& operator=(const object_use&) = delete;
    bool held() const { return held_; }

private:
    kvdec_decoder* d_;
    bool held_;
};

void set_error(kvdec_decoder* d, const char* text)
{
    std::snprintf(d->error, sizeof d->error, "%s", text);
}

bool is_separator(char c)
{
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c));
}

// Cuts at keep characters or at the buffer, whichever is shorter, and always terminates. size must
// be at least 1, or size - 1 would wrap around.
void copy_text(char* out, size_t size, const char* text, size_t keep)
{
    size_t n = std::strlen(text);
    if (n > keep)
        n = keep;
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The first row of the object's protocols: it decides how names are kept.
const kv_protocol* first_row(const kvdec_decoder* d)
{
    for (int r = 0; r < d->table->count; ++r) {
        const kv_protocol* row = d->table->rows[r];
        if (row && (row->bit & d->mask & d->table->decode))
            return row;
    }
    return nullptr;
}

// Stores one upper-case name; false when the object's protocol cannot use it.
bool add_name(kvdec_decoder* d, const char* name)
{
    const kv_protocol* row = first_row(d);
    char* out = d->names[d->names_count];
    if (row && row->known_name) {
        char kept[12];
        if (row->known_name(name, kept) != 0)
            return false;
        copy_text(out, sizeof d->names[0], kept, 11);
    } else {
        if (std::strlen(name) > 11)
            return false;
        copy_text(out, sizeof d->names[0], name, 11);
    }
    d->names_count++;
    return true;
}

}  // namespace

void kvdec_settings_default(kvdec_settings* settings)
{
    if (!settings)
        return;
    kv_params p;
    kv_params_default(&p);
    *settings = kvdec_settings{};
    settings->protocols = 7;
    settings->deep_search = 1;
    settings->freq = p.freq;
    settings->tol = p.tol;
    settings->end_min = p.end_min;
    settings->end_max = p.end_max;
    settings->pi4_freq = p.pi4.freq;
    settings->pi4_tol = p.pi4.tol;
}

kvdec_decoder* kvdec_create(int mask, const kv_protocol_table* table)
{
    if (!table)
        return nullptr;
    kvdec_decoder* d = new (std::nothrow) kvdec_decoder;
    if (d) {
        d->mask = mask;
        d->table = table;
        d->id = next_id.fetch_add(1, std::memory_order_relaxed);
    }
    return d;
}

void kvdec_destroy(kvdec_decoder* decoder) { delete decoder; }

int kvdec_set_known(kvdec_decoder* decoder, const char* text)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    // A list refused whole leaves the earlier one in force.
    char earlier[KVDEC_MAX_KNOWN][12];
    const int earlier_count = decoder->names_count;
    std::memcpy(earlier, decoder->names, sizeof earlier);
    decoder->names_count = 0;
    decoder->error[0] = '\0';
    if (!text)
        return 0;
    const char* s = text;
    while (*s) {
        if (is_separator(*s)) {
            ++s;
            continue;
        }
        char name[16];
        size_t n = 0;
        for (; *s && !is_separator(*s); ++s)
            if (n < 15)
                name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
        name[n] = '\0';
        if (decoder->names_count == KVDEC_MAX_KNOWN) {
            std::memcpy(decoder->names, earlier, sizeof earlier);
            decoder->names_count = earlier_count;
            set_error(decoder, "too many known callsigns (max 256)");
            return -1;
        }
        add_name(decoder, name);  // a name the object's protocol cannot use is skipped
    }
    return decoder->names_count;
}

int kvdec_set_threads(kvdec_decoder* decoder, int threads)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    if (threads < 0 || threads > KVDEC_MAX_THREADS) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    decoder->threads = threads;
    decoder->error[0] = '\0';
    return 0;
}

int kvdec_set_combine(kvdec_decoder* decoder, int frames)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    if (frames < 0 || frames > KVDEC_MAX_COMBINE) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    decoder->combine = frames;
    decoder->error[0] = '\0';
    return 0;
}

int kvdec_spot_frames(kvdec_decoder* decoder, int index)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    if (index < 0 || index >= decoder->spots) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    decoder->error[0] = '\0';
    return decoder->frames[index];
}

int kvdec_set_coherent(kvdec_decoder* decoder, int on)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    decoder->deep_coherent = on ? 1 : 0;
    decoder->error[0] = '\0';
    return 0;
}

namespace {

// The checks every decode call makes and the protocols it serves: kGoOn with
// *protocols set, 0 when the object serves none of those asked for, or -1.
constexpr int kGoOn = 1;
int check_call(kvdec_decoder* decoder, const float* samples, int count, double rate,
               const kvdec_settings* settings, kvdec_spot* spots, int max_spots, int* protocols)
{
    decoder->error[0] = '\0';
    decoder->spots = 0;
    // Rates reach the pipeline as whole Hz; NaN and rates beyond int fail here.
    if (!samples || !settings || count <= 0 || !(rate > 0) || rate > INT_MAX || max_spots < 0 ||
        (max_spots > 0 && !spots)) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    int known_bits = 0;  // every protocol of the table
    for (int r = 0; r < decoder->table->count; ++r)
        known_bits |= decoder->table->rows[r] ? decoder->table->rows[r]->bit : 0;
    if ((settings->protocols & known_bits) == 0) {
        set_error(decoder, "no protocol selected");
        return -1;
    }
    *protocols = settings->protocols & decoder->mask;
    return *protocols == 0 ? 0 : kGoOn;
}

// The pipeline's parameters of one call. 0, or -1 with the error set.
int make_params(kvdec_decoder* decoder, const kvdec_settings* settings, int protocols, kv_params* p)
{
    kv_params_default(p);
    p->protocols = protocols;
    if (settings->pi4_freq > 0)
        p->pi4.freq = settings->pi4_freq;
    if (settings->pi4_tol > 0)
        p->pi4.tol = settings->pi4_tol;
    p->freq = settings->freq;
    p->tol = settings->tol;
    p->end_min = settings->end_min;
    p->end_max = settings->end_max;
    p->spread_width = settings->spread_width > 0 ? settings->spread_width : 0;
    p->deep_search = settings->deep_search ? 1 : 0;
    p->known_only = settings->known_only ? 1 : 0;
    p->opera.deep_coherent = decoder->deep_coherent;
    p->threads = decoder->threads;
    p->combine = decoder->combine;
    if (decoder->names_count > 0) {
        p->known_names = decoder->names;
        p->known_names_count = decoder->names_count;
    }
    if (p->known_only && decoder->names_count == 0) {
        set_error(decoder, "known_only needs a list of known callsigns (set_known)");
        return -1;
    }
    return 0;
}

// The object's sample buffer holding at least n doubles; false when out of memory.
bool grow_samples(kvdec_decoder* decoder, size_t n)
{
    if (decoder->samples.size() >= n)
        return true;
    try {
        std::vector<double> grown(n);
        decoder->samples.swap(grown);
    } catch (const std::bad_alloc&) {
        set_error(decoder, "out of memory");
        return false;
    }
    return true;
}

// The pipeline's spots into the caller's records, at most max_spots. Their number.
int put_spots(kvdec_decoder* decoder, const kv_spot* found, int n, kvdec_spot* spots, int max_spots)
{
    if (max_spots == 0)
        return n;  // a count without room: how many were found
    if (n > max_spots)
        n = max_spots;
    for (int i = 0; i < n; ++i) {
        const kv_spot& s = found[i];
        kvdec_spot* out = &spots[i];
        *out = kvdec_spot{};
        copy_text(out->call, sizeof out->call, s.call, 11);
        copy_text(out->locator, sizeof out->locator, s.locator, 7);
        out->protocol = s.protocol;
        out->deep = s.deep;
        out->start = s.dt;
        const kv_protocol* row = kv_protocol_find(decoder->table, s.protocol);
        out->end = s.dt + (row ? row->frame_s : 0.0);
        out->freq = s.freq;
        out->snr = s.snr;
        out->drift = s.drift;
        // Contrast is a quantity of keyed frames only.
        out->contrast = row && row->pass && row->pass->step ? s.contrast : 0;
        decoder->frames[i] = s.frames;
    }
    decoder->spots = n;
    return n;
}

// The settings of a decode-recent call: the frames that ended in the last
// window seconds of a block of seconds.
kvdec_settings recent_settings(const kvdec_settings* settings, double seconds, double window)
{
    kvdec_settings recent = *settings;
    recent.end_max = seconds;
    recent.end_min = seconds - window;
    return recent;
}

// The settings of a decode-recent call on decoder, checked: false with
// "invalid argument" set.
bool recent_call(kvdec_decoder* decoder, const kvdec_settings* settings, int count, double rate,
                 double window, kvdec_settings* recent)
{
    if (!settings || !(rate > 0) || !(window > 0)) {
        set_error(decoder, "invalid argument");
        return false;
    }
    *recent = recent_settings(settings, count / rate, window);
    return true;
}

// The bits of the object's table that a keyed pass (on a baseband) decodes.
int keyed_bits_of(const kvdec_decoder* decoder)
{
    int bits = 0;
    for (int r = 0; r < decoder->table->count; ++r) {
        const kv_protocol* row = decoder->table->rows[r];
        if (row && row->pass && row->pass->step)
            bits |= row->bit;
    }
    return bits;
}

// A rate at which the band asked for can be decoded; false with the error
// set (the rate needed) otherwise.
bool rate_served(kvdec_decoder* decoder, const kv_params* p, int rate_hz, bool iq)
{
    const int need = kv_rate_needed(decoder->table, p, iq, iq);
    if (rate_hz >= need)
        return true;
    std::snprintf(decoder->error, sizeof decoder->error,
                  "sample rate too low for the band asked for (at least %d Hz)", need);
    return false;
}

// The text of a block the pipeline could not decode.
void failed_block(kvdec_decoder* decoder)
{
    set_error(decoder, kv_oom_noted ? "out of memory" : "block too short or invalid for decoding");
}

// Checks a decode call on an object the caller holds and fills *p: 1 with
// the block in decoder->samples (cleaned), 0 when no protocol asked for is
// served, -1 with the error set.
int prepare(kvdec_decoder* decoder, const float* samples, int count, double rate,
            const kvdec_settings* settings, kvdec_spot* spots, int max_spots, kv_params* p)
{
    int protocols = 0;
    if (const int rc =
            check_call(decoder, samples, count, rate, settings, spots, max_spots, &protocols);
        rc != kGoOn)
        return rc;
    if (make_params(decoder, settings, protocols, p) != 0)
        return -1;
    // Rates and sizes the pipeline cannot serve are refused before anything
    // is allocated (FFTW aborts when its own allocation fails).
    const int rate_hz = static_cast<int>(std::lround(rate));
    if (!rate_served(decoder, p, rate_hz, false))
        return -1;
    int width = 0;
    const bool keyed = kv_keyed_width(decoder->table, p, &width);
    const int64_t copy_bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(double));
    if (keyed && kv_spectrum_fits(count, rate_hz, width, 0, copy_bytes) == -2) {
        set_error(decoder, "out of memory");
        return -1;
    }
    if (!grow_samples(decoder, static_cast<size_t>(count)))
        return -1;
    double* x = decoder->samples.data();
    for (int i = 0; i < count; ++i)
        x[i] = samples[i];
    kv_clean_samples(x, count);  // the libraries stay silent about it
    return 1;
}

// The pipeline's n spots (n < 0: its failure) in the caller's array.
int finish(kvdec_decoder* decoder, const kv_spot* found, int n, kvdec_spot* spots, int max_spots)
{
    if (n < 0) {
        failed_block(decoder);
        return -1;
    }
    return put_spots(decoder, found, n, spots, max_spots);
}

// kvdec_decode on an object the caller holds.
int decode_held(kvdec_decoder* decoder, const float* samples, int count, double rate,
                const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    kv_params p;
    if (const int ready = prepare(decoder, samples, count, rate, settings, spots, max_spots, &p);
        ready <= 0)
        return ready;
    kv_spot found[KVDEC_PIPE_SPOTS];
    kv_oom_noted = false;
    const int n = kv_decode_real(decoder->table, decoder->samples.data(), count,
                                 static_cast<int>(std::lround(rate)), &p, found, KVDEC_PIPE_SPOTS);
    return finish(decoder, found, n, spots, max_spots);
}

// kvdec_decode_iq on an object the caller holds.
int decode_iq_held(kvdec_decoder* decoder, const float* iq, int count, double rate,
                   const kvdec_settings* settings, kvdec_spot* spots, int max_spots, int max_tiles)
{
    int protocols = 0;
    if (const int rc = check_call(decoder, iq, count, rate, settings, spots, max_spots, &protocols);
        rc != kGoOn)
        return rc;
    if (max_tiles < 1) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    kv_params p;
    if (make_params(decoder, settings, protocols, &p) != 0)
        return -1;
    if (!rate_served(decoder, &p, static_cast<int>(std::lround(rate)), true))
        return -1;
    // Frames that end before end_min start before end_min less the longest
    // frame asked for: the samples before that (and a margin) are left out,
    // which saves the scan and the spectrum of a band most of their work.
    double longest = 0.0;
    for (int r = 0; r < decoder->table->count; ++r) {
        const kv_protocol* row = decoder->table->rows[r];
        if (row && (row->bit & protocols))
            longest = std::max(longest, row->frame_s);
    }
    const double lead_s = std::max(0.0, p.end_min - longest - KVDEC_LEAD_MARGIN_S);
    const int lead = static_cast<int>(std::min<double>(std::floor(lead_s * rate), count / 2));
    const double shift = lead / rate;
    count -= lead;
    p.end_min -= shift;
    if (p.end_max >= 0)
        p.end_max = std::max(0.0, p.end_max - shift);
    if (!grow_samples(decoder, 2 * static_cast<size_t>(count)))
        return -1;
    double* i = decoder->samples.data();
    double* q = i + count;
    const float* from = iq + 2 * static_cast<size_t>(lead);
    for (int k = 0; k < count; ++k) {
        i[k] = from[2 * k];
        q[k] = from[2 * k + 1];
    }
    kv_clean_samples(i, count);
    kv_clean_samples(q, count);
    const int r = static_cast<int>(std::lround(rate));
    const int keyed = keyed_bits_of(decoder);
    kv_spot found[KVDEC_PIPE_SPOTS];
    int n = 0;
    kv_oom_noted = false;
    if (protocols & keyed) {
        p.protocols = protocols & keyed;
        n = kv_decode_wide_threads(decoder->table, i, q, count, r, &p, max_tiles, KVDEC_SCAN_SIGMA,
                                   found, KVDEC_PIPE_SPOTS, decoder->threads);
    }
    if (n >= 0 && (protocols & ~keyed)) {
        p.protocols = protocols & ~keyed;
        const int m =
            kv_decode_wide_raw(decoder->table, i, q, count, r, &p, max_tiles, KVDEC_SCAN_SIGMA,
                               found + n, KVDEC_PIPE_SPOTS - n, decoder->threads);
        n = m < 0 ? -1 : n + m;
        if (n > 0)
            std::stable_sort(found, found + n, [](const kv_spot& a, const kv_spot& b) {
                return cmp_spot_dt(&a, &b) < 0;
            });
    }
    if (n > 0)
        for (int k = 0; k < n; ++k)
            found[k].dt += shift;
    return finish(decoder, found, n, spots, max_spots);
}

}  // namespace

int kvdec_decode(kvdec_decoder* decoder, const float* samples, int count, double rate,
                 const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    return decode_held(decoder, samples, count, rate, settings, spots, max_spots);
}

int kvdec_decode_iq(kvdec_decoder* decoder, const float* iq, int count, double rate,
                    const kvdec_settings* settings, kvdec_spot* spots, int max_spots, int max_tiles)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    return decode_iq_held(decoder, iq, count, rate, settings, spots, max_spots, max_tiles);
}

int kvdec_decode_iq_recent(kvdec_decoder* decoder, const float* iq, int count, double rate,
                           const kvdec_settings* settings, kvdec_spot* spots, double window,
                           int max_spots, int max_tiles)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    kvdec_settings recent;
    if (!recent_call(decoder, settings, count, rate, window, &recent))
        return -1;
    return decode_iq_held(decoder, iq, count, rate, &recent, spots, max_spots, max_tiles);
}

int kvdec_decode_recent(kvdec_decoder* decoder, const float* samples, int count, double rate,
                        const kvdec_settings* settings, kvdec_spot* spots, double window,
                        int max_spots)
{
    if (!decoder)
        return -1;
    const object_use use(decoder);
    if (!use.held())
        return -1;
    kvdec_settings recent;
    if (!recent_call(decoder, settings, count, rate, window, &recent))
        return -1;
    return decode_held(decoder, samples, count, rate, &recent, spots, max_spots);
}

void kvdec_decode_recent_shared(kvdec_decoder* const* decoders, int n, const float* samples,
                                int count, double rate, const kvdec_settings* settings,
                                double window, bool side_by_side, kvdec_spot* const* spots,
                                const int* max_spots, int* counts)
{
    std::unique_ptr<std::optional<object_use>[]> uses(new std::optional<object_use>[n]);
    std::vector<kv_params> params(static_cast<size_t>(n));
    std::vector<std::vector<kv_spot>> found(static_cast<size_t>(n));
    std::vector<kv_shared_decode> decodes;
    std::vector<int> of;        // the decoder of each pipeline decode
    const double* x = nullptr;  // the block as doubles (the first decoder's copy)
    for (int k = 0; k < n; ++k) {
        kvdec_decoder* d = decoders[k];
        counts[k] = -1;
        if (!d)
            continue;
        uses[k].emplace(d);
        if (!uses[k]->held())
            continue;
        kvdec_settings recent;
        if (!recent_call(d, settings, count, rate, window, &recent))
            continue;
        counts[k] = prepare(d, samples, count, rate, &recent, spots[k], max_spots[k], &params[k]);
        if (counts[k] <= 0)
            continue;
        if (!x)
            x = d->samples.data();
        found[k].resize(KVDEC_PIPE_SPOTS);
        decodes.push_back({d->table, &params[k], found[k].data(), KVDEC_PIPE_SPOTS, -1});
        of.push_back(k);
    }
    kv_oom_noted = false;
    if (x)
        kv_decode_real_shared(x, count, static_cast<int>(std::lround(rate)), decodes.data(),
                              static_cast<int>(decodes.size()), side_by_side);
    for (size_t j = 0; j < decodes.size(); ++j) {
        const int k = of[j];
        counts[k] = finish(decoders[k], found[k].data(), decodes[j].count, spots[k], max_spots[k]);
    }
}

void kvdec_fail(kvdec_decoder* decoder, const char* text)
{
    // Written only by the thread that holds the object (the one that failed).
    if (!decoder)
        return;
    const object_use use(decoder);
    if (use.held())
        set_error(decoder, text);
}

kvdec_hold::kvdec_hold(kvdec_decoder* decoder) : decoder_(decoder), held_(decoder && enter(decoder))
{
}

kvdec_hold::~kvdec_hold()
{
    if (held_)
        leave(decoder_);
}

kvdec_extension* kvdec_extension_of(kvdec_decoder* decoder)
{
    return decoder ? decoder->extension.get() : nullptr;
}

void kvdec_set_extension(kvdec_decoder* decoder, kvdec_extension* extension)
{
    if (decoder)
        decoder->extension.reset(extension);
    else
        delete extension;
}

void kvdec_set_error(kvdec_decoder* decoder, const char* text)
{
    if (decoder)
        set_error(decoder, text ? text : "");
}

const char* kvdec_error(const kvdec_decoder* decoder)
{
    if (!decoder)
        return "no decoder";
    return refused_here(decoder) ? BUSY_TEXT : decoder->error;
}
