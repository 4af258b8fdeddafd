#include "core/sndread.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/riff.h"

namespace {

int32_t stored_bits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 0;
    }
}

// Integer PCM of a bit depth the WAV reader refuses (1-bit, 12-bit, ...):
// libsndfile would read it as 8- or 16-bit samples, so the refusal stands.
bool pcm_depth_refused(const riff_layout& l)
{
    const bool pcm = l.fmt.tag == 1 || (l.fmt.tag == 0xFFFE && (l.fmt.sub == 0 || l.fmt.sub == 1));
    return l.have_fmt && pcm && !riff_bits_ok(l.fmt.bits);
}

// libsndfile decodes the samples of a RIFF or RF64 WAVE file whose encoding
// the WAV reader does not take (float, A-law, ADPCM, ...), but it never walks
// that file's chunks: its chunk parser can loop for ever on a damaged one. It
// reads a view instead, made of a header, the "fmt " chunk and the data as
// the WAV reader's walk found them.
struct wav_view {
    std::unique_ptr<std::FILE, riff_file_closer> file;
    std::vector<uint8_t> head;  // RIFF or RF64 header, fmt chunk, data chunk header
    int64_t data_off = 0;       // where the data lies in the file
    int64_t data_len = 0;
    int64_t pos = 0;            // in the view
};

constexpr uint32_t VIEW_FMT_MAX = 4096;  // a fmt body longer than this is not a format

void put32(std::vector<uint8_t>& b, uint64_t v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put64(std::vector<uint8_t>& b, uint64_t v)
{
    put32(b, v & 0xFFFFFFFFu);
    put32(b, v >> 32);
}

// The view of the WAVE file open in v->file: false when the walk finds no
// usable fmt and data, or the depth is one the WAV reader refuses.
bool view_build(wav_view* v)
{
    std::FILE* f = v->file.get();
    uint8_t hdr[12];
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(hdr, 1, sizeof hdr, f) != sizeof hdr)
        return false;
    const bool rf64 = std::memcmp(hdr, "RF64", 4) == 0;
    std::string quiet;
    const riff_capture capture(&quiet);
    const riff_layout l = riff_walk(f, rf64);
    if (!l.have_fmt || !l.have_data || l.fmt_size > VIEW_FMT_MAX || pcm_depth_refused(l))
        return false;
    const int64_t len = riff_data_bytes(f, l, "", "");
    std::vector<uint8_t> fmt(l.fmt_size);
    if (len < 0 || fseeko(f, static_cast<off_t>(l.fmt_off), SEEK_SET) != 0 ||
        std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size())
        return false;
    if (fmt.size() & 1)
        fmt.push_back(0);

    // Sizes past 32 bits go into an RF64 header's ds64 chunk.
    const uint64_t riff = 4 + 8 + fmt.size() + 8 + static_cast<uint64_t>(len);
    const bool big = riff > 0xFFFFFFF0u;
    std::vector<uint8_t>& h = v->head;
    h.clear();
    h.insert(h.end(), big ? "RF64" : "RIFF", (big ? "RF64" : "RIFF") + 4);
    put32(h, big ? 0xFFFFFFFFu : riff);
    h.insert(h.end(), {'W', 'A', 'V', 'E'});
    if (big) {
        h.insert(h.end(), {'d', 's', '6', '4'});
        put32(h, 28);
        put64(h, riff + 36);
        put64(h, static_cast<uint64_t>(len));
        put64(h, 0);
        put32(h, 0);
    }
    h.insert(h.end(), {'f', 'm', 't', ' '});
    put32(h, l.fmt_size);
    h.insert(h.end(), fmt.begin(), fmt.end());
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, big ? 0xFFFFFFFFu : static_cast<uint64_t>(len));
    v->data_off = l.data_off;
    v->data_len = len;
    v->pos = 0;
    return true;
}

sf_count_t view_length(void* user)
{
    const auto* v = static_cast<const wav_view*>(user);
    return static_cast<sf_count_t>(v->head.size()) + v->data_len;
}

