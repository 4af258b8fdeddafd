/*
 * Works in two passes over the samples: the first zeroes non-finite values and measures a level
 * for each segment, the second zeroes what stands too far above the levels nearby. The levels are
 * finished before the second pass starts, because a segment is also judged by later ones. The
 * double and float entry points share one template.
 */
#include "core/kvclean.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

template <class T>
int64_t clean(T* x, int64_t count, int64_t counted_from)
{
    if (!x || count <= 0)
        return 0;
    int64_t replaced = 0;
    const auto replace = [&](int64_t k) {
        x[k] = T(0);
        // Samples before counted_from are still replaced, just not counted.
        replaced += k >= counted_from;
    };
    const int64_t segments = (count + KV_CLEAN_SEGMENT - 1) / KV_CLEAN_SEGMENT;
    std::vector<double> level, scratch;
    try {
        level.assign(static_cast<size_t>(segments), 0.0);
        // Reserved for the longest segment here, so the push_back calls below never allocate
        // outside the try.
        scratch.reserve(static_cast<size_t>(std::min(count, KV_CLEAN_SEGMENT)));
    } catch (const std::bad_alloc&) {
        for (int64_t k = 0; k < count; ++k)
            if (!std::isfinite(static_cast<double>(x[k])))
                replace(k);
        return replaced;
    }
    for (int64_t s = 0; s < segments; ++s) {
        scratch.clear();
        const int64_t lo = s * KV_CLEAN_SEGMENT, hi = std::min(count, lo + KV_CLEAN_SEGMENT);
        for (int64_t k = lo; k < hi; ++k) {
            const double v = static_cast<double>(x[k]);
            if (std::isfinite(v))
                scratch.push_back(std::fabs(v));
            else
                replace(k);
        }
        if (scratch.empty())
            continue;
        // A full segment of 4096 takes index 3686, which leaves 409 places above it where outliers
        // do not move the level.
        auto q90 = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() * 9 / 10);
        std::nth_element(scratch.begin(), q90, scratch.end());
        level[static_cast<size_t>(s)] = *q90;
    }
    for (int64_t s = 0; s < segments; ++s) {
        double around = 0.0;
        for (int64_t t = std::max<int64_t>(0, s - KV_CLEAN_REACH);
             t <= std::min(segments - 1, s + KV_CLEAN_REACH); ++t)
            around = std::max(around, level[static_cast<size_t>(t)]);
        if (!(around > 0.0))
            continue;  // digital silence: nothing to measure against
        // A level of 0.25 gives a limit of 3.75, and a sample exactly at the limit stays. Zeros
        // written by the first pass cannot exceed it, so nothing is counted twice.
        const double limit = KV_CLEAN_FACTOR * around;
        const int64_t lo = s * KV_CLEAN_SEGMENT, hi = std::min(count, lo + KV_CLEAN_SEGMENT);
        for (int64_t k = lo; k < hi; ++k)
            if (std::fabs(static_cast<double>(x[k])) > limit)
                replace(k);
    }
    return replaced;
}

}  // namespace

int64_t kv_clean_samples(double* x, int64_t count, int64_t counted_from)
{
    return clean(x, count, counted_from);
}

int64_t kv_clean_samples_f(float* x, int64_t count, int64_t counted_from)
{
    return clean(x, count, counted_from);
}
