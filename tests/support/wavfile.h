#pragma once
// Test helper: builds RIFF/RF64 byte images chunk by chunk, with any sizes,
// formats and broken fields, writes them to scratch files, and opens fake
// streams whose size, seeks and reads can be made to fail, and runs a reader
// with its messages on standard error captured. No test framework needed.
//
//   wavfile::image img;                              // "RIFF" <size> "WAVE"
//   img.fmt(1, 2, 48000, 16).data(wavfile::pcm16({1, -1}));
//   wavfile::scratch f("name.wav", img.build());     // removed again at scope end
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

namespace wavfile {

using bytes = std::vector<uint8_t>;

inline void put16(bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put24(bytes& b, uint32_t v)
{
    put16(b, v);
    b.push_back(static_cast<uint8_t>(v >> 16));
}
inline void put32(bytes& b, uint32_t v)
{
    put16(b, v);
    put16(b, v >> 16);
}
inline void put64(bytes& b, uint64_t v)
{
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

// Interleaved sample bodies, little-endian.
template <class T, class Put>
bytes encode(std::initializer_list<T> v, Put put)
{
    bytes b;
    for (T x : v)
        put(b, x);
    return b;
}
inline bytes pcm8(std::initializer_list<int> v)
{
    return encode(v, [](bytes& b, int x) { b.push_back(static_cast<uint8_t>(x)); });
}
inline bytes pcm16(std::initializer_list<int> v)
{
    return encode(v, [](bytes& b, int x) { put16(b, static_cast<uint32_t>(x)); });
}
inline bytes pcm24(std::initializer_list<int> v)
{
    return encode(v, [](bytes& b, int x) { put24(b, static_cast<uint32_t>(x)); });
}
inline bytes pcm32(std::initializer_list<int64_t> v)
{
    return encode(v, [](bytes& b, int64_t x) { put32(b, static_cast<uint32_t>(x)); });
}
inline bytes f32(std::initializer_list<float> v)
{
    return encode(v, [](bytes& b, float x) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        put32(b, u);
    });
}

// A container built chunk by chunk. The container size field is filled from
// the content unless riff_size() fixes it.
class image {
public:
    explicit image(const char* magic = "RIFF", const char* form = "WAVE")
    {
        b_.assign(magic, magic + 4);
        put32(b_, 0);
        b_.insert(b_.end(), form, form + 4);
    }

    // A chunk with body as given. size (default: the body's) is what the
    // header claims; a pad byte follows an odd body when pad is set.
    image& chunk(const char* id, const bytes& body, std::optional<uint32_t> size = {},
                 bool pad = true)
    {
        b_.insert(b_.end(), id, id + 4);
        put32(b_, size ? *size : static_cast<uint32_t>(body.size()));
        b_.insert(b_.end(), body.begin(), body.end());
        if (pad && (body.size() & 1))
            b_.push_back(0);
        return *this;
    }
    // A "fmt " chunk of len bytes (16 plain, 18 with cbSize, 40 extensible;
    // shorter lengths cut the fields off).
    image& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t len = 16)
    {
        const uint32_t align = channels * (bits / 8u);
        bytes body;
        put16(body, tag);
        put16(body, channels);
        put32(body, rate);
        put32(body, rate * align);
        put16(body, align);
        put16(body, bits);
        body.resize(len, 0);
        return chunk("fmt ", body);
    }
    image& ds64(uint64_t riff_size, uint64_t data_size, uint64_t frames)
    {
        bytes body;
        put64(body, riff_size);
        put64(body, data_size);
        put64(body, frames);
        put32(body, 0);  // table length
        return chunk("ds64", body);
    }
    image& data(const bytes& body, std::optional<uint32_t> size = {})
    {
        return chunk("data", body, size);
    }
    // Bytes appended as they are, outside any chunk.
    image& raw(const bytes& tail)
    {
        b_.insert(b_.end(), tail.begin(), tail.end());
        return *this;
    }
    image& riff_size(uint32_t size)
    {
        fixed_size_ = size;
        return *this;
    }

    bytes build() const
    {
        bytes out = b_;
        const uint32_t size = fixed_size_ ? *fixed_size_ : static_cast<uint32_t>(out.size() - 8);
        for (int k = 0; k < 4; ++k)
            out[4 + k] = static_cast<uint8_t>(size >> (8 * k));
        return out;
    }

private:
    bytes b_;
    std::optional<uint32_t> fixed_size_;
};

inline bool write_file(const std::string& path, const bytes& b)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// Writes each piece at its offset; what lies between stays a hole, so files
// far larger than 4 GiB cost no disk space.
inline bool write_sparse(const std::string& path,
                         const std::vector<std::pair<int64_t, bytes>>& pieces)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    for (const auto& [at, b] : pieces)
        ok = ok && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 &&
             std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// A file in the working directory, removed when the object goes.
struct scratch {
    std::string path;
    scratch(std::string name, const bytes& b) : path(std::move(name)) { write_file(path, b); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() { std::remove(path.c_str()); }
};

// A read-only, unbuffered stream over bytes whose size, seeks and reads can be
// made to fail.
struct fake_stream {
    bytes content;
    int64_t reported_size = -1;  // what a seek to the end finds; -1 = the content size
    bool fail_end = false;       // a seek to the end fails
    int64_t fail_seek_to = -1;   // an absolute seek (SEEK_SET) to this offset fails
    int64_t pos = 0;

