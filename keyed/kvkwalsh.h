#pragma once
// Walsh groups of keyed frames: the 119 pairs of a 239-chip frame read as 17
// interleaved groups of seven (symbol g + 17 k is chip k of group g), each
// group one of the eight codewords of the 7-chip Walsh code. OPERA frames are
// built so; the deep search sums group metrics for any template of this form.
#include <cstdint>

constexpr int KVK_GROUPS = 17;

// Marks a column loop whose output rows never overlap its inputs, so that
// GCC vectorises it without run-time alias checks.
#if defined(__GNUC__) && !defined(__clang__)
#define KVK_IVDEP _Pragma("GCC ivdep")
#else
#define KVK_IVDEP
#endif

extern const uint8_t KVK_WALSH[8][7];  // chip k of word w = parity(w & (k + 1))

// Metric of codeword w is the correlation with +s where its chip is 1 and -s
// where it is 0. Chip k of codeword w is parity(w & (k+1)), so the eight
// metrics are minus the 8-point Walsh-Hadamard transform of (0, s0 .. s6):
// 24 additions instead of 56.
struct kvk_wht8 {
    float d[8];
    inline kvk_wht8(float s0, float s1, float s2, float s3, float s4, float s5, float s6)
    {
        const float b0 = s0, b1 = -s0, b2 = s1 + s2, b3 = s1 - s2;
        const float b4 = s3 + s4, b5 = s3 - s4, b6 = s5 + s6, b7 = s5 - s6;
        const float c0 = b0 + b2, c2 = b0 - b2, c1 = b1 + b3, c3 = b1 - b3;
        const float c4 = b4 + b6, c6 = b4 - b6, c5 = b5 + b7, c7 = b5 - b7;
        d[0] = -(c0 + c4);
        d[4] = -(c0 - c4);
        d[1] = -(c1 + c5);
        d[5] = -(c1 - c5);
        d[2] = -(c2 + c6);
        d[6] = -(c2 - c6);
        d[3] = -(c3 + c7);
        d[7] = -(c3 - c7);
    }
};

// The eight metrics of one group from its seven symbol rows of n floats
// (rows[k]: symbol g + 17 k): out holds 8 rows of n, row w = codeword w.
void kvk_group_transform(const float* const rows[7], int n, float* out);
