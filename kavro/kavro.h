#pragma once
// KAVRO frames: message packing, CRC, whitening, LDPC codeword and chips, and
// the soft decoding of measured chip energies back to information bits.
//
// Frame types: 0 = KVS (callsign), 1 = KVL (callsign and locator).
//
//   information word u, bit 0 first, most significant bit first in each field:
//     KVS  [0..27 callsign][28..43 CRC-16]                        k = 44
//     KVL  [0..27 callsign][28..52 locator][53..68 CRC-16]        k = 69
//   u is whitened (XOR with the frame type's register sequence), then encoded
//   by the type's systematic LDPC code (n = 119 / 160), u[i] at info_pos[i].
//
//   chips, 2n + 1 (239 / 321), n + 1 of them ON:
//     c[0] = 1 | c[1] c[2] = pair of x[0] | ... | c[2n-1] c[2n] = pair of x[n-1]
//     pair: ON-OFF for x[i] = 0, OFF-ON for x[i] = 1
//
// LLRs are floats, one per coded bit: > 0 favours 1, < 0 favours 0.
#include <cstdint>

#include "kavro/ldpc.h"

enum {
    KV_KVS = 0,
    KV_KVL = 1,
    KV_MAX_CODED = 160,        // coded bits of the longer frame
    KV_MAX_FRAME_CHIPS = 321,  // chips of the longer frame
    KV_MAX_INFO = 69,          // information bits of the longer frame
    KV_LOC_MAX = 18694799,     // largest locator value, RR99XX
};

// Start values of the CRC register and of the 20-bit whitening register, by
// frame type. Every encoder and decoder of the system uses these.
inline constexpr uint16_t KV_CRC_START[2] = {0xFFFF, 0x1D0F};
inline constexpr uint32_t KV_WHITEN_START[2] = {0x6B5A3, 0xC2E4D};

// The frame type's code (0: KVS, anything else: KVL), loaded once per process;
// invalid built-in tables end the process with status 3.
const ldpc_code* kv_code(int type);
int kv_ncoded(int type);  // 119 for type 0, else 160
int kv_kbits(int type);   // 44 for type 0, else 69

// Maidenhead locator of 4 or 6 characters (any case) to 0..18 694 799: 0 or -1.
int kv_pack_loc(const char* text, uint32_t* value);
// Value to the upper-case locator (text holds 7 bytes): 0, or -1 above 18 694 799.
int kv_unpack_loc(uint32_t value, char* text);

// CRC-16 (polynomial 0x1021, MSB first, no reflection, no final XOR) of nbits bits.
uint16_t kv_crc16(const uint8_t* bits, int nbits, uint16_t start);
// XORs k bits with the sequence of the 20-bit whitening register from start.
void kv_whiten(uint8_t* bits, int k, uint32_t start);

// Chips of one frame (chips holds 2n + 1 bytes; written only on success); type
// 0 or 1, the locator is used by KVL only. 0, or -1 for a callsign or locator
// that cannot be sent.
int kv_encode(int type, const char* callsign, const char* locator, uint8_t* chips);
// Checks k decoded information bits: 0 with the trimmed callsign and the
// locator ("" for KVS) in 7-byte buffers, or -1 (buffers undefined).
int kv_check(int type, const uint8_t* info, char* callsign, char* locator);

// LLRs of n chip pairs from the energies of their "0" chip (e0) and "1" chip
// (e1), in spectrogram power units; a negative energy marks a chip outside the
// recording (LLR 0). noise is the hypothesis' noise power (1e-30 if not > 0).
// mode 0: Bessel metric, 1: linear, 2: Bessel metric with the amplitude
// refined to its maximum-likelihood value (a few EM steps over the pairs,
// bits and carrier phase unknown). Returns the amplitude estimate A.
double kv_llr(const float* e0, const float* e1, int n, float* llr, int mode, double noise);
// ln I0(x), x >= 0, without overflow for large x.
double ln_i0(double x);

// Belief propagation (max_iter > 0), then, unless it converged, ordered
// statistics of the given order (< 0: off, 0, 1, 2 and above as 2) with pairs
// among the last osd_window rows when 0 < osd_window < k. Writes the n
// codeword bits, the k information bits, the discrepancy, the margin (OSD:
// second-best minus best cost; 1e30 for BP; margin may be null) and the method
// (1 BP, 2 OSD). 0, or -1 when BP failed and OSD is off.
int ldpc_decode(const ldpc_code* code, const float* llr, int max_iter, int osd_order,
                int osd_window, uint8_t* codeword, uint8_t* info, double* discrepancy,
                double* margin, int* method);
// The same with ordered statistics of order 2 (or above) widened by the
// triples of rows among the last triple_window rows of the eliminated
// matrix (its least reliable pivots; 0: none), and belief propagation given
// up after stall iterations without a new fewest number of unsatisfied
// checks (0: never). Both 0: the same as ldpc_decode.
int ldpc_decode_wide(const ldpc_code* code, const float* llr, int max_iter, int stall,
                     int osd_order, int osd_window, int triple_window, uint8_t* codeword,
                     uint8_t* info, double* discrepancy, double* margin, int* method);
