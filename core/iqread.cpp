#include "core/iqread.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/riff.h"

namespace {

constexpr const char* PREFIX = "iq_read: ";
// The largest count whose array of doubles can be sized in 64 bits.
constexpr int64_t MAX_COUNT = (int64_t{1} << 61) - 1;

int32_t fail(iq_audio* out)
{
    std::free(out->i);
    std::free(out->q);
    *out = iq_audio{};
    return -1;
}

}  // namespace

int32_t iq_read(const char* path, iq_audio* out)
{
    return riff_open_read(path, out, PREFIX, iq_read_stream);
}

int32_t iq_read_stream(std::FILE* f, const char* name, iq_audio* out)
{
    if (!out)
        return -1;
    *out = iq_audio{};
    if (!name)
        name = "";

    uint8_t hdr[12];
    if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr + 8, "WAVE", 4) != 0 ||
        (std::memcmp(hdr, "RIFF", 4) != 0 && std::memcmp(hdr, "RF64", 4) != 0)) {
        riff_say(PREFIX, "'%s' is not a valid RIFF/RF64 WAVE file\n", name);
        return fail(out);
    }

    // RIFF and RF64 are walked alike; ds64 is honoured in both.
    const riff_layout l = riff_walk(f, true);
    const riff_fmt& fmt = l.fmt;
    if (!l.have_fmt || !l.have_data) {
        riff_say(PREFIX, "'%s' - missing fmt or data chunk\n", name);
        return fail(out);
    }
    if (fmt.tag != 1 && fmt.tag != 3 && fmt.tag != 0xFFFE) {
        riff_say(PREFIX, "unsupported audio format %u (integer or float32 PCM required)\n",
                 unsigned{fmt.tag});
        return fail(out);
    }
    const bool is_float = fmt.tag == 3;
    if (is_float && fmt.bits != 32) {
        riff_say(PREFIX, "float format requires 32-bit samples (got %u-bit)\n", unsigned{fmt.bits});
        return fail(out);
    }
    if (!riff_bits_ok(fmt.bits)) {
        riff_say(PREFIX, "unsupported bit depth %u\n", unsigned{fmt.bits});
        return fail(out);
    }
    if (fmt.channels != 2) {
        riff_say(PREFIX,
                 "'%s' has %u channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n",
                 name, unsigned{fmt.channels});
        return fail(out);
    }
    const int64_t data_size = riff_data_bytes(f, l, PREFIX, "");
    if (data_size < 0) {
        riff_say(PREFIX, "cannot determine the size of '%s'\n", name);
        return fail(out);
    }

    const int bytes = fmt.bits / 8;
    const size_t frame = 2 * static_cast<size_t>(bytes);
    const int64_t count = data_size / static_cast<int64_t>(frame);
    if (count == 0) {
        riff_say(PREFIX, "no usable I/Q data in '%s'\n", name);
        return fail(out);
    }
    if (count > MAX_COUNT) {
        riff_say(PREFIX, "'%s' is too long (%lld samples per channel, max %ld)\n", name,
                 static_cast<long long>(count), static_cast<long>(MAX_COUNT));
        return fail(out);
    }

    const size_t bytes_per_array = static_cast<size_t>(count) * sizeof(double);
    const size_t block = static_cast<size_t>(std::min(count, RIFF_BLOCK_FRAMES));
    out->i = static_cast<double*>(std::malloc(bytes_per_array));
    out->q = static_cast<double*>(std::malloc(bytes_per_array));
    std::unique_ptr<uint8_t, riff_free> buf(static_cast<uint8_t*>(std::malloc(block * frame)));
    if (!out->i || !out->q || !buf) {
        riff_say(PREFIX, "memory allocation failed (%lld samples per channel)\n",
                 static_cast<long long>(count));
        return fail(out);
    }
    if (fseeko(f, static_cast<off_t>(l.data_off), SEEK_SET) != 0) {
        riff_say(PREFIX, "seek error in '%s'\n", name);
        return fail(out);
    }

    const int bits = fmt.bits;
    double* di = out->i;
    double* dq = out->q;
    const bool ok = riff_read_frames(
        f, count, frame, buf.get(), [&](const uint8_t* p, int64_t first, int64_t n) {
            if (is_float) {
                // IEEE floats taken as they are, no scaling.
                for (int64_t k = 0; k < n; ++k, p += 8) {
                    di[first + k] = std::bit_cast<float>(riff_u32(p));
                    dq[first + k] = std::bit_cast<float>(riff_u32(p + 4));
                }
            } else {
                for (int64_t k = 0; k < n; ++k, p += frame) {
                    di[first + k] = pcm_value(p, bits);
                    dq[first + k] = pcm_value(p + bytes, bits);
                }
            }
        });
    if (!ok) {
        riff_say(PREFIX, "incomplete read of I/Q data\n");
        return fail(out);
    }

    out->rate = static_cast<int32_t>(fmt.rate);
    out->bits = fmt.bits;
    out->count = count;
    return 0;
}

void iq_free(iq_audio* a)
{
    if (!a)
        return;
    std::free(a->i);
    std::free(a->q);
    a->i = nullptr;
    a->q = nullptr;
    a->count = 0;
}
