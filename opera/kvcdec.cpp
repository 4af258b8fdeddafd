#include "opera/kvcdec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/kvcall.h"
#include "core/kvoom.h"
#include "opera/kvcenc.h"

// Rows in this order: the order decides which twin is reported on equal leads.
// clang-format off
const uint8_t KVC_TWINS[KVC_NTWINS][9] = {
    {2, 1, 6, 0, 0, 3, 5, 0, 0},  // 0
    {2, 2, 7, 0, 0, 3, 5, 0, 0},  // 1
    {2, 3, 8, 0, 0, 3, 5, 0, 0},  // 2
    {2, 4, 9, 0, 0, 3, 5, 0, 0},  // 3
    {3, 1, 12, 13, 0, 2, 1, 6, 0},  // 4
    {3, 2, 6, 7, 0, 6, 1, 2, 0},  // 5
    {3, 2, 6, 7, 0, 5, 1, 7, 0},  // 6
    {3, 3, 7, 8, 0, 6, 1, 2, 0},  // 7
    {3, 3, 7, 8, 0, 5, 1, 7, 0},  // 8
    {3, 4, 8, 9, 0, 6, 1, 2, 0},  // 9
    {3, 4, 8, 9, 0, 5, 1, 7, 0},  // 10
    {3, 4, 14, 15, 0, 6, 5, 5, 0},  // 11
    {3, 5, 8, 10, 0, 7, 2, 3, 0},  // 12
    {3, 5, 9, 10, 0, 6, 1, 2, 0},  // 13
    {3, 5, 10, 11, 0, 2, 5, 4, 0},  // 14
    {3, 5, 10, 13, 0, 3, 4, 4, 0},  // 15
    {3, 5, 13, 14, 0, 3, 2, 2, 0},  // 16
    {3, 10, 13, 14, 0, 4, 6, 2, 0},  // 17
    {4, 1, 2, 6, 7, 1, 7, 2, 1},  // 18
    {4, 1, 2, 6, 7, 2, 7, 7, 1},  // 19
    {4, 1, 2, 6, 7, 3, 6, 4, 2},  // 20
    {4, 1, 2, 6, 7, 1, 1, 3, 3},  // 21
    {4, 1, 2, 6, 7, 2, 1, 6, 3},  // 22
    {4, 1, 2, 6, 7, 1, 4, 2, 4},  // 23
    {4, 1, 2, 6, 7, 2, 4, 7, 4},  // 24
    {4, 1, 2, 6, 7, 3, 3, 5, 5},  // 25
    {4, 1, 2, 6, 7, 1, 2, 3, 6},  // 26
    {4, 1, 2, 6, 7, 2, 2, 6, 6},  // 27
    {4, 1, 2, 6, 7, 3, 5, 4, 7},  // 28
    {4, 1, 3, 6, 8, 1, 1, 3, 3},  // 29
    {4, 1, 3, 6, 8, 2, 1, 6, 3},  // 30
    {4, 1, 3, 6, 8, 3, 3, 5, 5},  // 31
    {4, 1, 3, 6, 8, 1, 2, 3, 6},  // 32
    {4, 1, 3, 6, 8, 2, 2, 6, 6},  // 33
    {4, 1, 4, 6, 9, 1, 1, 3, 3},  // 34
    {4, 1, 4, 6, 9, 2, 1, 6, 3},  // 35
    {4, 1, 4, 6, 9, 3, 3, 5, 5},  // 36
    {4, 1, 4, 6, 9, 1, 2, 3, 6},  // 37
    {4, 1, 4, 6, 9, 2, 2, 6, 6},  // 38
    {4, 1, 5, 6, 10, 1, 2, 3, 6},  // 39
    {4, 1, 5, 6, 10, 2, 2, 6, 6},  // 40
    {4, 1, 6, 10, 11, 1, 3, 3, 4},  // 41
    {4, 1, 6, 10, 11, 2, 6, 3, 4},  // 42
    {4, 1, 6, 12, 13, 1, 5, 1, 6},  // 43
    {4, 1, 6, 13, 15, 2, 2, 4, 1},  // 44
    {4, 1, 6, 13, 15, 1, 7, 4, 1},  // 45
    {4, 1, 6, 13, 16, 1, 3, 7, 4},  // 46
    {4, 1, 6, 13, 16, 2, 6, 7, 4},  // 47
    {4, 1, 10, 12, 14, 2, 4, 1, 2},  // 48
    {4, 2, 3, 6, 8, 7, 7, 1, 1},  // 49
    {4, 2, 3, 6, 8, 7, 4, 1, 4},  // 50
    {4, 2, 3, 7, 8, 1, 7, 2, 1},  // 51
    {4, 2, 3, 7, 8, 2, 7, 7, 1},  // 52
    {4, 2, 3, 7, 8, 3, 6, 4, 2},  // 53
    {4, 2, 3, 7, 8, 1, 1, 3, 3},  // 54
    {4, 2, 3, 7, 8, 2, 1, 6, 3},  // 55
    {4, 2, 3, 7, 8, 1, 4, 2, 4},  // 56
    {4, 2, 3, 7, 8, 2, 4, 7, 4},  // 57
    {4, 2, 3, 7, 8, 3, 3, 5, 5},  // 58
    {4, 2, 3, 7, 8, 1, 2, 3, 6},  // 59
    {4, 2, 3, 7, 8, 2, 2, 6, 6},  // 60
    {4, 2, 3, 7, 8, 3, 5, 4, 7},  // 61
    {4, 2, 4, 7, 9, 1, 1, 3, 3},  // 62
    {4, 2, 4, 7, 9, 2, 1, 6, 3},  // 63
    {4, 2, 4, 7, 9, 3, 3, 5, 5},  // 64
    {4, 2, 4, 7, 9, 1, 2, 3, 6},  // 65
    {4, 2, 4, 7, 9, 2, 2, 6, 6},  // 66
    {4, 2, 5, 7, 10, 1, 2, 3, 6},  // 67
    {4, 2, 5, 7, 10, 2, 2, 6, 6},  // 68
    {4, 2, 7, 10, 11, 1, 3, 3, 4},  // 69
    {4, 2, 7, 10, 11, 2, 6, 3, 4},  // 70
    {4, 2, 7, 13, 16, 1, 3, 7, 4},  // 71
    {4, 2, 7, 13, 16, 2, 6, 7, 4},  // 72
    {4, 3, 4, 5, 10, 1, 7, 1, 1},  // 73
    {4, 3, 4, 7, 9, 7, 7, 1, 1},  // 74
    {4, 3, 4, 7, 9, 7, 4, 1, 4},  // 75
    {4, 3, 4, 8, 9, 1, 7, 2, 1},  // 76
    {4, 3, 4, 8, 9, 2, 7, 7, 1},  // 77
    {4, 3, 4, 8, 9, 3, 6, 4, 2},  // 78
    {4, 3, 4, 8, 9, 1, 1, 3, 3},  // 79
    {4, 3, 4, 8, 9, 2, 1, 6, 3},  // 80
    {4, 3, 4, 8, 9, 1, 4, 2, 4},  // 81
    {4, 3, 4, 8, 9, 2, 4, 7, 4},  // 82
    {4, 3, 4, 8, 9, 3, 3, 5, 5},  // 83
    {4, 3, 4, 8, 9, 1, 2, 3, 6},  // 84
    {4, 3, 4, 8, 9, 2, 2, 6, 6},  // 85
    {4, 3, 4, 8, 9, 3, 5, 4, 7},  // 86
    {4, 3, 4, 11, 13, 1, 7, 4, 4},  // 87
    {4, 3, 5, 7, 10, 6, 7, 1, 3},  // 88
    {4, 3, 5, 8, 10, 3, 7, 7, 3},  // 89
    {4, 3, 5, 8, 10, 1, 5, 1, 5},  // 90
    {4, 3, 5, 8, 10, 2, 5, 4, 5},  // 91
    {4, 3, 5, 8, 10, 1, 2, 3, 6},  // 92
    {4, 3, 5, 8, 10, 2, 2, 6, 6},  // 93
    {4, 3, 5, 8, 11, 1, 7, 1, 4},  // 94
    {4, 3, 5, 8, 11, 2, 7, 4, 4},  // 95
    {4, 3, 8, 10, 11, 1, 3, 3, 4},  // 96
    {4, 3, 8, 10, 11, 2, 6, 3, 4},  // 97
    {4, 3, 8, 13, 16, 1, 3, 7, 4},  // 98
    {4, 3, 8, 13, 16, 2, 6, 7, 4},  // 99
    {4, 4, 5, 8, 10, 7, 4, 1, 4},  // 100
    {4, 4, 5, 8, 10, 7, 3, 3, 7},  // 101
    {4, 4, 5, 8, 13, 7, 7, 1, 4},  // 102
    {4, 4, 5, 9, 10, 3, 6, 4, 2},  // 103
    {4, 4, 5, 9, 10, 1, 4, 2, 4},  // 104
    {4, 4, 5, 9, 10, 2, 4, 7, 4},  // 105
    {4, 4, 5, 9, 10, 1, 2, 3, 6},  // 106
    {4, 4, 5, 9, 10, 2, 2, 6, 6},  // 107
    {4, 4, 5, 9, 13, 1, 7, 2, 4},  // 108
    {4, 4, 5, 9, 13, 2, 7, 7, 4},  // 109
    {4, 4, 5, 13, 15, 7, 4, 1, 1},  // 110
    {4, 4, 8, 10, 13, 7, 3, 3, 4},  // 111
    {4, 4, 8, 11, 16, 7, 1, 5, 5},  // 112
    {4, 4, 9, 10, 11, 1, 3, 3, 4},  // 113
    {4, 4, 9, 10, 11, 2, 6, 3, 4},  // 114
    {4, 4, 9, 11, 16, 1, 2, 5, 5},  // 115
    {4, 4, 9, 11, 16, 2, 7, 5, 5},  // 116
    {4, 4, 9, 13, 16, 1, 3, 7, 4},  // 117
    {4, 4, 9, 13, 16, 2, 6, 7, 4},  // 118
    {4, 4, 9, 14, 15, 5, 5, 5, 5},  // 119
    {4, 4, 11, 12, 16, 3, 6, 6, 3},  // 120
    {4, 5, 6, 9, 15, 7, 4, 1, 1},  // 121
    {4, 5, 6, 10, 15, 1, 4, 2, 1},  // 122
    {4, 5, 8, 9, 10, 1, 2, 1, 1},  // 123
    {4, 5, 8, 10, 11, 5, 2, 6, 4},  // 124
    {4, 5, 8, 10, 13, 4, 2, 7, 4},  // 125
    {4, 5, 8, 13, 15, 3, 1, 5, 1},  // 126
    {4, 5, 9, 10, 11, 4, 1, 7, 4},  // 127
    {4, 5, 9, 10, 13, 5, 1, 6, 4},  // 128
    {4, 5, 9, 13, 16, 7, 1, 3, 4},  // 129
    {4, 5, 10, 11, 13, 1, 1, 4, 4},  // 130
    {4, 5, 10, 11, 16, 6, 1, 1, 5},  // 131
    {4, 5, 10, 11, 16, 4, 4, 5, 5},  // 132
    {4, 5, 10, 11, 16, 6, 1, 1, 6},  // 133
    {4, 5, 10, 13, 16, 1, 2, 3, 4},  // 134
    {4, 5, 10, 13, 16, 2, 6, 7, 4},  // 135
    {4, 5, 11, 13, 16, 7, 5, 4, 5},  // 136
    {4, 6, 12, 13, 15, 2, 1, 2, 1},  // 137
    {4, 6, 12, 13, 16, 6, 1, 1, 4},  // 138
    {4, 6, 13, 15, 16, 4, 3, 1, 4},  // 139
    {4, 7, 9, 15, 16, 2, 1, 5, 3},  // 140
    {4, 7, 10, 12, 16, 1, 4, 6, 2},  // 141
    {4, 8, 9, 11, 13, 2, 1, 4, 4},  // 142
    {4, 8, 9, 14, 15, 1, 2, 5, 5},  // 143
    {4, 8, 10, 13, 15, 1, 4, 1, 1},  // 144
    {4, 8, 11, 13, 16, 2, 1, 3, 1},  // 145
    {4, 8, 13, 14, 15, 1, 7, 2, 1},  // 146
    {4, 9, 10, 11, 16, 1, 3, 1, 5},  // 147
    {4, 9, 10, 11, 16, 1, 3, 1, 6},  // 148
    {4, 9, 11, 12, 16, 5, 6, 6, 3},  // 149
    {4, 9, 11, 13, 16, 1, 5, 7, 1},  // 150
    {4, 9, 13, 14, 15, 2, 7, 7, 4},  // 151
    {4, 10, 11, 13, 16, 3, 4, 7, 4},  // 152
};
// clang-format on

