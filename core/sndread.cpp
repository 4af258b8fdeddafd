#include "core/sndread.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int32_t snd_read(const char* path, wav_audio* out)
{
    if (!out)
        return -1;
    *out = wav_audio{};
    if (!path)
        return -1;

    SF_INFO info{};
    std::unique_ptr<SNDFILE, sndfile_close> f(sf_open(path, SFM_READ, &info));
    if (!f)
        return -1;
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 1 ||
        info.frames > std::numeric_limits<int64_t>::max() / info.channels ||
        static_cast<uint64_t>(info.frames) > SIZE_MAX / sizeof(double))
        return -1;
    // Integer formats in -1..+1 (the WAV reader's scale); float as stored.
    sf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    const int64_t count = info.frames;
    const int channels = info.channels;
    std::unique_ptr<double, riff_free> samples(
        static_cast<double*>(std::malloc(static_cast<size_t>(count) * sizeof(double))));
    if (!samples)
        return -1;
    const int64_t block = std::min<int64_t>(count, RIFF_BLOCK_FRAMES);
    std::vector<double> buf(static_cast<size_t>(block * channels));
    double* dst = samples.get();
    int64_t done = 0;
    while (done < count) {
        const sf_count_t want = std::min<int64_t>(block, count - done);
        const sf_count_t got = sf_readf_double(f.get(), buf.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t k = 0; k < got; ++k) {
            double sum = 0.0;
            for (int ch = 0; ch < channels; ++ch)
                sum += buf[static_cast<size_t>(k * channels + ch)];
            dst[done + k] = sum / channels;
        }
        done += got;
    }
    // A file shorter than its header says keeps what could be read.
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
    if (!said.empty()) {
        flockfile(stderr);
        std::fputs(said.c_str(), stderr);
        funlockfile(stderr);
    }
    return rc;
}
