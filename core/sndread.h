#pragma once
// Audio files beyond the WAV reader: float and extensible float WAV, FLAC,
// W64, AIFF and the other formats libsndfile reads, loaded into the record of
// the WAV reader as one mono signal.
#include <cstdint>

#include "core/wavread.h"

// Loads path through libsndfile, every channel weighted equally. Integer
// samples come in -1..+1 as the WAV reader scales them; float samples as they
// are stored. bits is the stored sample width (8, 16, 24, 32 or 64; 0 for a
// compressed format). 0 on success; -1 with *out all zeros and nothing printed.
int32_t snd_read(const char* path, wav_audio* out);

// The WAV reader first, with its messages and warnings; a file it refuses is
// tried with libsndfile. When neither reads it, the WAV reader's message is
// printed, as wav_read prints it. Same record and results as wav_read.
int32_t audio_read(const char* path, wav_audio* out);