namespace {

// Allowed codeword range of group g: group 0 only 7, group 1 only 0-3.
inline int first_cw(int g) { return g == 0 ? 7 : 0; }
inline int last_cw(int g) { return g == 1 ? 3 : 7; }

inline float max4(float a, float b, float c, float d)
{
    const float ab = a > b ? a : b, cd = c > d ? c : d;
    return ab > cd ? ab : cd;
}

// One single codeword change of the best frame.
struct Change {
    double loss;
    int group;
    int cw;
};

// A list entry under construction: up to three changes.
struct Entry {
    double loss;
    int n;
    int group[3];
    int cw[3];
};

constexpr int MAX_SINGLES = 3 + 15 * 7;                  // 108
constexpr int MAX_ENTRIES = 1 + MAX_SINGLES + 120 + 56;  // 285

void all_group_metrics(const float* soft, double m[KVC_GROUPS][8])
{
    for (int g = 0; g < KVC_GROUPS; g++)
        group_metrics(soft, g, m[g]);
}

}  // namespace

void group_metrics(const float* soft, int g, double out[8])
{
    for (int w = 0; w < 8; w++) {
        double sum = 0.0;
        for (int k = 0; k < 7; k++) {
            const double s = soft[g + 17 * k];
            sum += KVK_WALSH[w][k] ? s : -s;
        }
        out[w] = sum;
    }
}

