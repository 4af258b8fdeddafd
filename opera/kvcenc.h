#pragma once
// OPERA frame encoder: callsign -> 51-bit vector -> 17 Walsh codewords -> 239 chips.
//
// Vector (51 bits, MSB first):  [0..3] zero | [4..31] packed callsign (28 bits)
//   | [32..47] kvc_crc of bits 4..31 | [48..50] last 3 bits of kvc_crc of bits 4..47.
// Frame: chip 0 ON, then 119 interleaved coded chips as pairs (0 -> ON OFF, 1 -> OFF ON),
// so every frame has exactly 120 ON chips.
#include <cstdint>

#include "keyed/kvkwalsh.h"  // the codewords (KVK_WALSH)

enum { KVC_VECTOR_BITS = 51, KVC_CODED = 119, KVC_CHIPS = 239 };

extern const uint8_t KVC_PSEUDO[KVC_VECTOR_BITS];  // XORed onto the vector

// 16 check bits of n bits (0/1): CRC-16/ARC of their "0"/"1" text; low byte
// (0 -> 27) then high byte (0 -> 43), each most significant bit first.
void kvc_crc(const uint8_t* bits, int n, uint8_t out[16]);
// The 51-bit vector of a 28-bit packed callsign.
void kvc_build_vector(uint32_t value, uint8_t vector[KVC_VECTOR_BITS]);
// 0 and the packed callsign when the 51 bits are exactly a built vector, else -1.
int kvc_check_vector(const uint8_t vector[KVC_VECTOR_BITS], uint32_t* value_out);
// Encodes a callsign text into 239 chips (1 = carrier ON); 0, or -1 (chips untouched)
// when it cannot be normalised or packed. normalised_out (7 bytes) may be null.
int kvc_encode(const char* text, uint8_t chips[KVC_CHIPS], char* normalised_out);
