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

// An I/Q capture held open for reads of any span: the header checks and
// messages of iq_read, without loading the samples.
struct iq_blocks {
    void* file;        // the open stream (FILE*), null when closed
    int32_t rate;      // as in iq_audio
    int32_t bits;      //
    int32_t is_float;  // 1: IEEE float samples
    int64_t count;     // samples per channel
    int64_t data_off;  // file offset of the first frame
};

// Opens path and checks its header. 0, or -1 after one message on standard
// error with *b all zeros.
int32_t iq_blocks_open(const char* path, iq_blocks* b);
// Reads samples first .. first + n - 1 of both channels, as iq_read converts
// them. 0; -1 for a span outside the file, or after "iq_read: incomplete read
// of I/Q data".
int32_t iq_blocks_read(iq_blocks* b, int64_t first, int64_t n, double* i, double* q);
// Closes the file; safe on a closed record.
void iq_blocks_close(iq_blocks* b);

// Frees i and q, sets both to null and count to 0. Safe on an empty record.
void iq_free(iq_audio* a);