sf_count_t view_seek(sf_count_t offset, int whence, void* user)
{
    auto* v = static_cast<wav_view*>(user);
    const sf_count_t base = whence == SEEK_CUR ? v->pos : whence == SEEK_END ? view_length(user) : 0;
    const sf_count_t to = base + offset;
    if (to < 0)
        return -1;
    v->pos = to;
    return to;
}

sf_count_t view_read(void* ptr, sf_count_t count, void* user)
{
    auto* v = static_cast<wav_view*>(user);
    auto* dst = static_cast<uint8_t*>(ptr);
    const int64_t head = static_cast<int64_t>(v->head.size());
    const int64_t end = view_length(user);
    sf_count_t done = 0;
    while (done < count && v->pos < end) {
        if (v->pos < head) {
            const int64_t n = std::min<int64_t>(count - done, head - v->pos);
            std::memcpy(dst + done, v->head.data() + v->pos, static_cast<size_t>(n));
            done += n;
            v->pos += n;
            continue;
        }
        const int64_t n = std::min<int64_t>(count - done, end - v->pos);
        if (fseeko(v->file.get(), static_cast<off_t>(v->data_off + v->pos - head), SEEK_SET) != 0)
            break;
        const size_t got = std::fread(dst + done, 1, static_cast<size_t>(n), v->file.get());
        done += static_cast<sf_count_t>(got);
        v->pos += static_cast<int64_t>(got);
        if (got < static_cast<size_t>(n))
            break;
    }
    return done;
}

sf_count_t view_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t view_tell(void* user) { return static_cast<wav_view*>(user)->pos; }

// A file open in libsndfile, with the view it reads when it is a WAVE file.
struct snd_source {
    wav_view view;
    SNDFILE* sf = nullptr;
    ~snd_source()
    {
        if (sf)
            sf_close(sf);
    }
};

// path opened for libsndfile: a RIFF or RF64 WAVE file through its view
// (refused when the walk finds none), any other file as it is. null when it
// cannot be opened.
std::unique_ptr<snd_source> snd_open(const char* path, SF_INFO* info)
{
    auto src = std::make_unique<snd_source>();
    *info = SF_INFO{};
    src->view.file.reset(std::fopen(path, "rb"));
    uint8_t hdr[12];
    const bool wave =
        src->view.file && std::fread(hdr, 1, sizeof hdr, src->view.file.get()) == sizeof hdr &&
        (std::memcmp(hdr, "RIFF", 4) == 0 || std::memcmp(hdr, "RF64", 4) == 0) &&
        std::memcmp(hdr + 8, "WAVE", 4) == 0;
    if (wave) {
        if (!view_build(&src->view))
            return nullptr;
        static SF_VIRTUAL_IO io = {view_length, view_seek, view_read, view_write, view_tell};
        src->sf = sf_open_virtual(&io, SFM_READ, info, &src->view);
    } else {
        src->view.file.reset();
        src->sf = sf_open(path, SFM_READ, info);
    }
    if (!src->sf)
        return nullptr;
    return src;
}

// Reads n frames from the current position of f as mono into x, in blocks
// of at most RIFF_BLOCK_FRAMES; the frames read (fewer at the end of a file
// shorter than its header says).
int64_t read_mono(SNDFILE* f, int channels, int64_t n, double* x)
{
    const int64_t block = std::min(std::max<int64_t>(n, 1), RIFF_BLOCK_FRAMES);
    std::vector<double> buf(static_cast<size_t>(block * channels));
    int64_t done = 0;
    while (done < n) {
        const sf_count_t got = sf_readf_double(f, buf.data(), std::min(block, n - done));
        if (got <= 0)
            break;
        for (sf_count_t k = 0; k < got; ++k) {
            double sum = 0.0;
            for (int ch = 0; ch < channels; ++ch)
                sum += buf[static_cast<size_t>(k * channels + ch)];
            x[done + k] = sum / channels;
        }
        done += got;
    }
    return done;
}

}  // namespace

