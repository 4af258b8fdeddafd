#pragma once
// Binary LDPC codes of the KAVRO frames: the code record, the two built-in
// codes, encoding, syndrome weight and progressive-edge-growth construction.
//
// Codewords, generator rows and parity rows are 256-bit vectors of four 64-bit
// words: position p is bit p % 64 of word p / 64. That caps a code at 256
// positions (192 for codes loaded from byte tables, which hold three words).
#include <array>
#include <cstdint>

enum {
    LDPC_MAX_N = 256,         // positions of a built code
    LDPC_MAX_LOAD_N = 192,    // positions of a code loaded from tables
    LDPC_MAX_CHECK_DEG = 32,  // variables per check
    LDPC_MAX_VAR_DEG = 8,     // checks per variable
    LDPC_NO_CYCLE = 1073741824,
};

using ldpc_vec = std::array<uint64_t, 4>;

inline bool ldpc_bit(const ldpc_vec& v, int p) { return (v[p >> 6] >> (p & 63)) & 1; }
inline void ldpc_set(ldpc_vec& v, int p) { v[p >> 6] |= uint64_t{1} << (p & 63); }
inline void ldpc_xor(ldpc_vec& a, const ldpc_vec& b)
{
    for (int w = 0; w < 4; ++w)
        a[w] ^= b[w];
}

// One code, self-contained (no pointers, about 51 KB) and read-only once built.
struct ldpc_code {
    int32_t n;                                          // code length
    int32_t k;                                          // information bits
    int32_t m;                                          // checks, n - k
    int32_t col_weight;                                 // checks per variable
    int32_t check_deg[LDPC_MAX_N];                      // variables of each check
    int32_t check_var[LDPC_MAX_N][LDPC_MAX_CHECK_DEG];  // in table order
    int32_t var_deg[LDPC_MAX_N];                        // checks of each variable
    int32_t var_check[LDPC_MAX_N][LDPC_MAX_VAR_DEG];    // in the order they were added
    ldpc_vec gen[LDPC_MAX_N];      // row i: the codeword of information bit i alone
    int32_t info_pos[LDPC_MAX_N];  // codeword position of information bit i, increasing
    int32_t girth;                 // shortest Tanner-graph cycle; 0 for loaded codes
};

// Built-in tables. Check degrees one byte a check; check variables check after
// check, increasing within a check; generator rows 24 bytes each (three
// little-endian 64-bit words, positions 0-63, 64-127, 128-191); information
// positions increasing. The _G and _PIVOT tables are derived from the check
// lists (ldpc_derive) by tools/ldpc_gen.cpp.
extern const std::array<uint8_t, 75> KVS_CHECK_DEG;
extern const std::array<uint8_t, 357> KVS_CHECK_VAR;
extern const std::array<uint8_t, 44 * 24> KVS_G;
extern const std::array<uint8_t, 44> KVS_PIVOT;
extern const std::array<uint8_t, 91> KVL_CHECK_DEG;
extern const std::array<uint8_t, 480> KVL_CHECK_VAR;
extern const std::array<uint8_t, 69 * 24> KVL_G;
extern const std::array<uint8_t, 69> KVL_PIVOT;

// Fills code from tables in the layout above: 0, or -1 if k >= n, k < 0,
// n > 192, a check has more than 32 variables, a variable lies outside the
// code or in more than 8 checks, or an information position lies outside
// the code. Column weight 3, girth 0; the generator rows are not checked.
int ldpc_load(ldpc_code* code, int n, int k, const uint8_t* check_deg, const uint8_t* check_var,
              const uint8_t* gen, const uint8_t* info_pos);

// info: k bytes 0/1; codeword: n bytes 0/1, the XOR of the rows of the set bits.
void ldpc_encode(const ldpc_code* code, const uint8_t* info, uint8_t* codeword);

// Number of checks of odd parity over bits (n bytes 0/1); 0 for a codeword.
int ldpc_syndrome_weight(const ldpc_code* code, const uint8_t* bits);

// Gauss-Jordan reduction of nrows rows along the columns in the given order:
// a column with a row at or below the current pivot row that has its bit
// gets that row swapped in and cleared from every other row. pivot[r] is the
// pivot column of row r (-1 if none); returns the number of pivots.
int ldpc_reduce(ldpc_vec* rows, int nrows, const int* columns, int ncols, int* pivot);

// Systematic generator from the check lists: reduces the parity-check rows
// column by column (pivot columns in increasing order), takes the columns
// without a pivot as the information positions and fills gen and info_pos.
// Returns 0, or -1 if the checks are not independent (fewer than m pivots).
int ldpc_derive(ldpc_code* code);

// Girth of the code's Tanner graph (LDPC_NO_CYCLE if it has no cycle).
int ldpc_girth(const ldpc_code* code);

// A new (n, k) code of the given column weight by progressive edge growth,
// seeded: 0, or -1 if n > 256, k >= n, k < 0, the column weight is outside
// 1..8, or all 50 construction attempts fail (code is then partly filled).
int ldpc_build(ldpc_code* code, int n, int k, int col_weight, uint32_t seed);