    std::FILE* open()
    {
        cookie_io_functions_t io{};
        io.read = [](void* c, char* buf, size_t n) -> ssize_t {
            auto* s = static_cast<fake_stream*>(c);
            const int64_t size = static_cast<int64_t>(s->content.size());
            if (s->pos >= size)
                return 0;
            const size_t k = std::min<size_t>(n, static_cast<size_t>(size - s->pos));
            std::memcpy(buf, s->content.data() + s->pos, k);
            s->pos += static_cast<int64_t>(k);
            return static_cast<ssize_t>(k);
        };
        io.seek = [](void* c, off64_t* off, int whence) -> int {
            auto* s = static_cast<fake_stream*>(c);
            const int64_t end =
                s->reported_size >= 0 ? s->reported_size : static_cast<int64_t>(s->content.size());
            if (whence == SEEK_END && s->fail_end)
                return -1;
            const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : end;
            const int64_t target = base + *off;
            if (target < 0 || (whence == SEEK_SET && target == s->fail_seek_to))
                return -1;
            s->pos = target;
            *off = target;
            return 0;
        };
        std::FILE* f = fopencookie(this, "rb", io);
        if (f)
            std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

// A scratch-file name made from tag (a test's name), safe as a file name.
inline std::string scratch_name(std::string tag)
{
    for (char& c : tag)
        if (c == '/' || c == ' ')
            c = '_';
    return tag + ".wav";
}

// What fn writes to standard error (file descriptor 2) while it runs.
template <class Fn>
std::string capture_stderr(Fn fn)
{
    std::FILE* tmp = std::tmpfile();
    if (!tmp) {
        fn();
        return "(standard error not captured)";
    }
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;)
        text.append(buf, n);
    std::fclose(tmp);
    return text;
}

// A message with its "%s" replaced by path.
inline std::string with_path(std::string msg, const std::string& path)
{
    if (auto at = msg.find("%s"); at != std::string::npos)
        msg.replace(at, 2, path);
    return msg;
}

// Standard error without the notes of a sanitizer (lines starting "==").
inline std::string reader_messages(const std::string& err)
{
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 2, "==") != 0)
            out.append(err, at, end - at);
        at = end;
    }
    return out;
}

// A reader's status and what it printed on standard error.
struct outcome {
    int32_t status = 0;
    std::string err;
};

template <class Record>
outcome read_captured(int32_t (*read)(const char*, Record*), const std::string& path, Record* rec)
{
    int32_t status = 0;
    const std::string err = capture_stderr([&] { status = read(path.c_str(), rec); });
    return {status, reader_messages(err)};
}

template <class Record>
outcome read_captured(int32_t (*read)(std::FILE*, const char*, Record*), fake_stream& s,
                      const char* name, Record* rec)
{
    std::FILE* f = s.open();
    if (!f)
        return {-2, "fopencookie failed"};
    int32_t status = 0;
    const std::string err = capture_stderr([&] { status = read(f, name, rec); });
    std::fclose(f);
    return {status, reader_messages(err)};
}

}  // namespace wavfile
