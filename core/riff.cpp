#include "core/riff.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstring>

static_assert(sizeof(off_t) == 8, "the readers need 64-bit file offsets");

namespace {

// One chunk header: 4-byte id, 32-bit body size, offset of the body.
struct riff_chunk {
    char id[4];
    uint32_t size;
    int64_t body;
};

// The chunk header at the current position; false ends the walk (fewer than
// 8 bytes left, or the position cannot be told).
bool next_chunk(std::FILE* f, riff_chunk* c)
{
    uint8_t h[8];
    if (std::fread(h, 1, 8, f) != 8)
        return false;
    const off_t pos = ftello(f);
    if (pos < 0)
        return false;
    std::memcpy(c->id, h, 4);
    c->size = riff_u32(h + 4);
    c->body = pos;
    return true;
}

// Past the body and its pad byte (odd sizes); false ends the walk.
bool skip_chunk(std::FILE* f, const riff_chunk& c)
{
    const int64_t len = static_cast<int64_t>(c.size) + (c.size & 1);
    if (c.body > INT64_MAX - len)
        return false;
    return fseeko(f, static_cast<off_t>(c.body + len), SEEK_SET) == 0;
}

// min(size, 40) bytes of a "fmt " body; false for a body under 16 bytes or a short read.
bool read_fmt(std::FILE* f, const riff_chunk& c, riff_fmt* fmt)
{
    if (c.size < 16)
        return false;
    uint8_t b[40];
    const size_t n = std::min<size_t>(c.size, sizeof b);
    if (std::fread(b, 1, n, f) != n)
        return false;
    fmt->tag = riff_u16(b);
    fmt->channels = riff_u16(b + 2);
    fmt->rate = riff_u32(b + 4);
    fmt->bits = riff_u16(b + 14);
    // WAVE_FORMAT_EXTENSIBLE: cbSize 22, valid bits, channel mask, then the
    // sub-format GUID whose first two bytes are the format code.
    fmt->sub = fmt->tag == 0xFFFE && n >= 26 ? riff_u16(b + 24) : 0;
    return true;
}

// The origination date and time of a "bext" body; false for a body too short
// to hold them or a short read.
bool read_bext(std::FILE* f, const riff_chunk& c, riff_layout* l)
{
    uint8_t b[18];
    if (c.size < RIFF_BEXT_DATE_AT + sizeof b ||
        fseeko(f, static_cast<off_t>(c.body + RIFF_BEXT_DATE_AT), SEEK_SET) != 0 ||
        std::fread(b, 1, sizeof b, f) != sizeof b)
        return false;
    std::memcpy(l->bext_date, b, 10);
    l->bext_date[10] = '\0';
    std::memcpy(l->bext_time, b + 10, 8);
    l->bext_time[8] = '\0';
    return true;
}

}  // namespace

riff_layout riff_walk(std::FILE* f, bool rf64)
{
    riff_layout l{};
    bool have_ds64 = false;
    uint64_t ds64_data = 0;
    riff_chunk c;
    while (next_chunk(f, &c)) {
        if (rf64 && std::memcmp(c.id, "ds64", 4) == 0) {
            // RIFF size, data size, sample count (64-bit each), table length.
            uint8_t b[28];
            if (std::fread(b, 1, sizeof b, f) == sizeof b) {
                ds64_data = riff_u64(b + 8);
                have_ds64 = true;
            }
        } else if (std::memcmp(c.id, "bext", 4) == 0) {
            l.have_bext = read_bext(f, c, &l);
        } else if (std::memcmp(c.id, "fmt ", 4) == 0) {
            if (!read_fmt(f, c, &l.fmt))
                break;
            l.fmt_off = c.body;
            l.fmt_size = c.size;
            l.have_fmt = true;
        } else if (std::memcmp(c.id, "data", 4) == 0) {
            l.data_off = c.body;
            l.have_data = true;
            l.data_size = c.size;
            if (rf64 && c.size == 0xFFFFFFFFu) {
                // Nothing can be found beyond a chunk of unknown length.
                if (have_ds64)
                    l.data_size = ds64_data;
                break;
            }
            if (l.have_fmt)
                break;
        }
        if (!skip_chunk(f, c))
            break;
    }
    return l;
}

bool riff_origination(std::FILE* f, char (&date)[11], char (&time)[9])
{
    uint8_t hdr[12];
    if (!f || std::fread(hdr, 1, sizeof hdr, f) != sizeof hdr ||
        std::memcmp(hdr + 8, "WAVE", 4) != 0)
        return false;
    const bool rf64 = std::memcmp(hdr, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(hdr, "RIFF", 4) != 0)
        return false;
    const riff_layout l = riff_walk(f, rf64);
    if (!l.have_bext)
        return false;
    std::memcpy(date, l.bext_date, sizeof date);
    std::memcpy(time, l.bext_time, sizeof time);
    return true;
}

int64_t riff_data_bytes(std::FILE* f, const riff_layout& l, const char* prefix, const char* where)
{
    const off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(f);
    if (end < 0 || fseeko(f, here, SEEK_SET) != 0)
        return -1;
    const int64_t avail = std::max<int64_t>(end - l.data_off, 0);
    if (static_cast<uint64_t>(avail) >= l.data_size)
        return static_cast<int64_t>(l.data_size);
    riff_say(prefix,
             "warning - data chunk claims %llu bytes but only %lld are available%s; truncating.\n",
             static_cast<unsigned long long>(l.data_size), static_cast<long long>(avail), where);
    return avail;
}

namespace {
thread_local std::string* riff_capture_text = nullptr;
}

riff_capture::riff_capture(std::string* text) : previous_(riff_capture_text)
{
    riff_capture_text = text;
}

riff_capture::~riff_capture() { riff_capture_text = previous_; }

void riff_emit(const std::string& text)
{
    if (text.empty())
        return;
    if (riff_capture_text) {
        riff_capture_text->append(text);
        return;
    }
    flockfile(stderr);
    std::fputs(text.c_str(), stderr);
    funlockfile(stderr);
}

void riff_say(const char* prefix, const char* fmt, ...)
{
    if (riff_capture_text) {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        if (n > 0) {
            std::string line(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(line.data(), line.size(), fmt, again);
            line.resize(static_cast<size_t>(n));
            riff_capture_text->append(prefix).append(line);
        }
        va_end(again);
        return;
    }
    // One locked write, so lines of readers on other threads do not interleave.
    flockfile(stderr);
    std::fputs(prefix, stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    funlockfile(stderr);
}