double kvc_frame_metric(const float* soft)
{
    double total = 0.0;
    for (int g = 0; g < KVC_GROUPS; g++) {
        double m[8];
        group_metrics(soft, g, m);
        double best = -1e30;
        for (int w = first_cw(g); w <= last_cw(g); w++)
            best = std::max(best, m[w]);
        total += best;
    }
    return total;
}

// Row r of group g, codeword w lies 17 rows of n after row r of the previous
// chip; the column loops below are the vectorised ones (no aliasing between
// the input rows and the output).
void score_row(const float* __restrict soft_rows, int n, float* __restrict accum, float* scratch,
               float* best)
{
    (void)scratch;  // the transform keeps everything in registers
    (void)best;
    const long st = 17L * n;
    for (int g = 0; g < KVC_GROUPS; g++) {
        const float* __restrict r = soft_rows + static_cast<long>(g) * n;
        if (g == 0) {
            for (int c = 0; c < n; c++) {
                const kvk_wht8 t(r[c], r[c + st], r[c + 2 * st], r[c + 3 * st], r[c + 4 * st],
                                 r[c + 5 * st], r[c + 6 * st]);
                accum[c] += t.d[7];
            }
        } else if (g == 1) {
            for (int c = 0; c < n; c++) {
                const kvk_wht8 t(r[c], r[c + st], r[c + 2 * st], r[c + 3 * st], r[c + 4 * st],
                                 r[c + 5 * st], r[c + 6 * st]);
                accum[c] += max4(t.d[0], t.d[1], t.d[2], t.d[3]);
            }
        } else {
            for (int c = 0; c < n; c++) {
                const kvk_wht8 t(r[c], r[c + st], r[c + 2 * st], r[c + 3 * st], r[c + 4 * st],
                                 r[c + 5 * st], r[c + 6 * st]);
                const float a = max4(t.d[0], t.d[1], t.d[2], t.d[3]);
                const float b = max4(t.d[4], t.d[5], t.d[6], t.d[7]);
                accum[c] += a > b ? a : b;
            }
        }
    }
}

