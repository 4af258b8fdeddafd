#include "core/kvcombine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "core/kvfold.h"

namespace {

constexpr int SHORT_FRAME_CHIPS = 239;   // OPERA, KVS; KVL is longer
constexpr double PERIOD_Z = 5.0;         // z a period needs to be tried
constexpr double COUNTED_WEIGHT = 0.25;  // weight of a frame counted in `frames`
constexpr int FOLD_REFINE = 10;          // candidates refined per fold

struct spec_owner {
    kv_spec spec{};
    ~spec_owner() { kv_spectrogram_free(&spec); }
};

bool same_message(const kv_spot& a, const kv_spot& b)
{
    return std::strcmp(a.call, b.call) == 0 && std::strcmp(a.locator, b.locator) == 0;
}

double frame_seconds(const kv_spot& s, double chip)
{
    return (s.protocol == KV_PROTO_KVL ? KV_MAX_CHIPS : SHORT_FRAME_CHIPS) * chip;
}

// One period's fold through the keyed passes; the kept spots appended.
int fold_period(const kv_block* block, const kv_period& per, int periods_tried, kv_spot* spots,
                int n, int max_spots)
{
    const kv_spec* spec = block->spec;
    const kv_params* params = block->params;
    const int frames = static_cast<int>(
        std::min<int64_t>({static_cast<int64_t>(params->combine), static_cast<int64_t>(KV_FOLD_MAX),
                           (spec->npos + per.period - 1) / per.period}));
    if (frames < 2)
        return n;
    kv_fold fold{};
    fold.frames = frames;
    kv_fold_weights(spec, &per, frames, fold.weight);
    double sum_w = 0.0, sum_w2 = 0.0;
    int counted = 0;
    for (int j = 0; j < frames; ++j) {
        fold.offset[j] = static_cast<int64_t>(j) * per.period * spec->step;
        sum_w += fold.weight[j];
        sum_w2 += fold.weight[j] * fold.weight[j];
        counted += fold.weight[j] >= COUNTED_WEIGHT;
    }
    if (counted < 2 || !(sum_w2 > 0.0))
        return n;
    fold.noise = spec->noise;
    fold.nbins = spec->nbins;
    fold.half = spec->half;
    fold.df = spec->df;

    spec_owner folded;
    if (kv_fold_spectrogram(spec, per.period, frames, fold.weight, &folded.spec) != 0)
        return n;
    kv_baseband view = *block->baseband;
    view.fold = &fold;
    kv_params p = *params;
    const double rate = block->baseband->rate;
    p.start_min = -1e9;
    p.start_max = static_cast<double>(per.period * spec->step) / rate;  // frame 0: the first period
    p.end_min = -1e9;
    p.end_max = -1.0;
    p.deep_fa = params->deep_fa / (periods_tried + 1);
    p.opera.deep_coherent = 0;  // phases differ from frame to frame
    p.refine_max = std::min(p.refine_max, FOLD_REFINE);
    p.diag = 0;  // the fold's own candidates stay quiet
    const kv_block fb{&view, &folded.spec, &p, block->drift_range, block->table};
    std::vector<kv_spot> found(static_cast<size_t>(std::max(max_spots, 1)));
    const int m = kv_run_passes(&fb, found.data(), max_spots);
    const double gain_db = 10.0 * std::log10(sum_w / std::sqrt(sum_w2));
    const double block_s = static_cast<double>(block->baseband->count) / rate;
    for (int i = 0; i < m && n < max_spots; ++i) {
        kv_spot s = found[static_cast<size_t>(i)];
        bool printed = false;
        for (int k = 0; k < n && !printed; ++k)
            printed = same_message(spots[k], s);
        if (printed)
            continue;  // a single frame of it, or another period's fold
        const double len = frame_seconds(s, spec->chip);
        int last = -1, used = 0;
        for (int j = 0; j < frames; ++j) {
            const double t = s.dt + static_cast<double>(fold.offset[j]) / rate;
            if (fold.weight[j] >= COUNTED_WEIGHT &&
                t + (1.0 - params->outside_max) * len <= block_s) {
                last = j;
                ++used;
            }
        }
        if (last < 0 || used < 2)
            continue;
        const double shift = static_cast<double>(fold.offset[last]) / rate;
        s.dt += shift;
        s.freq += s.drift * shift;
        if (s.snr > -99.0)
            s.snr -= gain_db;
        s.frames = used;
        double lo = 0.0, hi = 0.0;
        kv_start_window(params, len, &lo, &hi);
        if (s.dt < lo || s.dt > hi)
            continue;
        if (params->diag)
            kv_diag("Combined: %s from %d frames %.3f s apart (period z=%.1f)\n", s.call, used,
                    static_cast<double>(per.period * spec->step) / rate, per.z);
        spots[n++] = s;
    }
    return n;
}

}  // namespace

int kv_combine(const kv_block* block, kv_spot* spots, int n, int max_spots)
{
    if (!block || !block->params || !block->spec || !block->baseband || n < 0)
        return n;
    const kv_params* params = block->params;
    const kv_spec* spec = block->spec;
    if (params->combine < 2 || spec->spread != 0 || n >= max_spots || !block->baseband->iq)
        return n;
    try {
        kv_period periods[KV_COMBINE_PERIODS];
        const int64_t min_period = static_cast<int64_t>(SHORT_FRAME_CHIPS - 1) * spec->ppc;
        const int np = kv_fold_periods(spec, min_period, PERIOD_Z, KV_COMBINE_PERIODS, periods);
        for (int k = 0; k < np && n < max_spots; ++k)
            n = fold_period(block, periods[k], np, spots, n, max_spots);
    } catch (const std::exception&) {
        // out of memory: the single-frame spots stand
    }
    return n;
}
