#include "core/wavread.h"

#include <cstdlib>
#include <cstring>
#include <memory>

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

int32_t wav_read_stream(std::FILE* f, const char* name, wav_audio* out)
{
    if (!out)
        return -1;
    *out = wav_audio{};
    if (!name)
        name = "";

    uint8_t hdr[12];
    if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 ||
        std::memcmp(hdr + 8, "WAVE", 4) != 0) {
        riff_say(PREFIX, "'%s' is not a valid RIFF/WAVE file\n", name);
        return fail(out);
    }

    const riff_layout l = riff_walk(f, false);
    const riff_fmt& fmt = l.fmt;
    if (!l.have_fmt || !l.have_data) {
        riff_say(PREFIX, "'%s' - missing fmt or data chunk\n", name);
        return fail(out);
    }
    if (fmt.tag != 1 && fmt.tag != 0xFFFE) {
        riff_say(PREFIX, "unsupported audio format %u (integer PCM required)\n", unsigned{fmt.tag});
        return fail(out);
    }
    // An extensible header that names another encoding than integer PCM (IEEE
    // float above all) would be read as noise; the code of that encoding is named.
    if (fmt.tag == 0xFFFE && fmt.sub != 0 && fmt.sub != 1) {
        riff_say(PREFIX, "unsupported audio format %u (integer PCM required)\n", unsigned{fmt.sub});
        return fail(out);
    }
    if (!riff_bits_ok(fmt.bits)) {
        riff_say(PREFIX, "unsupported bit depth %u\n", unsigned{fmt.bits});
        return fail(out);
    }
    if (fmt.channels == 0) {
        riff_say(PREFIX, "invalid channel count\n");
        return fail(out);
    }
    const int64_t data_size = riff_data_bytes(f, l, PREFIX, " in the file");
    if (data_size < 0) {
        riff_say(PREFIX, "cannot determine the size of '%s'\n", name);
        return fail(out);
    }

    const int bytes = fmt.bits / 8;
    const size_t frame = static_cast<size_t>(bytes) * fmt.channels;
    const int64_t count = data_size / static_cast<int64_t>(frame);
    if (count < 1) {
        riff_say(PREFIX, "no usable audio data in '%s'\n", name);
        return fail(out);
    }

    // count < 2^32 here (a 32-bit data size), so the byte counts cannot overflow.
    // The buffer holds one block, never more frames than the file has.
    const size_t block = static_cast<size_t>(std::min(count, RIFF_BLOCK_FRAMES));
    std::unique_ptr<double, riff_free> samples(
        static_cast<double*>(std::malloc(static_cast<size_t>(count) * sizeof(double))));
    std::unique_ptr<uint8_t, riff_free> buf(static_cast<uint8_t*>(std::malloc(block * frame)));
    if (!samples || !buf) {
        riff_say(PREFIX, "memory allocation failed (%lld samples)\n",
                 static_cast<long long>(count));
        return fail(out);
    }
    if (fseeko(f, static_cast<off_t>(l.data_off), SEEK_SET) != 0) {
        riff_say(PREFIX, "seek error in '%s'\n", name);
        return fail(out);
    }

    const int bits = fmt.bits;
    const unsigned channels = fmt.channels;
    double* dst = samples.get();
    const bool ok = riff_read_frames(f, count, frame, buf.get(),
                                     [&](const uint8_t* p, int64_t first, int64_t n) {
                                         for (int64_t k = 0; k < n; ++k) {
                                             double sum = 0.0;
                                             for (unsigned ch = 0; ch < channels; ++ch, p += bytes)
                                                 sum += pcm_value(p, bits);
                                             dst[first + k] = sum / channels;
                                         }
                                     });
    if (!ok) {
        riff_say(PREFIX, "incomplete read of audio data\n");
        return fail(out);
    }

    out->rate = static_cast<int32_t>(fmt.rate);
    out->channels = fmt.channels;
    out->bits = fmt.bits;
    out->samples = samples.release();
    out->count = count;
    return 0;
}

void wav_free(wav_audio* a)
{
    if (!a)
        return;
    std::free(a->samples);
    a->samples = nullptr;
    a->count = 0;
}
