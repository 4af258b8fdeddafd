#include "core/wavwrite.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

namespace {

constexpr uint32_t kNoSize = 0xFFFFFFFFu;  // RF64 placeholder for 32-bit sizes
constexpr size_t kBlockFrames = 8192;      // frames converted per fwrite
constexpr uint32_t kBextLen = 602;         // the fixed part of a bext body
constexpr const char* kTooLarge = "too large for a RIFF file (4 GiB); RF64 is needed";

// Header layout of one format: sizes of the optional chunks and where the
// size fields sit, so that wav_finish can fill them in.
struct layout {
    uint32_t fmt_len;   // 16 (PCM) or 18 (float, with cbSize)
    uint32_t ds64_len;  // 0 or 28
    uint32_t bext_len;  // 0 or 602
    bool fact;          // float files carry a fact chunk (frames)
    uint32_t header;    // bytes before the samples
    long fact_at;       // offset of the fact value, or -1
    long data_size_at;  // offset of the data chunk's 32-bit size
};

layout layout_of(const wav_format& fmt)
{
    layout l{};
    l.fmt_len = fmt.float32 ? 18 : 16;
    l.ds64_len = fmt.rf64 ? 28 : 0;
    l.bext_len = fmt.origination.empty() ? 0 : kBextLen;
    l.fact = fmt.float32;
    uint32_t at =
        12 + (l.ds64_len ? 8 + l.ds64_len : 0) + (l.bext_len ? 8 + l.bext_len : 0) + 8 + l.fmt_len;
    l.fact_at = -1;
    if (l.fact) {
        l.fact_at = at + 8;
        at += 12;
    }
    l.data_size_at = at + 4;
    l.header = at + 8;
    return l;
}

uint32_t bytes_per_sample(const wav_format& fmt) { return fmt.float32 ? 4 : 2; }

void put16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Sets "<path>: <reason>" from errno (or the given reason), closes and removes the file.
bool fail(wav_writer& w, const char* reason = nullptr)
{
    const int e = errno;
    w.error = w.path + ": " + (reason ? reason : e ? std::strerror(e) : "write error");
    wav_abandon(w);
    return false;
}

bool put_tag(std::FILE* f, const char* tag) { return std::fwrite(tag, 1, 4, f) == 4; }

// A bext chunk: the date and time of "YYYY-MM-DDTHH:MM:SS" at their offsets
// (after Description, Originator and OriginatorReference), version 1.
bool put_bext(std::FILE* f, const std::string& origination)
{
    uint8_t b[kBextLen] = {};
    std::memcpy(b + 320, origination.data(), std::min<size_t>(origination.size(), 10));
    if (origination.size() > 11)
        std::memcpy(b + 330, origination.data() + 11, std::min<size_t>(origination.size() - 11, 8));
    put16(b + 346, 1);
    return put_tag(f, "bext") && wr32(f, kBextLen) && std::fwrite(b, 1, sizeof b, f) == sizeof b;
}

bool write_header(wav_writer& w)
{
    const wav_format& fmt = w.fmt;
    const layout l = layout_of(fmt);
    const uint32_t bps = bytes_per_sample(fmt);
    std::FILE* f = w.f;
    bool ok = put_tag(f, fmt.rf64 ? "RF64" : "RIFF") && wr32(f, fmt.rf64 ? kNoSize : 0) &&
              put_tag(f, "WAVE");
    if (fmt.rf64)
        ok = ok && put_tag(f, "ds64") && wr32(f, 28) && wr64(f, 0) && wr64(f, 0) && wr64(f, 0) &&
             wr32(f, 0);
    if (!fmt.origination.empty())
        ok = ok && put_bext(f, fmt.origination);
    ok = ok && put_tag(f, "fmt ") && wr32(f, l.fmt_len) && wr16(f, fmt.float32 ? 3 : 1) &&
         wr16(f, (uint32_t)fmt.channels) && wr32(f, (uint32_t)fmt.rate) &&
         wr32(f, (uint32_t)fmt.rate * (uint32_t)fmt.channels * bps) &&
         wr16(f, (uint32_t)fmt.channels * bps) && wr16(f, bps * 8);
    if (fmt.float32)
        ok = ok && wr16(f, 0) && put_tag(f, "fact") && wr32(f, 4) && wr32(f, 0);
    ok = ok && put_tag(f, "data") && wr32(f, fmt.rf64 ? kNoSize : 0);
    return ok;
}

int16_t pcm16(long v, uint64_t& clipped)
{
    if (v > 32767 || v < -32768) {
        ++clipped;
        return v > 0 ? 32767 : -32768;
    }
    return (int16_t)v;
}

// Values beyond +-2 are cut first: lrint of a value outside long is unspecified
// (LONG_MIN on x86-64, which would turn a huge positive sample into -32768).
long scale(float s)
{
    return std::isnan(s) ? 0 : std::lrintf(32767.0f * std::clamp(s, -2.0f, 2.0f));
}
long scale(double s) { return std::isnan(s) ? 0 : std::lrint(32767.0 * std::clamp(s, -2.0, 2.0)); }

template <typename T>
bool append(wav_writer& w, const T* samples, size_t frames)
{
    if (!w.f)
        return false;
    const size_t per_frame = (size_t)w.fmt.channels * bytes_per_sample(w.fmt);
    // A RIFF size field is 32 bits: refuse rather than wrap it.
    if (!w.fmt.rf64 && !wav_fits_riff(w.fmt, w.frames + frames))
        return fail(w, kTooLarge);
    w.buf.resize(kBlockFrames * per_frame);
    while (frames > 0) {
        const size_t n = frames < kBlockFrames ? frames : kBlockFrames;
        const size_t values = n * (size_t)w.fmt.channels;
        uint8_t* p = w.buf.data();
        for (size_t i = 0; i < values; ++i) {
            if (w.fmt.float32) {
                const float v = (float)samples[i];
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                put32(p, bits);
                p += 4;
            } else {
                put16(p, (uint16_t)pcm16(scale(samples[i]), w.clipped));
                p += 2;
            }
        }
        errno = 0;
        if (std::fwrite(w.buf.data(), 1, n * per_frame, w.f) != n * per_frame)
            return fail(w);
        samples += values;
        frames -= n;
        w.frames += n;
    }
    return true;
}

}  // namespace