int kvc_score_starts(const kv_spec* spec, int64_t first, int64_t count, int col0, int width,
                     float* map)
{
    if (!spec || !spec->power || count <= 0 || width <= 0)
        return 0;
    // Group g of start s reads the pairs whose first chips lie at x + 34 P m
    // (m = 0..6) with x = s + P + 2 P g: the seven differences at one position
    // x, and their transform, serve group g of start x - P - 2 P g for every
    // g. Each position is transformed once; a start adds up its 17 maxima in
    // score_row's order, so the scores are those of score_row bit for bit.
    const int64_t P = spec->ppc, npos = spec->npos, nb = spec->nbins;
    const int64_t X = count + 2 * P * (KVC_GROUPS - 1);  // positions first + P .. on
    const size_t w = static_cast<size_t>(width);
    // Written before they are read, so left uninitialised: group 0 needs
    // codeword 7 at the positions j < count, group 1 the best of codewords
    // 0-3 at 2 P <= j < 2 P + count, groups 2-16 the best of all eight.
    const int64_t two_p = 2 * P;
    std::unique_ptr<float[]> m7(new (kv_nothrow) float[static_cast<size_t>(count) * w]);
    std::unique_ptr<float[]> m4(new (kv_nothrow) float[static_cast<size_t>(count) * w]);
    std::unique_ptr<float[]> m8(new (kv_nothrow) float[static_cast<size_t>(X) * w]);
    std::unique_ptr<float[]> d(new (kv_nothrow) float[7 * w]);
    if (!m7 || !m4 || !m8 || !d)
        return -1;
    std::vector<float> t7(w), t4(w);  // one position's codeword-7 and best-of-four rows
    for (int64_t j = 0; j < X; ++j) {
        const int64_t x = first + P + j;
        for (int m = 0; m < 7; ++m) {
            const int64_t a = x + 2 * KVC_GROUPS * P * m, b = a + P;
            float* __restrict dm = d.get() + m * w;
            if (a >= 0 && b <= npos - 1) {
                const float* __restrict pa = spec->power + a * nb + col0;
                const float* __restrict pb = spec->power + b * nb + col0;
                for (int c = 0; c < width; ++c)
                    dm[c] = pb[c] - pa[c];
            } else {
                std::fill(dm, dm + width, 0.0f);
            }
        }
        const float* __restrict r = d.get();
        float* __restrict o7 = t7.data();
        float* __restrict o4 = t4.data();
        float* __restrict o8 = m8.get() + j * w;
        // The three output rows and the inputs are disjoint: no alias checks needed.
        KVK_IVDEP
        for (int c = 0; c < width; c++) {
            const kvk_wht8 t(r[c], r[c + w], r[c + 2 * w], r[c + 3 * w], r[c + 4 * w], r[c + 5 * w],
                             r[c + 6 * w]);
            o7[c] = t.d[7];
            const float a = max4(t.d[0], t.d[1], t.d[2], t.d[3]);
            const float b = max4(t.d[4], t.d[5], t.d[6], t.d[7]);
            o4[c] = a;
            o8[c] = a > b ? a : b;
        }
        if (j < count)
            std::copy(t7.begin(), t7.end(), m7.get() + j * w);
        if (j >= two_p && j < two_p + count)
            std::copy(t4.begin(), t4.end(), m4.get() + (j - two_p) * w);
    }
    // Group by group over the whole row, as score_row adds them.
    const int64_t g_step = two_p * static_cast<int64_t>(w);  // one group further
    for (int64_t s = 0; s < count; ++s) {
        float* __restrict row = map + s * static_cast<int64_t>(w);
        const float* __restrict q7 = m7.get() + s * static_cast<int64_t>(w);
        for (int c = 0; c < width; c++)
            row[c] += q7[c];
        const float* __restrict q4 = m4.get() + s * static_cast<int64_t>(w);
        for (int c = 0; c < width; c++)
            row[c] += q4[c];
        for (int g = 2; g < KVC_GROUPS; g++) {
            const float* __restrict q8 = m8.get() + s * static_cast<int64_t>(w) + g * g_step;
            for (int c = 0; c < width; c++)
                row[c] += q8[c];
        }
    }
    return 0;
}