int32_t snd_read(const char* path, wav_audio* out)
{
    if (!out)
        return -1;
    *out = wav_audio{};
    if (!path)
        return -1;

    SF_INFO info{};
    const std::unique_ptr<snd_source> src = snd_open(path, &info);
    if (!src)
        return -1;
    SNDFILE* f = src->sf;
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 1 ||
        info.frames > std::numeric_limits<int64_t>::max() / info.channels ||
        static_cast<uint64_t>(info.frames) > SIZE_MAX / sizeof(double))
        return -1;
    // Integer formats in -1..+1 (the WAV reader's scale); float as stored.
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    const int64_t count = info.frames;
    const int channels = info.channels;
    // The header's frame count is only a claim (a compressed stream of a few
    // bytes may state billions): the buffer grows with what is read, from one
    // block, doubling, so a file costs what it holds.
    int64_t room = std::min(count, RIFF_BLOCK_FRAMES);
    std::unique_ptr<double, riff_free> samples(
        static_cast<double*>(std::malloc(static_cast<size_t>(room) * sizeof(double))));
    if (!samples)
        return -1;
    int64_t done = 0;
    for (;;) {
        const int64_t got = read_mono(f, channels, room - done, samples.get() + done);
        done += got;
        if (done < room || room == count)
            break;  // a file shorter than its header says keeps what could be read
        room = std::min(count, 2 * room);
        void* grown = std::realloc(samples.get(), static_cast<size_t>(room) * sizeof(double));
        if (!grown)
            return -1;
        samples.release();
        samples.reset(static_cast<double*>(grown));
    }
    if (done < 1)
        return -1;

    out->rate = info.samplerate;
    out->channels = channels;
    out->bits = stored_bits(info.format);
    out->samples = samples.release();
    out->count = done;
    return 0;
}

int32_t audio_read(const char* path, wav_audio* out)
{
    std::string said;
    int32_t rc;
    {
        const riff_capture capture(&said);
        rc = wav_read(path, out);
    }
    if (rc != 0 && path && out && snd_read(path, out) == 0)
        return 0;
    riff_emit(said);
    return rc;
}

int32_t audio_blocks_open(const char* path, audio_blocks* b)
{
    if (!b)
        return -1;
    *b = audio_blocks{};
    std::string said;
    int32_t rc;
    {
        const riff_capture capture(&said);
        rc = wav_blocks_open(path, &b->wav);
    }
    if (rc == 0) {
        riff_emit(said);
        b->rate = b->wav.rate;
        b->channels = b->wav.channels;
        b->bits = b->wav.bits;
        b->count = b->wav.count;
        return 0;
    }
    if (path) {
        SF_INFO info{};
        std::unique_ptr<snd_source> src = snd_open(path, &info);
        if (src && info.channels >= 1 && info.samplerate >= 1 && info.frames >= 1 &&
            info.seekable) {
            sf_command(src->sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
            b->rate = info.samplerate;
            b->channels = info.channels;
            b->bits = stored_bits(info.format);
            b->count = info.frames;
            b->snd = src.release();
            return 0;
        }
    }
    riff_emit(said);
    return -1;
}

int32_t audio_blocks_read(audio_blocks* b, int64_t first, int64_t n, double* x)
{
    if (!b || (n > 0 && !x) || first < 0 || n < 0 || n > b->count - first)
        return -1;
    if (b->wav.file)
        return wav_blocks_read(&b->wav, first, n, x);
    auto* src = static_cast<snd_source*>(b->snd);
    SNDFILE* f = src ? src->sf : nullptr;
    if (!f || sf_seek(f, first, SEEK_SET) != first)
        return -1;
    return read_mono(f, b->channels, n, x) == n ? 0 : -1;
}

int64_t audio_blocks_grow(audio_blocks* b)
{
    if (!b)
        return 0;
    if (b->wav.file)
        b->count = wav_blocks_grow(&b->wav);
    return b->count;
}

void audio_blocks_close(audio_blocks* b)
{
    if (!b)
        return;
    wav_blocks_close(&b->wav);
    delete static_cast<snd_source*>(b->snd);
    *b = audio_blocks{};
}
