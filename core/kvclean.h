#pragma once
// Samples no receiver delivers: NaN, infinities, and lone values far above
// everything around them (a corrupt block, a glitch in a float file). Left in,
// one of them spreads over the whole spectrum of a recording or decides the
// noise level of a window, and the frames beside it are lost.
//
// The level around each sample is robust: the 90th percentile of |x| in
// segments of KV_CLEAN_SEGMENT samples, the largest of a segment and its
// KV_CLEAN_REACH neighbours on each side. A finite sample more than
// KV_CLEAN_FACTOR times that level, or any non-finite sample, is replaced by
// 0. A keyed carrier, a strong beacon or a noise burst that lasts longer than
// a tenth of a segment raises its own level and is kept; Gaussian noise never
// reaches the factor (25 standard deviations).
#include <cstdint>

constexpr int64_t KV_CLEAN_SEGMENT = 4096;
constexpr int KV_CLEAN_REACH = 4;
constexpr double KV_CLEAN_FACTOR = 15.0;

// Cleans x[0 .. count) in place. Returns how many samples were replaced at
// indexes from `counted_from` on (0: all), so that a caller reading
// overlapping blocks counts each sample once. Deterministic; allocates one
// segment of scratch and the segment levels; with no memory, replaces only
// the non-finite samples.
int64_t kv_clean_samples(double* x, int64_t count, int64_t counted_from = 0);

// The same for float samples.
int64_t kv_clean_samples_f(float* x, int64_t count, int64_t counted_from = 0);
