#pragma once
// Callsigns: one canonical six-character form, its 28-bit packed number, and
// a test against the ITU prefix structure.
//
// Normalised form, 6 characters + NUL:
//   col 0    space (one-character prefix), letter or digit
//   col 1    letter or digit
//   col 2    digit: the call-area digit
//   col 3-5  suffix letters, then spaces
// e.g. " K1ABC", "DL1ABC", "2E0ABC", "AB1CD ".
//
// Packed: n = ((((c0*36 + c1)*10 + c2)*27 + c3)*27 + c4)*27 + c5, 0 .. 262,177,559, with
//   c0: space 0, A-Z 1-26, 0-9 27-36    c1: A-Z 0-25, 0-9 26-35
//   c2: 0-9                             c3..c5: space 0, A-Z 1-26
#include <cstdint>

// Largest packed value: 37*36*10*27*27*27 - 1.
inline constexpr uint32_t KV_CALL_MAX = 262177559u;

// Normalises text (leading spaces skipped, upper-cased, cut at the first
// space) into out (7 bytes). Returns the result of packing out, so out is
// filled even for a callsign that cannot be packed (K/1ABC); on the earlier
// failures (empty, too long) out is left alone.
int kv_normalize_call(const char* text, char* out);

// Packs the first six characters of a normalised callsign; *out_n is written
// only on success.
int kv_pack_call(const char* call, uint32_t* out_n);

// Unpacks n into out (6 characters + NUL). Fails without writing for
// n > KV_CALL_MAX; fails after writing when a suffix letter follows a space.
int kv_unpack_call(uint32_t n, char* out);

// 1 when a normalised callsign could be a real one under the ITU prefix
// structure, else 0.
int kv_call_plausible(const char* call);

// Letter-digit prefixes that are plausible ("A2" ... "Z8"), 81 entries and a
// terminating null.
extern const char* const LD_PREFIXES[82];
