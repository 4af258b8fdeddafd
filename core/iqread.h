#pragma once
// I/Q reader: a stereo capture (left = I, right = Q) in a RIFF/WAVE or an
// RF64/WAVE file (64-bit sizes in a "ds64" chunk), integer PCM of 8, 16, 24 or
// 32 bits or IEEE float of 32 bits, loaded as two arrays of doubles.
// Diagnostics go to standard error, prefixed "iq_read: ".
#include <cstdint>
#include <cstdio>

// Filled by iq_read, owned by the caller, released with iq_free.
struct iq_audio {
    int32_t rate;   // Hz, as the fmt chunk states it
    int32_t bits;   // bits per sample of the file: 8, 16, 24 or 32
    double* i;      // count in-phase samples (malloc'd), null when empty
    double* q;      // count quadrature samples (malloc'd), null when empty
    int64_t count;  // samples per channel
};

// Loads path into *out. 0 on success; -1 after one message on standard error,
// with *out all zeros. The file is closed before the return.
int32_t iq_read(const char* path, iq_audio* out);

// The same from an open stream that can seek and tell; name is used in the
// messages. Read from its current position, not closed.
int32_t iq_read_stream(std::FILE* f, const char* name, iq_audio* out);

// Frees i and q, sets both to null and count to 0. Safe on an empty record.
void iq_free(iq_audio* a);

// One little-endian integer sample to -1..+1: 8 bits unsigned (v - 128) / 128,
// 16 bits v / 2^15, 24 bits (sign from bit 23) v / 2^23, any other width is
// taken as 32 bits, v / 2^31. bytes holds bits / 8 bytes (4 for other widths).
inline double pcm_value(const uint8_t* bytes, int32_t bits)
{
    switch (bits) {
    case 8:
        return (static_cast<int>(bytes[0]) - 128) * 0.0078125;
    case 16:
        return static_cast<int16_t>(bytes[0] | bytes[1] << 8) * (1.0 / 32768.0);
    case 24: {
        // Placed in the top three bytes of an int32 so the shift carries the sign.
        const uint32_t u = static_cast<uint32_t>(bytes[0]) << 8 | static_cast<uint32_t>(bytes[1]) << 16 |
                           static_cast<uint32_t>(bytes[2]) << 24;
        return (static_cast<int32_t>(u) >> 8) * (1.0 / 8388608.0);
    }
    default: {
        const uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        return static_cast<int32_t>(u) * (1.0 / 2147483648.0);
    }
    }
}
