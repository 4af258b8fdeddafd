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

// Works at any stage of a load, because free accepts null. That holds only when *out was zeroed
// first; otherwise it would free whatever pointers the caller's record happened to contain.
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

namespace {

// What the header checks found.
struct iq_layout {
    int32_t rate;
    int32_t bits;
    bool is_float;
    int64_t count;     // samples per channel
    int64_t data_off;  // file offset of the first frame
};

// The header checks of iq_read, with their messages; false after one.
bool iq_header(std::FILE* f, const char* name, iq_layout* w)
{
    uint8_t hdr[12];
    // Bytes 4 to 7, the size field, are deliberately left out of the test; the amount of data is
    // worked out later from the chunk walk.
    if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr + 8, "WAVE", 4) != 0 ||
        (std::memcmp(hdr, "RIFF", 4) != 0 && std::memcmp(hdr, "RF64", 4) != 0)) {
        riff_say(PREFIX, "'%s' is not a valid RIFF/RF64 WAVE file\n", name);
        return false;
    }

    // RIFF and RF64 are walked alike; ds64 is honoured in both.
    const riff_layout l = riff_walk(f, true);
    const riff_fmt& fmt = l.fmt;
    if (!l.have_fmt || !l.have_data) {
        riff_say(PREFIX, "'%s' - missing fmt or data chunk\n", name);
        return false;
    }
    // In the WAVE format 1 is integer PCM, 3 is IEEE float and 0xFFFE is the extensible tag.
    if (fmt.tag != 1 && fmt.tag != 3 && fmt.tag != 0xFFFE) {
        riff_say(PREFIX, "unsupported audio format %u (integer or float32 PCM required)\n",
                 unsigned{fmt.tag});
        return false;
    }
    const bool is_float = fmt.tag == 3;
    if (is_float && fmt.bits != 32) {
        riff_say(PREFIX, "float format requires 32-bit samples (got %u-bit)\n", unsigned{fmt.bits});
        return false;
    }
    // Must pass before the frame count is computed: bits / 8 is a divisor there.
    if (!riff_bits_ok(fmt.bits)) {
        riff_say(PREFIX, "unsupported bit depth %u\n", unsigned{fmt.bits});
        return false;
    }
    if (fmt.channels != 2) {
        riff_say(PREFIX,
                 "'%s' has %u channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n",
                 name, unsigned{fmt.channels});
        return false;
    }
    const int64_t data_size = riff_data_bytes(f, l, PREFIX, "");
    if (data_size < 0) {
        riff_say(PREFIX, "cannot determine the size of '%s'\n", name);
        return false;
    }

    // Whole frames only. With 24-bit samples a frame is 2 * 3 = 6 bytes, so 1000 bytes give 166
    // frames and the last 4 bytes are ignored.
    const int64_t count = data_size / (2 * static_cast<int64_t>(fmt.bits / 8));
    // Also catches a chunk shorter than one frame: 3 bytes of 16-bit stereo divide to 0.
    if (count == 0) {
        riff_say(PREFIX, "no usable I/Q data in '%s'\n", name);
        return false;
    }
    // At the limit the array takes (2^61 - 1) * 8 = 2^64 - 8 bytes, so the later size computation
    // cannot wrap.
    if (count > MAX_COUNT) {
        riff_say(PREFIX, "'%s' is too long (%lld samples per channel, max %ld)\n", name,
                 static_cast<long long>(count), static_cast<long>(MAX_COUNT));
        return false;
    }
    // The layout is written only once every check has passed; a rejected file leaves *w as it was.
    w->rate = static_cast<int32_t>(fmt.rate);
    w->bits = fmt.bits;
    w->is_float = is_float;
    w->count = count;
    w->data_off = l.data_off;
    return true;
}

size_t frame_bytes(const iq_layout& w) { return 2 * static_cast<size_t>(w.bits / 8); }

// n frames at p into di and dq.
void split_iq(const iq_layout& w, const uint8_t* p, int64_t n, double* di, double* dq)
{
    // The stride is fixed at 8 bytes because the header check admits float samples of 32 bits
    // only.
    if (w.is_float) {
        // IEEE floats taken as they are, no scaling.
        for (int64_t k = 0; k < n; ++k, p += 8) {
            di[k] = std::bit_cast<float>(riff_u32(p));
            dq[k] = std::bit_cast<float>(riff_u32(p + 4));
        }
        return;
    }
    const int bytes = w.bits / 8;
    for (int64_t k = 0; k < n; ++k, p += 2 * bytes) {
        di[k] = pcm_value(p, w.bits);
        dq[k] = pcm_value(p + bytes, w.bits);
    }
}

