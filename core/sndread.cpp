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

struct sndfile_close {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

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
bool pcm_depth_refused(const char* path)
{
    std::unique_ptr<std::FILE, riff_file_closer> f(std::fopen(path, "rb"));
    uint8_t hdr[12];
    if (!f || std::fread(hdr, 1, sizeof hdr, f.get()) != sizeof hdr ||
        std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0)
        return false;
    std::string quiet;
    const riff_capture capture(&quiet);
    const riff_layout l = riff_walk(f.get(), false);
    const bool pcm = l.fmt.tag == 1 || (l.fmt.tag == 0xFFFE && (l.fmt.sub == 0 || l.fmt.sub == 1));
    return l.have_fmt && pcm && !riff_bits_ok(l.fmt.bits);
}

// A RIFF or RF64 WAVE file whose LIST chunk is damaged: libsndfile's chunk
// parser can loop for ever on one, so such a file stays refused.
bool list_damaged(const char* path)
{
    std::unique_ptr<std::FILE, riff_file_closer> f(std::fopen(path, "rb"));
    uint8_t hdr[12];
    if (!f || std::fread(hdr, 1, sizeof hdr, f.get()) != sizeof hdr ||
        (std::memcmp(hdr, "RIFF", 4) != 0 && std::memcmp(hdr, "RF64", 4) != 0) ||
        std::memcmp(hdr + 8, "WAVE", 4) != 0)
        return false;
    return !riff_lists_sound(f.get());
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

    if (list_damaged(path))
        return -1;
    SF_INFO info{};
    std::unique_ptr<SNDFILE, sndfile_close> f(sf_open(path, SFM_READ, &info));
    if (!f || pcm_depth_refused(path))
        return -1;
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 1 ||
        info.frames > std::numeric_limits<int64_t>::max() / info.channels ||
        static_cast<uint64_t>(info.frames) > SIZE_MAX / sizeof(double))
        return -1;
    // Integer formats in -1..+1 (the WAV reader's scale); float as stored.
    sf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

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
        const int64_t got = read_mono(f.get(), channels, room - done, samples.get() + done);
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
    if (path && !list_damaged(path)) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path, SFM_READ, &info);
        if (f && !pcm_depth_refused(path) && info.channels >= 1 && info.samplerate >= 1 &&
            info.frames >= 1 && info.seekable) {
            sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
            b->snd = f;
            b->rate = info.samplerate;
            b->channels = info.channels;
            b->bits = stored_bits(info.format);
            b->count = info.frames;
            return 0;
        }
        if (f)
            sf_close(f);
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
    auto* f = static_cast<SNDFILE*>(b->snd);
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
    if (b->snd)
        sf_close(static_cast<SNDFILE*>(b->snd));
    *b = audio_blocks{};
}
