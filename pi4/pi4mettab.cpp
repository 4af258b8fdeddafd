/*
 * Builds the integer branch metrics of the Fano decoder: row 0 rewards low soft symbols and row 1
 * high ones. Both rows come from one curve, which reads xx0 below 160 and continues as a straight
 * line above.
 */
#include "pi4/pi4mettab.h"
// clang-format off

// Entries 0..47 are 1.0, 48..159 measured, 128 exactly 0; 160..255 unused.
const float xx0[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0.988f, 1, 0.991f, 0.993f, 1, 0.995f, 1, 0.991f,
    1, 0.991f, 0.992f, 0.991f, 0.99f, 0.99f, 0.992f, 0.996f,
    0.99f, 0.994f, 0.993f, 0.991f, 0.992f, 0.989f, 0.991f, 0.987f,
    0.985f, 0.989f, 0.984f, 0.983f, 0.979f, 0.977f, 0.971f, 0.975f,
    0.974f, 0.97f, 0.97f, 0.97f, 0.967f, 0.962f, 0.96f, 0.957f,
    0.956f, 0.953f, 0.942f, 0.946f, 0.937f, 0.933f, 0.929f, 0.92f,
    0.917f, 0.911f, 0.903f, 0.895f, 0.884f, 0.877f, 0.869f, 0.858f,
    0.846f, 0.834f, 0.821f, 0.806f, 0.79f, 0.775f, 0.755f, 0.737f,
    0.713f, 0.691f, 0.667f, 0.64f, 0.612f, 0.581f, 0.548f, 0.51f,
    0.472f, 0.425f, 0.378f, 0.328f, 0.274f, 0.212f, 0.146f, 0.075f,
    0, -0.079f, -0.163f, -0.249f, -0.338f, -0.425f, -0.514f, -0.606f,
    -0.706f, -0.796f, -0.895f, -0.987f, -1.084f, -1.181f, -1.28f, -1.376f,
    -1.473f, -1.587f, -1.678f, -1.79f, -1.882f, -1.992f, -2.096f, -2.201f,
    -2.301f, -2.411f, -2.531f, -2.608f, -2.69f, -2.829f, -2.939f, -3.058f,
};

namespace {

// Single precision throughout; rounds half away from zero.
int m_of(int s)
{
    // The bound of 160 matters: later xx0 entries are zero-initialised and would score -25, better
    // than the -178 at 159.
    float p;
    if (s == 0)
        p = 1.0f;
    else if (s < 160)
        p = xx0[s];
    else
        p = -3.164f - (static_cast<float>(s - 160) * 6.822f) / 65.3f;
    // Bias 0.5, scale 50: weight 1 gives 25, weight 0 at symbol 128 gives -25.
    float v = (p - 0.5f) * 50.0f;
    // The cast truncates toward zero, so the half takes the sign of v: -183.2 becomes -183.
    return static_cast<int>(v < 0 ? v - 0.5f : v + 0.5f);
}

}  // namespace

void pi4_getmet(int mettab[2][256], int* delta, int /*n*/)
{
    for (int s = 0; s < 256; ++s)
        mettab[0][s] = m_of(s);
    for (int s = 1; s < 256; ++s)
        mettab[1][s] = m_of(256 - s);
    // Symbol 0 has no mirror within 0..255, so it shares symbol 1's value, m_of(255) = -679.
    mettab[1][0] = mettab[1][1];
    if (delta)
        *delta = 170;
}
// clang-format on