const kv_code_ops kvc_code_ops = {score_row, kvc_frame_metric, kvc_score_starts};

void kvc_group_rows(const float* __restrict rows, int n, float* __restrict out)
{
    const long st = 17L * n;
    for (int g = 0; g < KVC_GROUPS; g++) {
        const float* r0 = rows + static_cast<long>(g) * n;
        const float* const group[7] = {r0,          r0 + st,     r0 + 2 * st, r0 + 3 * st,
                                       r0 + 4 * st, r0 + 5 * st, r0 + 6 * st};
        kvk_group_transform(group, n, out + static_cast<long>(g) * 8 * n);
    }
}

int kvc_list_frames(const float* soft, int depth, kvc_frame* frames)
{
    if (depth <= 0)
        return 0;
    double m[KVC_GROUPS][8];
    all_group_metrics(soft, m);

    int best[KVC_GROUPS];
    double total = 0.0;
    for (int g = 0; g < KVC_GROUPS; g++) {
        int b = first_cw(g);
        for (int w = b + 1; w <= last_cw(g); w++)
            if (m[g][w] > m[g][b])
                b = w;  // equal metrics keep the lower index
        best[g] = b;
        total += m[g][b];
    }

    Change singles[MAX_SINGLES];
    int ns = 0;
    for (int g = 0; g < KVC_GROUPS; g++)
        for (int w = first_cw(g); w <= last_cw(g); w++)
            if (w != best[g])
                singles[ns++] = {m[g][best[g]] - m[g][w], g, w};
    std::stable_sort(singles, singles + ns,
                     [](const Change& a, const Change& b) { return a.loss < b.loss; });

    Entry list[MAX_ENTRIES];
    int ne = 0;
    list[ne++] = {0.0, 0, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < ns; i++)
        list[ne++] = {singles[i].loss, 1, {singles[i].group, 0, 0}, {singles[i].cw, 0, 0}};
    const int np = std::min(ns, 16);
    for (int a = 0; a < np; a++)
        for (int b = a + 1; b < np; b++)
            if (singles[a].group != singles[b].group)
                list[ne++] = {singles[a].loss + singles[b].loss,
                              2,
                              {singles[a].group, singles[b].group, 0},
                              {singles[a].cw, singles[b].cw, 0}};
    const int nt = std::min(ns, 8);
    for (int a = 0; a < nt; a++)
        for (int b = a + 1; b < nt; b++)
            for (int c = b + 1; c < nt; c++) {
                const int ga = singles[a].group, gb = singles[b].group, gc = singles[c].group;
                if (ga == gb || ga == gc || gb == gc)
                    continue;
                list[ne++] = {singles[a].loss + singles[b].loss + singles[c].loss,
                              3,
                              {ga, gb, gc},
                              {singles[a].cw, singles[b].cw, singles[c].cw}};
            }
    std::stable_sort(list, list + ne,
                     [](const Entry& a, const Entry& b) { return a.loss < b.loss; });

    const int nout = std::min(depth, ne);
    for (int i = 0; i < nout; i++) {
        kvc_frame& f = frames[i];
        for (int g = 0; g < KVC_GROUPS; g++)
            f.symbols[g] = static_cast<uint8_t>(best[g]);
        for (int k = 0; k < list[i].n; k++)
            f.symbols[list[i].group[k]] = static_cast<uint8_t>(list[i].cw[k]);
        f.loss = list[i].loss;
        f.metric = total - list[i].loss;
    }
    return nout;
}

