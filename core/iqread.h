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
