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

// A WAV file held open for reads of any span of its frames: the header
// checks and messages of wav_read, without loading the samples.
struct wav_blocks {
    void* file;          // the open stream (FILE*), null when closed
    int32_t rate;        // as in wav_audio
    int32_t channels;    //
    int32_t bits;        //
    int64_t count;       // whole frames in the file
    int64_t data_off;    // file offset of the first frame
    int32_t unfinished;  // 1: the header's sizes do not describe the file (being written)
};

// Opens path and checks its header. 0, or -1 after one message on standard
// error with *b all zeros.
int32_t wav_blocks_open(const char* path, wav_blocks* b);
// A recording still being written: count grows to the whole frames now in
// the file after the first (the data chunk runs to its end while a recorder
// writes it), and unfinished becomes 1 when it grew. The new count.
int64_t wav_blocks_grow(wav_blocks* b);
// Reads frames first .. first + n - 1 into x as mono, as wav_read converts
// them. 0; -1 for a span outside the file, or after "wav_read: incomplete read
// of audio data".
int32_t wav_blocks_read(wav_blocks* b, int64_t first, int64_t n, double* x);
// Closes the file; safe on a closed record.
void wav_blocks_close(wav_blocks* b);

// Frees samples and sets count to 0; rate, channels and bits stay. Safe on an
// empty record.
void wav_free(wav_audio* a);