int kvc_check_frame(const kvc_frame* frame, char* call_out, uint32_t* value_out)
{
    uint8_t v[51];
    for (int g = 0; g < KVC_GROUPS; g++) {
        const int s = frame->symbols[g];
        v[3 * g] = static_cast<uint8_t>(((s >> 2) & 1) ^ KVC_PSEUDO[3 * g]);
        v[3 * g + 1] = static_cast<uint8_t>(((s >> 1) & 1) ^ KVC_PSEUDO[3 * g + 1]);
        v[3 * g + 2] = static_cast<uint8_t>((s & 1) ^ KVC_PSEUDO[3 * g + 2]);
    }
    uint32_t value = 0;
    if (kvc_check_vector(v, &value) != 0)
        return -1;
    char call[7];
    if (kv_unpack_call(value, call) != 0)
        return -1;
    if (call_out)
        std::memcpy(call_out, call, 7);
    if (value_out)
        *value_out = value;
    return 0;
}

int kvc_decode_soft(const float* soft, int depth, char* call_out, uint32_t* value_out,
                    kvc_decode_report* report)
{
    kvc_frame frames[MAX_ENTRIES];
    if (depth <= 0)
        depth = 1;
    const int n = kvc_list_frames(soft, std::min(depth, MAX_ENTRIES), frames);
    for (int i = 0; i < n; i++) {
        if (kvc_check_frame(&frames[i], call_out, value_out) == 0) {
            if (report)
                *report = {i + 1, i, frames[i].metric, frames[i].loss};
            return 0;
        }
    }
    if (report)
        *report = {n, -1, n > 0 ? frames[0].metric : 0.0, 0.0};
    return -1;
}

double kvc_twin_margin(const float* soft, const kvc_frame* frame, int plausible_only,
                       char* other_call_out)
{
    if (other_call_out)
        other_call_out[0] = '\0';
    double m[KVC_GROUPS][8];
    all_group_metrics(soft, m);
    double lead = 1e30;
    for (const auto& row : KVC_TWINS) {
        kvc_frame twin = *frame;
        double cost = 0.0;
        for (int k = 0; k < row[0]; k++) {
            const int g = row[1 + k];
            const int from = frame->symbols[g];
            const int to = from ^ row[5 + k];
            twin.symbols[g] = static_cast<uint8_t>(to);
            cost += m[g][from] - m[g][to];
        }
        if (twin.symbols[1] >= 4 || !(cost < lead))
            continue;
        char call[7];
        if (kvc_check_frame(&twin, call, nullptr) != 0)
            continue;
        if (plausible_only && !kv_call_plausible(call))
            continue;
        lead = cost;
        if (other_call_out)
            std::memcpy(other_call_out, call, 7);
    }
    return lead;
}

