// Decoder object (see kvdec.h).
#include "core/kvdec.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/kvpipe.h"

struct kvdec_decoder {
    int mask = 0;
    const kv_protocol_table* table = nullptr;
    char names[KVDEC_MAX_KNOWN][12]{};
    int names_count = 0;
    int deep_coherent = 0;        // OPERA: coherent deep search as well
    int threads = 1;              // worker threads of the searches; 0 = one per core
    std::vector<double> samples;  // the block as doubles; only grows
    char error[KVDEC_ERROR_LEN]{};
    std::unique_ptr<kvdec_extension> extension;  // a library's own state
};

namespace {

void set_error(kvdec_decoder* d, const char* text)
{
    std::snprintf(d->error, sizeof d->error, "%s", text);
}

bool is_separator(char c)
{
    return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c));
}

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
    }
    return d;
}

void kvdec_destroy(kvdec_decoder* decoder) { delete decoder; }

int kvdec_set_known(kvdec_decoder* decoder, const char* text)
{
    if (!decoder)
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
    if (threads < 0 || threads > KVDEC_MAX_THREADS) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    decoder->threads = threads;
    decoder->error[0] = '\0';
    return 0;
}

int kvdec_set_coherent(kvdec_decoder* decoder, int on)
{
    if (!decoder)
        return -1;
    decoder->deep_coherent = on ? 1 : 0;
    decoder->error[0] = '\0';
    return 0;
}

int kvdec_decode(kvdec_decoder* decoder, const float* samples, int count, double rate,
                 const kvdec_settings* settings, kvdec_spot* spots, int max_spots)
{
    if (!decoder)
        return -1;
    decoder->error[0] = '\0';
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
    int protocols = settings->protocols & decoder->mask;
    if (protocols == 0)
        return 0;

    if (decoder->samples.size() < static_cast<size_t>(count)) {
        try {
            std::vector<double> grown(static_cast<size_t>(count));
            decoder->samples.swap(grown);
        } catch (const std::bad_alloc&) {
            set_error(decoder, "out of memory");
            return -1;
        }
    }
    double* x = decoder->samples.data();
    for (int i = 0; i < count; ++i)
        x[i] = samples[i];

    kv_params p;
    kv_params_default(&p);
    p.protocols = protocols;
    if (settings->pi4_freq > 0)
        p.pi4.freq = settings->pi4_freq;
    if (settings->pi4_tol > 0)
        p.pi4.tol = settings->pi4_tol;
    p.freq = settings->freq;
    p.tol = settings->tol;
    p.end_min = settings->end_min;
    p.end_max = settings->end_max;
    p.spread_width = settings->spread_width > 0 ? settings->spread_width : 0;
    p.deep_search = settings->deep_search ? 1 : 0;
    p.known_only = settings->known_only ? 1 : 0;
    p.opera.deep_coherent = decoder->deep_coherent;
    p.threads = decoder->threads;
    if (decoder->names_count > 0) {
        p.known_names = decoder->names;
        p.known_names_count = decoder->names_count;
    }
    if (p.known_only && decoder->names_count == 0) {
        set_error(decoder, "known_only needs a list of known callsigns (set_known)");
        return -1;
    }

    kv_spot found[KVDEC_PIPE_SPOTS];
    int n = kv_decode_real(decoder->table, x, count, static_cast<int>(std::lround(rate)), &p, found,
                           KVDEC_PIPE_SPOTS);
    if (n < 0) {
        set_error(decoder, "block too short or invalid for decoding");
        return -1;
    }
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
    }
    return n;
}

int kvdec_decode_recent(kvdec_decoder* decoder, const float* samples, int count, double rate,
                        const kvdec_settings* settings, kvdec_spot* spots, double window,
                        int max_spots)
{
    if (!decoder)
        return -1;
    if (!settings || !(rate > 0) || !(window > 0)) {
        set_error(decoder, "invalid argument");
        return -1;
    }
    kvdec_settings recent = *settings;
    recent.end_max = count / rate;
    recent.end_min = count / rate - window;
    return kvdec_decode(decoder, samples, count, rate, &recent, spots, max_spots);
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
    return decoder ? decoder->error : "no decoder";
}
