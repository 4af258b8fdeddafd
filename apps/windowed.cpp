#include "apps/windowed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kChipPerMode = 0.256;  // s of chip per unit of sub-mode
constexpr int kFrameChips = 239;
constexpr int kWindowSpots = 64;                   // spots one window may give
constexpr double kAutoSamples = 1200.0 * 12000.0;  // 20 min at 12 kHz
constexpr int kAutoFrames = 6;

double frame_seconds(double mode) { return kFrameChips * kChipPerMode * mode; }

// Overlap of neighbouring windows: a frame, the slack on both sides of the
// step boundary, and a margin for the timing of frames near the edges.
double overlap_seconds(double mode) { return 1.25 * frame_seconds(mode) + 8 * kChipPerMode * mode; }

// How far a reported start may stray over a step boundary and still belong
// to the window (its neighbour reports the same frame; the merge keeps one).
double slack_seconds(double mode) { return 4 * kChipPerMode * mode; }

}  // namespace

bool plan_windows(int64_t count, int rate, double mode, double minutes, window_plan* plan)
{
    *plan = window_plan{};
    if (minutes == 0.0 || rate <= 0 || !(mode > 0.0) || count <= 0)
        return false;
    const double overlap = overlap_seconds(mode) * rate;
    double window;
    if (minutes > 0.0) {
        window = std::max(minutes * 60.0 * rate, 2.0 * overlap);
    } else {
        window = std::max(kAutoSamples, kAutoFrames * frame_seconds(mode) * rate);
        if (count <= 1.5 * window)
            return false;
    }
    if (window >= static_cast<double>(count))
        return false;
    plan->window = static_cast<int64_t>(std::ceil(window));
    plan->step = plan->window - static_cast<int64_t>(std::ceil(overlap));
    return plan->step > 0;
}

bool decode_windows(const window_plan& plan, int64_t count, int rate, bool iq,
                    const kv_params* params, const block_reader& read, const window_decoder& decode,
                    std::vector<kv_spot>* spots, const window_done& done)
{
    spots->clear();
    const double frame = frame_seconds(params->mode);
    const double slack = slack_seconds(params->mode);
    std::vector<double> x, q;
    std::vector<kv_spot> merged;
    // What the windows before a failure found is handed back with it.
    const auto hand_back = [&](bool ok) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const kv_spot& a, const kv_spot& b) { return a.dt < b.dt; });
        *spots = std::move(merged);
        return ok;
    };
    kv_spot got[kWindowSpots];
    const int nwindows =
        static_cast<int>((std::max<int64_t>(count - plan.window, 0) + plan.step - 1) / plan.step) +
        1;
    for (int k = 0; k < nwindows; ++k) {
        if (done)
            done(k, nwindows);
        const int64_t first = k * plan.step;
        const int64_t n = std::min(plan.window, count - first);
        const bool last = k == nwindows - 1;
        const double t0 = static_cast<double>(first) / rate;
        // The starts this window answers for, from the start of the file.
        const double own_lo = k == 0 ? -1e300 : t0 - slack;
        const double own_hi = last ? 1e300 : t0 + static_cast<double>(plan.step) / rate + slack;

        // The limits of params, moved to the window; a window that cannot hold
        // a frame within them is passed over.
        kv_params p = *params;
        p.start_min = params->start_min - t0;
        p.end_min = params->end_min - t0;
        if (params->start_max >= 0.0) {
            if (params->start_max < own_lo)
                continue;
            p.start_max = std::max(params->start_max - t0, 0.0);
        }
        if (params->end_max >= 0.0) {
            if (params->end_max < own_lo + frame)
                continue;
            p.end_max = std::max(params->end_max - t0, 0.0);
        }
        if (params->start_min > own_hi || params->end_min > own_hi + frame)
            continue;

        x.resize(static_cast<size_t>(n));
        q.resize(iq ? static_cast<size_t>(n) : 0);
        if (!read(first, n, x.data(), iq ? q.data() : nullptr))
            return hand_back(false);
        if (params->diag)
            kv_diag("--- window %d/%d: %.1f - %.1f s\n", k + 1, nwindows, t0,
                    static_cast<double>(first + n) / rate);
        const int m = decode(x.data(), iq ? q.data() : nullptr, n, &p, got, kWindowSpots);
        if (m < 0)
            return hand_back(false);
        for (int j = 0; j < m; ++j) {
            kv_spot s = got[j];
            s.dt += t0;
            if (s.dt < own_lo || s.dt >= own_hi)
                continue;
            int held = static_cast<int>(merged.size());
            merged.push_back(kv_spot{});
            kv_merge_spot(merged.data(), &held, held + 1, &s, frame / 2);
            merged.resize(static_cast<size_t>(held));
        }
    }
    if (done)
        done(nwindows, nwindows);
    return hand_back(true);
}
