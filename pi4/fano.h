#pragma once
// Rate-1/2, K = 32 convolutional code of PI4 (polynomials 0xF2D05351 and
// 0xE4613C47): the encoder and a Fano sequential decoder.
#include <cstdint>

inline constexpr uint32_t PI4_POLY1 = 0xF2D05351u;
inline constexpr uint32_t PI4_POLY2 = 0xE4613C47u;

// Encodes the 8 x n bits of data (each byte MSB first) into 16 x n bytes 0/1,
// two per input bit, first-polynomial output first. State starts at 0. Returns 0.
int encode(uint8_t* symbols, const uint8_t* data, unsigned n);

// Fano decoding of nbits bits (the last 31 of them the zero tail) from
// 2 x nbits soft symbols (1..255, 128 = no information). mettab[b][s] is the
// branch metric of soft symbol s for sent bit b. data receives nbits / 8 bytes,
// MSB first. metric: gamma where decoding stopped (low 32 bits); cycles;
// max_node: furthest node reached. Returns 0, or -1 when the budget of
// max_cycles x nbits cycles ran out or the nodes could not be allocated (or
// at once, with no output written, for nbits 0 or delta <= 0).
int fano(uint32_t* metric, uint32_t* cycles, uint32_t* max_node, uint8_t* data,
         const uint8_t* symbols, unsigned nbits, const int mettab[2][256], int delta,
         unsigned max_cycles);
