#pragma once
// PI4 decode pass: every PI4 frame of a block of audio. The block is brought
// to 12 000 Hz, the strongest synchronisation of an interval of start times is
// decoded, and the time before and after a decoded frame is searched again,
// so that several frames of one block are found one after the other.
#include <cstdint>

#include "core/kvpipe.h"

// Frame length 146 / 6 s.
double kv_pi4_duration();

// samples: n doubles at rate Hz. Reads start_min, start_max, end_min,
// end_max, pi4_freq, pi4_tol and diag of params; with deep_search and
// known_names also searches for the known messages (pi4known.h, deep_fa
// false alarms per block) and adds the frames the blind search missed as
// deep spots; known_only keeps only spots of known messages. Writes at most
// max_spots spots (unsorted); returns their number, or -1 when the block is
// invalid (null pointers, n < 0, rate <= 0) or memory ran out.
int kv_pi4_decode(const double* samples, int64_t n, int rate, const kv_params* params,
                  kv_spot* spots, int max_spots);

// Classifies a decoded message (first 8 characters, spaces trimmed):
// 1 = callsign message (callsign gets the whole text, slashes included),
// 2 = "/" + 4- or 6-character locator (locator gets it), 0 = not valid.
// Both outputs are set to "" first; they hold at least 9 and 7 bytes.
int kv_pi4_message(const char* message, char* callsign, char* locator);
