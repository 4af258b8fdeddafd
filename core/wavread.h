#pragma once
// WAV reader: a RIFF/WAVE file of integer PCM (8, 16, 24 or 32 bits, any
// channel count) loaded as one mono signal of doubles in -1..+1, every channel
// weighted equally. Diagnostics go to standard error, prefixed "wav_read: ".
// An extensible header is read as integer PCM unless its sub-format names
// another encoding (IEEE float, A-law, ...), which is refused. Other formats
// are read by audio_read (core/sndread.h).
#include <cstdint>
#include <cstdio>

// Filled by wav_read, owned by the caller, released with wav_free.
struct wav_audio {
    int32_t rate;      // Hz, as the fmt chunk states it
    int32_t channels;  // channel count of the file, before the downmix
    int32_t bits;      // bits per sample of the file: 8, 16, 24 or 32
    double* samples;   // count mono samples (malloc'd), null when empty
    int64_t count;     // whole sample frames read
};

// Loads path into *out. 0 on success; -1 after one message on standard error,
// with *out all zeros. The file is closed before the return.
int32_t wav_read(const char* path, wav_audio* out);

// The same from an open stream (regular file, fmemopen or fopencookie stream
// that can seek and tell); name is used in the messages. The stream is read
// from its current position, is not closed, and its position is left anywhere.
int32_t wav_read_stream(std::FILE* f, const char* name, wav_audio* out);

// Frees samples and sets count to 0; rate, channels and bits stay. Safe on an
// empty record.
void wav_free(wav_audio* a);
