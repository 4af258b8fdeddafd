#include "keyed/kvkwalsh.h"

const uint8_t KVK_WALSH[8][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 0, 1, 1}, {1, 1, 0, 0, 1, 1, 0},
    {0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 1, 0, 1, 0}, {0, 1, 1, 1, 1, 0, 0}, {1, 1, 0, 1, 0, 0, 1},
};

void kvk_group_transform(const float* const rows[7], int n, float* out)
{
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
    const float *r5 = rows[5], *r6 = rows[6];
    float *o0 = out, *o1 = o0 + n, *o2 = o1 + n, *o3 = o2 + n, *o4 = o3 + n;
    float *o5 = o4 + n, *o6 = o5 + n, *o7 = o6 + n;
    // The output rows and the inputs are disjoint: no alias checks needed.
    KVK_IVDEP
    for (int c = 0; c < n; c++) {
        const kvk_wht8 t(r0[c], r1[c], r2[c], r3[c], r4[c], r5[c], r6[c]);
        o0[c] = t.d[0];
        o1[c] = t.d[1];
        o2[c] = t.d[2];
        o3[c] = t.d[3];
        o4[c] = t.d[4];
        o5[c] = t.d[5];
        o6[c] = t.d[6];
        o7[c] = t.d[7];
    }
}