namespace {

constexpr int VBITS = KVC_VECTOR_BITS;  // 51
constexpr int NCHECK = 23;              // 4 zero bits, 16 + 3 check bits
constexpr int OSD_ORDER3_SPAN = 20;     // order 3 flips among the least reliable of the kept bits
// Re-encodings at most: 1 + 51 + 51 x 50 / 2 + 20 x 19 x 18 / 6.
constexpr int OSD_MAX = 1 + VBITS + VBITS * (VBITS - 1) / 2 +
                        OSD_ORDER3_SPAN * (OSD_ORDER3_SPAN - 1) * (OSD_ORDER3_SPAN - 2) / 6;

// CRC-16/ARC of the bits' text without the encoder's zero-byte substitution:
// an affine function of the bits. Bit i of the result is bit i of kvc_crc's 16.
uint32_t raw_crc(uint64_t v, int from, int n)
{
    unsigned crc = 0;
    for (int i = 0; i < n; ++i) {
        crc ^= ((v >> (from + i)) & 1u) ? 0x31u : 0x30u;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    uint32_t out = 0;
    const unsigned lo = crc & 0xFFu, hi = crc >> 8;
    for (int i = 0; i < 8; ++i)
        out |= ((lo >> (7 - i)) & 1u) << i;
    for (int i = 0; i < 8; ++i)
        out |= ((hi >> (7 - i)) & 1u) << (8 + i);
    return out;
}

// The 23 checks of a vector (bit j of v = vector bit j): 0 for a valid one.
uint32_t checks_of(uint64_t v)
{
    const uint32_t zero = static_cast<uint32_t>(v & 0xFu);
    const uint32_t c16 = raw_crc(v, 4, 28) ^ static_cast<uint32_t>((v >> 32) & 0xFFFFu);
    const uint32_t c3 = (raw_crc(v, 4, 44) >> 13) ^ static_cast<uint32_t>((v >> 48) & 0x7u);
    return zero | (c16 << 4) | (c3 << 20);
}

// checks_of(v) = offset ^ (XOR of column[j] over the set bits j of v).
struct affine_checks {
    uint32_t offset;
    uint32_t column[VBITS];
    affine_checks()
    {
        offset = checks_of(0);
        for (int j = 0; j < VBITS; ++j)
            column[j] = checks_of(uint64_t{1} << j) ^ offset;
    }
};

const affine_checks& checks()
{
    static const affine_checks a;
    return a;
}

uint64_t pseudo_bits()
{
    uint64_t p = 0;
    for (int j = 0; j < VBITS; ++j)
        p |= uint64_t{KVC_PSEUDO[j]} << j;
    return p;
}

// The 3 vector bits of group g as a number, bit 2 = vector bit 3g.
inline int group_bits(uint64_t v, int g)
{
    return static_cast<int>(((v >> (3 * g)) & 1u) << 2 | ((v >> (3 * g + 1)) & 1u) << 1 |
                            ((v >> (3 * g + 2)) & 1u));
}

struct osd_cand {
    double metric;
    uint64_t v;
};

}  // namespace

int kvc_osd_frames(const float* soft, int order, int max_frames, kvc_frame* frames)
{
    if (!soft || !frames || max_frames <= 0)
        return 0;
    order = std::clamp(order, 0, 3);
    double m[KVC_GROUPS][8];
    all_group_metrics(soft, m);
    static const uint64_t pseudo = pseudo_bits();

    // Metric of group g by its vector bits; the unconstrained best frame.
    double mv[KVC_GROUPS][8];
    double total = 0.0;
    uint64_t hard = 0;
    double rel[VBITS];
    for (int g = 0; g < KVC_GROUPS; g++) {
        const int p3 = group_bits(pseudo, g);
        int best_b = -1;
        for (int b = 0; b < 8; b++) {
            const int w = b ^ p3;
            mv[g][b] = (w < first_cw(g) || w > last_cw(g)) ? -1e30 : m[g][w];
            if (best_b < 0 || mv[g][b] > mv[g][best_b])
                best_b = b;
        }
        total += mv[g][best_b];
        for (int k = 0; k < 3; k++) {
            const int bit = 2 - k;  // vector bit 3g + k is bit (2 - k) of the group's number
            double m0 = -1e30, m1 = -1e30;
            for (int b = 0; b < 8; b++) {
                double& side = (b >> bit) & 1 ? m1 : m0;
                side = std::max(side, mv[g][b]);
            }
            rel[3 * g + k] = std::fabs(m0 - m1);
            if ((best_b >> bit) & 1)
                hard |= uint64_t{1} << (3 * g + k);
        }
    }

    // Gauss-Jordan elimination of the checks, pivots on the least reliable bits first.
    const affine_checks& ac = checks();
    int by_rel[VBITS];
    for (int j = 0; j < VBITS; ++j)
        by_rel[j] = j;
    std::stable_sort(by_rel, by_rel + VBITS, [&](int a, int b) { return rel[a] < rel[b]; });
    uint64_t row[NCHECK];
    uint32_t rhs = ac.offset;  // bit r: right-hand side of check r (checks = 0)
    for (int r = 0; r < NCHECK; ++r) {
        row[r] = 0;
        for (int j = 0; j < VBITS; ++j)
            if ((ac.column[j] >> r) & 1u)
                row[r] |= uint64_t{1} << j;
    }
    int pivot_col[NCHECK];
    int npiv = 0;
    uint64_t pivots = 0;
    for (int idx = 0; idx < VBITS && npiv < NCHECK; ++idx) {
        const int c = by_rel[idx];
        int r = npiv;
        while (r < NCHECK && !((row[r] >> c) & 1u))
            ++r;
        if (r == NCHECK)
            continue;
        std::swap(row[r], row[npiv]);
        const uint32_t br = (rhs >> r) & 1u, bn = (rhs >> npiv) & 1u;
        rhs = (rhs & ~((1u << r) | (1u << npiv))) | (bn << r) | (br << npiv);
        for (int q = 0; q < NCHECK; ++q)
            if (q != npiv && ((row[q] >> c) & 1u)) {
                row[q] ^= row[npiv];
                rhs ^= ((rhs >> npiv) & 1u) << q;
            }
        pivot_col[npiv++] = c;
        pivots |= uint64_t{1} << c;
    }
    // Row p now reads: bit pivot_col[p] + (its free bits) = rhs bit p.
    auto complete = [&](uint64_t free_bits) {
        uint64_t v = free_bits;
        for (int p = 0; p < npiv; ++p)
            if ((((rhs >> p) & 1u) ^ (__builtin_popcountll(row[p] & free_bits) & 1)) != 0)
                v |= uint64_t{1} << pivot_col[p];
        return v;
    };
    // Free bits, least reliable first, and what flipping each does to a frame.
    int free_cols[VBITS];
    int nfree = 0;
    for (int idx = 0; idx < VBITS; ++idx)
        if (!((pivots >> by_rel[idx]) & 1u))
            free_cols[nfree++] = by_rel[idx];
    uint64_t flip[VBITS];
    for (int k = 0; k < nfree; ++k) {
        const int f = free_cols[k];
        flip[k] = uint64_t{1} << f;
        for (int p = 0; p < npiv; ++p)
            if ((row[p] >> f) & 1u)
                flip[k] |= uint64_t{1} << pivot_col[p];
    }
    const uint64_t free_mask = ~pivots & ((uint64_t{1} << VBITS) - 1);
    const uint64_t base = complete(hard & free_mask);

    auto metric_of = [&](uint64_t v) {
        double sum = 0.0;
        for (int g = 0; g < KVC_GROUPS; g++)
            sum += mv[g][group_bits(v, g)];
        return sum;
    };
    osd_cand cands[OSD_MAX];  // fixed: the pass allocates nothing here
    int ncand = 0;
    auto add = [&](uint64_t v) { cands[ncand++] = {metric_of(v), v}; };
    add(base);
    if (order >= 1)
        for (int a = 0; a < nfree; ++a)
            add(base ^ flip[a]);
    if (order >= 2)
        for (int a = 0; a < nfree; ++a)
            for (int b = a + 1; b < nfree; ++b)
                add(base ^ flip[a] ^ flip[b]);
    if (order >= 3) {
        const int span = std::min(nfree, OSD_ORDER3_SPAN);
        for (int a = 0; a < span; ++a)
            for (int b = a + 1; b < span; ++b)
                for (int c = b + 1; c < span; ++c)
                    add(base ^ flip[a] ^ flip[b] ^ flip[c]);
    }
    const int nout = std::min(max_frames, ncand);
    std::partial_sort(cands, cands + nout, cands + ncand, [](const osd_cand& a, const osd_cand& b) {
        return a.metric > b.metric || (a.metric == b.metric && a.v < b.v);
    });
    int written = 0;
    for (int i = 0; i < nout; ++i) {
        if (!(cands[i].metric > -1e29))
            break;  // a disallowed codeword
        kvc_frame& f = frames[written++];
        const uint64_t coded = cands[i].v ^ pseudo;
        for (int g = 0; g < KVC_GROUPS; g++)
            f.symbols[g] = static_cast<uint8_t>(group_bits(coded, g));
        f.metric = cands[i].metric;
        f.loss = total - cands[i].metric;
    }
    return written;
}

double kvc_log_i0(double z)
{
    // Polynomial approximations 9.8.1 and 9.8.2 of Abramowitz and Stegun
    // (relative error below 2e-7).
    if (z < 3.75) {
        const double t = (z / 3.75) * (z / 3.75);
        return std::log(
            1.0 + t * (3.5156229 +
                       t * (3.0899424 +
                            t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
    }
    const double u = 3.75 / z;
    const double poly =
        0.39894228 +
        u * (0.01328592 +
             u * (0.00225319 +
                  u * (-0.00157565 +
                       u * (0.00916281 +
                            u * (-0.02057706 +
                                 u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
    return z - 0.5 * std::log(z) + std::log(poly);
}

double kvc_soft_llr(const float* energies, int npairs, double noise, double rescale, float* soft)
{
    constexpr double S_MIN = 0.05, S_MAX = 100.0;  // chip SNR range, linear
    const double scale = rescale / (noise > 0.0 ? noise : 1e-30);
    double sum = 0.0;
    int n = 0;
    for (int k = 1; k <= 2 * npairs; ++k)
        if (energies[k] >= 0.0f) {
            sum += energies[k] * scale;
            ++n;
        }
    // Mean energy 1 + s x 120/239 over a frame.
    const double s = std::clamp(n > 0 ? (sum / n - 1.0) * (239.0 / 120.0) : S_MIN, S_MIN, S_MAX);
    for (int i = 0; i < npairs; ++i) {
        const float a = energies[2 * i + 1], b = energies[2 * i + 2];
        if (a < 0.0f || b < 0.0f) {
            soft[i] = 0.0f;
            continue;
        }
        const double xa = std::max(0.0, a * scale), xb = std::max(0.0, b * scale);
        soft[i] = static_cast<float>(kvc_log_i0(2.0 * std::sqrt(s * xb)) -
                                     kvc_log_i0(2.0 * std::sqrt(s * xa)));
    }
    return s;
}