bool wr16(std::FILE* f, uint32_t v)
{
    uint8_t b[2];
    put16(b, v);
    return std::fwrite(b, 1, 2, f) == 2;
}

bool wr32(std::FILE* f, uint32_t v)
{
    uint8_t b[4];
    put32(b, v);
    return std::fwrite(b, 1, 4, f) == 4;
}

bool wr64(std::FILE* f, uint64_t v) { return wr32(f, (uint32_t)v) && wr32(f, (uint32_t)(v >> 32)); }

bool wav_fits_riff(const wav_format& fmt, uint64_t frames)
{
    const uint64_t per_frame =
        (uint64_t)(fmt.channels > 0 ? fmt.channels : 1) * bytes_per_sample(fmt);
    if (frames > (uint64_t)kNoSize)
        return false;
    return frames * per_frame + layout_of(fmt).header - 8 <= kNoSize;
}

wav_writer::~wav_writer() { wav_abandon(*this); }

bool wav_create(wav_writer& w, const std::string& path, const wav_format& fmt)
{
    wav_abandon(w);
    w.fmt = fmt;
    w.path = path;
    w.frames = 0;
    w.clipped = 0;
    w.error.clear();
    // The byte rate (rate x channels x bytes per sample) must fit its 32-bit field.
    if (fmt.rate <= 0 || (fmt.channels != 1 && fmt.channels != 2) ||
        (uint64_t)fmt.rate * (uint64_t)fmt.channels * bytes_per_sample(fmt) > kNoSize) {
        w.error = path + ": unsupported format (" + std::to_string(fmt.rate) + " Hz, " +
                  std::to_string(fmt.channels) + " channels)";
        return false;
    }
    errno = 0;
    w.f = std::fopen(path.c_str(), "wb");
    if (!w.f) {
        w.error = path + ": " + (errno ? std::strerror(errno) : "cannot open");
        return false;
    }
    struct stat st;
    w.regular = fstat(fileno(w.f), &st) == 0 && S_ISREG(st.st_mode);
    errno = 0;
    if (!write_header(w))
        return fail(w);
    return true;
}

bool wav_append(wav_writer& w, const float* samples, size_t frames)
{
    return append(w, samples, frames);
}

bool wav_append(wav_writer& w, const double* samples, size_t frames)
{
    return append(w, samples, frames);
}

bool wav_finish(wav_writer& w)
{
    if (!w.f)
        return false;
    const layout l = layout_of(w.fmt);
    const uint64_t data = w.frames * (uint64_t)w.fmt.channels * bytes_per_sample(w.fmt);
    std::FILE* f = w.f;
    errno = 0;
    bool ok = true;
    if (w.fmt.rf64) {
        ok = std::fseek(f, 20, SEEK_SET) == 0 && wr64(f, data + l.header - 8) && wr64(f, data) &&
             wr64(f, w.frames);
    } else {
        ok = std::fseek(f, 4, SEEK_SET) == 0 && wr32(f, (uint32_t)(data + l.header - 8)) &&
             std::fseek(f, l.data_size_at, SEEK_SET) == 0 && wr32(f, (uint32_t)data);
    }
    if (ok && l.fact)
        ok = std::fseek(f, l.fact_at, SEEK_SET) == 0 &&
             wr32(f, w.frames > kNoSize ? kNoSize : (uint32_t)w.frames);
    if (!ok || std::fflush(f) != 0)
        return fail(w);
    w.f = nullptr;
    if (std::fclose(f) != 0) {
        const int e = errno;
        if (w.regular)
            std::remove(w.path.c_str());
        w.error = w.path + ": " + (e ? std::strerror(e) : "close error");
        return false;
    }
    return true;
}

void wav_abandon(wav_writer& w)
{
    if (!w.f)
        return;
    std::fclose(w.f);
    w.f = nullptr;
    if (w.regular)
        std::remove(w.path.c_str());
}

bool wav_write_file(const std::string& path, const wav_format& fmt, const double* left,
                    const double* right, size_t count, std::string* err)
{
    wav_writer w;
    wav_format f = fmt;
    f.channels = right ? 2 : 1;
    if (!f.rf64 && !wav_fits_riff(f, count)) {
        if (err)
            *err = path + ": " + kTooLarge;
        return false;
    }
    bool ok = wav_create(w, path, f);
    std::vector<double> frame(kBlockFrames * 2);
    for (size_t at = 0; ok && at < count; at += kBlockFrames) {
        const size_t n = count - at < kBlockFrames ? count - at : kBlockFrames;
        const double* src = left + at;
        if (right) {
            for (size_t i = 0; i < n; ++i) {
                frame[2 * i] = left[at + i];
                frame[2 * i + 1] = right[at + i];
            }
            src = frame.data();
        }
        ok = wav_append(w, src, n);
    }
    ok = ok && wav_finish(w);
    if (!ok && err)
        *err = w.error;
    return ok;
}
