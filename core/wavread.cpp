#include "core/wavread.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/riff.h"

namespace {

constexpr const char* PREFIX = "wav_read: ";

int32_t fail(wav_audio* out)
{
    *out = wav_audio{};
    return -1;
}

}  // namespace

int32_t wav_read(const char* path, wav_audio* out)
{
    return riff_open_read(path, out, PREFIX, wav_read_stream);
}

namespace {

// What the header checks found: the samples to read and where they are.
struct wav_layout {
    int32_t rate;
    int32_t channels;
    int32_t bits;
    int64_t count;        // whole frames
    int64_t data_off;     // file offset of the first frame
    uint32_t riff_size;   // as the header says
    uint64_t data_claim;  // bytes the data chunk claims
};

// The header checks of wav_read, with their messages; false after one.
// to_end: a data chunk that claims 0 bytes holds what follows it to the end
// of the file (a recorder writes the sizes when it stops).
bool wav_header(std::FILE* f, const char* name, wav_layout* w, bool to_end = false)
{
    uint8_t hdr[12];
    if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 ||
        std::memcmp(hdr + 8, "WAVE", 4) != 0) {
        riff_say(PREFIX, "'%s' is not a valid RIFF/WAVE file\n", name);
        return false;
    }

    const riff_layout l = riff_walk(f, false);
    const riff_fmt& fmt = l.fmt;
    if (!l.have_fmt || !l.have_data) {
        riff_say(PREFIX, "'%s' - missing fmt or data chunk\n", name);
        return false;
    }
    if (fmt.tag != 1 && fmt.tag != 0xFFFE) {
        riff_say(PREFIX, "unsupported audio format %u (integer PCM required)\n", unsigned{fmt.tag});
        return false;
    }
    // An extensible header that names another encoding than integer PCM (IEEE
    // float above all) would be read as noise; the code of that encoding is named.
    if (fmt.tag == 0xFFFE && fmt.sub != 0 && fmt.sub != 1) {
        riff_say(PREFIX, "unsupported audio format %u (integer PCM required)\n", unsigned{fmt.sub});
        return false;
    }
    if (!riff_bits_ok(fmt.bits)) {
        riff_say(PREFIX, "unsupported bit depth %u\n", unsigned{fmt.bits});
        return false;
    }
    if (fmt.channels == 0) {
        riff_say(PREFIX, "invalid channel count\n");
        return false;
    }
    int64_t data_size = 0;
    if (to_end && l.data_size == 0) {
        riff_layout open_ended = l;
        open_ended.data_size = UINT64_MAX;
        std::string cut;  // "truncating" to the end is what is meant here
        const riff_capture quiet(&cut);
        data_size = riff_data_bytes(f, open_ended, PREFIX, "");
    } else {
        data_size = riff_data_bytes(f, l, PREFIX, " in the file");
    }
    if (data_size < 0) {
        riff_say(PREFIX, "cannot determine the size of '%s'\n", name);
        return false;
    }

    const int64_t frame = static_cast<int64_t>(fmt.bits / 8) * fmt.channels;
    w->count = data_size / frame;
    if (w->count < 1) {
        riff_say(PREFIX, "no usable audio data in '%s'\n", name);
        return false;
    }
    w->rate = static_cast<int32_t>(fmt.rate);
    w->channels = fmt.channels;
    w->bits = fmt.bits;
    w->data_off = l.data_off;
    w->riff_size = static_cast<uint32_t>(hdr[4] | hdr[5] << 8 | hdr[6] << 16) |
                   static_cast<uint32_t>(hdr[7]) << 24;
    w->data_claim = l.data_size;
    return true;
}

// n frames of PCM at p to mono in dst, every channel weighted equally.
void mix_mono(const uint8_t* p, int bytes, int bits, int channels, int64_t n, double* dst)
{
    for (int64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (int ch = 0; ch < channels; ++ch, p += bytes)
            sum += pcm_value(p, bits);
        dst[k] = sum / channels;
    }
}

// Reads n frames from the current position as mono into dst, through buf
// (one block of frames); false on a short block.
bool read_mono(std::FILE* f, const wav_layout& w, int64_t n, uint8_t* buf, double* dst)
{
    const int bytes = w.bits / 8;
    return riff_read_frames(f, n, static_cast<size_t>(bytes) * w.channels, buf,
                            [&](const uint8_t* p, int64_t first, int64_t k_n) {
                                mix_mono(p, bytes, w.bits, w.channels, k_n, dst + first);
                            });
}

