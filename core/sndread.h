#pragma once
// Audio files beyond the WAV reader: float and extensible float WAV, FLAC,
// W64, AIFF and the other formats libsndfile reads, loaded into the record of
// the WAV reader as one mono signal.
#include <cstdint>

#include "core/wavread.h"

// Loads path through libsndfile, every channel weighted equally. Integer
// samples come in -1..+1 as the WAV reader scales them; float samples as they
// are stored. bits is the stored sample width (8, 16, 24, 32 or 64; 0 for a
// compressed format). Integer PCM of a depth the WAV reader refuses (1-bit,
// 12-bit) stays refused (-1). 0 on success; -1 with *out all zeros and
// nothing printed.
int32_t snd_read(const char* path, wav_audio* out);

// The WAV reader first, with its messages and warnings; a file it refuses is
// tried with libsndfile. When neither reads it, the WAV reader's message is
// printed, as wav_read prints it. Same record and results as wav_read.
int32_t audio_read(const char* path, wav_audio* out);

// A recording held open for reads of any span, through the WAV reader or,
// for a file it refuses, libsndfile: what audio_read would load, block by block.
struct audio_blocks {
    wav_blocks wav;    // open when the WAV reader took the file
    void* snd;         // the file open in libsndfile otherwise
    int32_t rate;      // as in wav_audio
    int32_t channels;  //
    int32_t bits;      //
    int64_t count;     // whole frames
};

// Opens path as audio_read would read it, with its messages. 0, or -1 with
// *b all zeros.
int32_t audio_blocks_open(const char* path, audio_blocks* b);
// Reads frames first .. first + n - 1 into x as mono. 0, or -1 (a span
// outside the file, or a failed read).
int32_t audio_blocks_read(audio_blocks* b, int64_t first, int64_t n, double* x);
// A WAV file still being written (wav_blocks_grow): count grows to the frames
// now in the file. Files read through libsndfile keep theirs. The new count.
int64_t audio_blocks_grow(audio_blocks* b);
// Closes the file; safe on a closed record.
void audio_blocks_close(audio_blocks* b);
