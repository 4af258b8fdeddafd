#pragma once
// RIFF and RF64 files as both readers meet them: little-endian fields, the
// chunk walk, the data size, block reads and integer PCM samples. All
// offsets are 64-bit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

inline uint16_t riff_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t riff_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t riff_u64(const uint8_t* p)
{
    return static_cast<uint64_t>(riff_u32(p)) | static_cast<uint64_t>(riff_u32(p + 4)) << 32;
}

// The fields of a "fmt " chunk that the readers use.
struct riff_fmt {
    uint16_t tag;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
    uint16_t channels;
    uint32_t rate;  // Hz
    uint16_t bits;  // bits per sample
    uint16_t sub;   // extensible: the format code of the sub-format GUID; 0 otherwise
};

// What a walk over the chunks found.
struct riff_layout {
    riff_fmt fmt;  // the last "fmt " read
    int64_t fmt_off;    // file offset of its body
    uint32_t fmt_size;  // and its size
    bool have_fmt;
    bool have_data;
    uint64_t data_size;  // bytes the data chunk claims
    int64_t data_off;    // file offset of the data
    // A broadcast-WAV "bext" chunk met before the walk ended: its origination
    // date and time as stored (EBU Tech 3285), NUL-terminated.
    bool have_bext;
    char bext_date[11];  // OriginationDate "YYYY-MM-DD"
    char bext_time[9];   // OriginationTime "HH:MM:SS"
};

// Size of the fixed part of a "bext" body (version 1 and 2), and where its
// origination date (10 bytes) and time (8 bytes) sit: after Description 256,
// Originator 32 and OriginatorReference 32.
constexpr uint32_t RIFF_BEXT_SIZE = 602;
constexpr uint32_t RIFF_BEXT_DATE_AT = 320;

// Walks the chunks from the current position (just after the 12-byte header).
// A "data" chunk ends the walk once a "fmt " has been read; one found earlier
// is remembered and the walk goes on, so the last of them counts. A "fmt "
// under 16 bytes, a short read, a failed seek or the end stops the walk.
// With rf64 a "ds64" chunk gives the 64-bit data size, and a data chunk of
// size 0xFFFFFFFF ends the walk at once, sized by ds64 if one was seen.
riff_layout riff_walk(std::FILE* f, bool rf64);

// The origination date and time of the "bext" chunk of the RIFF or RF64 WAVE
// file at the stream's current position (its start). false when the stream
// holds no such file or no bext chunk before its data; prints nothing.
bool riff_origination(std::FILE* f, char (&date)[11], char (&time)[9]);

// The data bytes to read: the size the walk found, cut to what the file holds
// past the data offset (seek to the end and back) after printing prefix and the
// truncation warning, whose "available" is followed by where. -1 when the
// size of the file cannot be found (nothing printed).
int64_t riff_data_bytes(std::FILE* f, const riff_layout& l, const char* prefix, const char* where);

// The sample widths both readers accept.
inline bool riff_bits_ok(unsigned bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// While one lives, riff_say on this thread appends to *text instead of
// printing (a caller that tries another reader first keeps the message back).
class riff_capture {
public:
    explicit riff_capture(std::string* text);
    ~riff_capture();
    riff_capture(const riff_capture&) = delete;
    riff_capture& operator=(const riff_capture&) = delete;

private:
    std::string* previous_;
};

// Text kept back by a capture, passed on: to the capture of the calling
// thread when there is one, else to standard error in one write.
void riff_emit(const std::string& text);

// Prints prefix and the formatted message to standard error as one line.
void riff_say(const char* prefix, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

struct riff_file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct riff_free {
    void operator()(void* p) const { std::free(p); }
};

// Opens path and hands the stream to read_stream; "cannot open" when it fails.
template <class Record>
int32_t riff_open_read(const char* path, Record* out, const char* prefix,
                       int32_t (*read_stream)(std::FILE*, const char*, Record*))
{
    if (!out)
        return -1;
    *out = Record{};
    if (!path)
        path = "";
    std::unique_ptr<std::FILE, riff_file_closer> f(std::fopen(path, "rb"));
    if (!f) {
        riff_say(prefix, "cannot open '%s'\n", path);
        return -1;
    }
    return read_stream(f.get(), path, out);
}

// Frames per read block: the read buffer holds at most this many frames.
constexpr int64_t RIFF_BLOCK_FRAMES = 65536;

// Opens path for reads of spans and runs check(stream) on it: the stream, or
// null after "cannot open" or the check's own message, the file closed.
template <class Check>
std::FILE* riff_open_checked(const char* path, const char* prefix, Check check)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        riff_say(prefix, "cannot open '%s'\n", path);
        return nullptr;
    }
    if (!check(f)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

// Reads count frames of frame_bytes each from the current position, in blocks
// of min(RIFF_BLOCK_FRAMES, frames left) through buf, and calls
// take(block, first_frame, frames) for each. false on a short block.
template <class Take>
bool riff_read_frames(std::FILE* f, int64_t count, size_t frame_bytes, uint8_t* buf, Take take)
{
    for (int64_t done = 0; done < count;) {
        const int64_t n = std::min(RIFF_BLOCK_FRAMES, count - done);
        if (std::fread(buf, frame_bytes, static_cast<size_t>(n), f) != static_cast<size_t>(n))
            return false;
        take(static_cast<const uint8_t*>(buf), done, n);
        done += n;
    }
    return true;
}

// Reads frames first .. first + n - 1 of the data at data_off, as
// riff_read_frames does (its own block buffer); false on a failed seek, a
// short block or no memory.
template <class Take>
bool riff_read_span(std::FILE* f, int64_t data_off, int64_t first, int64_t n, size_t frame_bytes,
                    Take take)
{
    const int64_t block = std::min(std::max<int64_t>(n, 1), RIFF_BLOCK_FRAMES);
    std::unique_ptr<uint8_t, riff_free> buf(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(block) * frame_bytes)));
    if (!buf || fseeko(f, static_cast<off_t>(data_off + first * static_cast<int64_t>(frame_bytes)),
                       SEEK_SET) != 0)
        return false;
    return riff_read_frames(f, n, frame_bytes, buf.get(), take);
}

// One little-endian integer sample to -1..+1: 8 bits unsigned (v - 128) / 128,
// 16 bits v / 2^15, 24 bits (sign from bit 23) v / 2^23, any other width is
// taken as 32 bits, v / 2^31. bytes holds bits / 8 bytes (4 for other widths).
inline double pcm_value(const uint8_t* bytes, int32_t bits)
{
    switch (bits) {
    case 8: return (static_cast<int>(bytes[0]) - 128) * 0.0078125;
    case 16: return static_cast<int16_t>(bytes[0] | bytes[1] << 8) * (1.0 / 32768.0);
    case 24: {
        // Placed in the top three bytes of an int32 so the shift carries the sign.
        const uint32_t u = static_cast<uint32_t>(bytes[0]) << 8 |
                           static_cast<uint32_t>(bytes[1]) << 16 |
                           static_cast<uint32_t>(bytes[2]) << 24;
        return (static_cast<int32_t>(u) >> 8) * (1.0 / 8388608.0);
    }
    default: {
        const uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                           static_cast<uint32_t>(bytes[2]) << 16 |
                           static_cast<uint32_t>(bytes[3]) << 24;
        return static_cast<int32_t>(u) * (1.0 / 2147483648.0);
    }
    }
}