size_t frame_bytes(const wav_layout& w) { return static_cast<size_t>(w.bits / 8) * w.channels; }

}  // namespace

int32_t wav_read_stream(std::FILE* f, const char* name, wav_audio* out)
{
    if (!out)
        return -1;
    *out = wav_audio{};
    if (!name)
        name = "";

    wav_layout w{};
    if (!wav_header(f, name, &w))
        return fail(out);

    // count < 2^32 here (a 32-bit data size), so the byte counts cannot overflow.
    // The buffer holds one block, never more frames than the file has.
    const int64_t count = w.count;
    const size_t block = static_cast<size_t>(std::min(count, RIFF_BLOCK_FRAMES));
    std::unique_ptr<double, riff_free> samples(
        static_cast<double*>(std::malloc(static_cast<size_t>(count) * sizeof(double))));
    std::unique_ptr<uint8_t, riff_free> buf(
        static_cast<uint8_t*>(std::malloc(block * frame_bytes(w))));
    if (!samples || !buf) {
        riff_say(PREFIX, "memory allocation failed (%lld samples)\n",
                 static_cast<long long>(count));
        return fail(out);
    }
    if (fseeko(f, static_cast<off_t>(w.data_off), SEEK_SET) != 0) {
        riff_say(PREFIX, "seek error in '%s'\n", name);
        return fail(out);
    }
    if (!read_mono(f, w, count, buf.get(), samples.get())) {
        riff_say(PREFIX, "incomplete read of audio data\n");
        return fail(out);
    }

    out->rate = w.rate;
    out->channels = w.channels;
    out->bits = w.bits;
    out->samples = samples.release();
    out->count = count;
    return 0;
}

int32_t wav_blocks_open(const char* path, wav_blocks* b)
{
    if (!b)
        return -1;
    *b = wav_blocks{};
    if (!path)
        return -1;
    wav_layout w{};
    std::FILE* f = riff_open_checked(path, PREFIX,
                                     [&](std::FILE* s) { return wav_header(s, path, &w, true); });
    if (!f)
        return -1;
    struct stat st {};
    const int64_t end = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    const uint64_t data_end = static_cast<uint64_t>(w.data_off) + w.data_claim;
    // Sizes a recorder leaves while it writes: 0, or what it wrote last.
    const bool unfinished = w.data_claim == 0 || data_end > static_cast<uint64_t>(end) ||
                            static_cast<int64_t>(w.riff_size) + 8 != end;
    *b = wav_blocks{f, w.rate, w.channels, w.bits, w.count, w.data_off, unfinished ? 1 : 0};
    return 0;
}

int64_t wav_blocks_grow(wav_blocks* b)
{
    if (!b || !b->file)
        return 0;
    struct stat st {};
    if (fstat(fileno(static_cast<std::FILE*>(b->file)), &st) != 0)
        return b->count;
    const int64_t frame = static_cast<int64_t>(b->bits / 8) * b->channels;
    const int64_t frames = (static_cast<int64_t>(st.st_size) - b->data_off) / frame;
    if (frames > b->count) {
        b->count = frames;
        b->unfinished = 1;  // it grew: more may come
    }
    return b->count;
}

int32_t wav_blocks_read(wav_blocks* b, int64_t first, int64_t n, double* x)
{
    if (!b || !b->file || (n > 0 && !x) || first < 0 || n < 0 || n > b->count - first)
        return -1;
    const int bytes = b->bits / 8, bits = b->bits, channels = b->channels;
    const bool ok = riff_read_span(static_cast<std::FILE*>(b->file), b->data_off, first, n,
                                   static_cast<size_t>(bytes) * channels,
                                   [&](const uint8_t* p, int64_t at, int64_t k_n) {
                                       mix_mono(p, bytes, bits, channels, k_n, x + at);
                                   });
    if (!ok) {
        riff_say(PREFIX, "incomplete read of audio data\n");
        return -1;
    }
    return 0;
}

void wav_blocks_close(wav_blocks* b)
{
    if (!b)
        return;
    if (b->file)
        std::fclose(static_cast<std::FILE*>(b->file));
    *b = wav_blocks{};
}

void wav_free(wav_audio* a)
{
    if (!a)
        return;
    std::free(a->samples);
    a->samples = nullptr;
    a->count = 0;
}