// Reads n frames from the current position into di and dq through buf (one
// block of frames); false on a short block.
bool read_iq(std::FILE* f, const iq_layout& w, int64_t n, uint8_t* buf, double* di, double* dq)
{
    // Each block is placed at its own frame offset, so consecutive blocks join up in di and dq
    // without a gap.
    return riff_read_frames(f, n, frame_bytes(w), buf,
                            [&](const uint8_t* p, int64_t first, int64_t k_n) {
                                split_iq(w, p, k_n, di + first, dq + first);
                            });
}

}  // namespace

int32_t iq_read_stream(std::FILE* f, const char* name, iq_audio* out)
{
    if (!out)
        return -1;
    *out = iq_audio{};
    if (!name)
        name = "";

    iq_layout w{};
    if (!iq_header(f, name, &w))
        return fail(out);

    const int64_t count = w.count;
    const size_t bytes_per_array = static_cast<size_t>(count) * sizeof(double);
    // A capture shorter than a full block gets a buffer of just its own length. count is at least
    // 1 here, so no allocation has size zero.
    const size_t block = static_cast<size_t>(std::min(count, RIFF_BLOCK_FRAMES));
    out->i = static_cast<double*>(std::malloc(bytes_per_array));
    out->q = static_cast<double*>(std::malloc(bytes_per_array));
    std::unique_ptr<uint8_t, riff_free> buf(
        static_cast<uint8_t*>(std::malloc(block * frame_bytes(w))));
    // The three results are tested together: fail releases whichever array was obtained, and buf
    // releases itself.
    if (!out->i || !out->q || !buf) {
        riff_say(PREFIX, "memory allocation failed (%lld samples per channel)\n",
                 static_cast<long long>(count));
        return fail(out);
    }
    // The header walk has moved the stream, and read_iq starts from the current position, so this
    // seek has to come between them.
    if (fseeko(f, static_cast<off_t>(w.data_off), SEEK_SET) != 0) {
        riff_say(PREFIX, "seek error in '%s'\n", name);
        return fail(out);
    }
    if (!read_iq(f, w, count, buf.get(), out->i, out->q)) {
        riff_say(PREFIX, "incomplete read of I/Q data\n");
        return fail(out);
    }

    out->rate = w.rate;
    out->bits = w.bits;
    out->count = count;
    return 0;
}

int32_t iq_blocks_open(const char* path, iq_blocks* b)
{
    if (!b)
        return -1;
    *b = iq_blocks{};
    if (!path)
        return -1;
    iq_layout w{};
    std::FILE* f =
        riff_open_checked(path, PREFIX, [&](std::FILE* s) { return iq_header(s, path, &w); });
    // w is filled by the callback, so it may be used only after this test. From here on the record
    // holds the stream until iq_blocks_close.
    if (!f)
        return -1;
    *b = iq_blocks{f, w.rate, w.bits, w.is_float ? 1 : 0, w.count, w.data_off};
    return 0;
}

int32_t iq_blocks_read(iq_blocks* b, int64_t first, int64_t n, double* i, double* q)
{
    // The bound is written as a subtraction because first + n could overflow. With count 100 and
    // first 90, n may be at most 10. Null arrays are accepted when n is 0.
    if (!b || !b->file || (n > 0 && (!i || !q)) || first < 0 || n < 0 || n > b->count - first)
        return -1;
    const iq_layout w{b->rate, b->bits, b->is_float != 0, b->count, b->data_off};
    const bool ok = riff_read_span(
        static_cast<std::FILE*>(b->file), b->data_off, first, n, frame_bytes(w),
        [&](const uint8_t* p, int64_t at, int64_t k_n) { split_iq(w, p, k_n, i + at, q + at); });
    if (!ok) {
        riff_say(PREFIX, "incomplete read of I/Q data\n");
        return -1;
    }
    return 0;
}

void iq_blocks_close(iq_blocks* b)
{
    if (!b)
        return;
    // Zeroing the record afterwards clears the stream pointer, so a second close does not call
    // fclose again.
    if (b->file)
        std::fclose(static_cast<std::FILE*>(b->file));
    *b = iq_blocks{};
}

// Nulling the pointers makes a repeated call harmless. rate and bits keep their values.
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
