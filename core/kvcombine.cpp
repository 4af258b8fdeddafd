#include "core/kvcombine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "core/kvfold.h"

namespace {

constexpr int SHORT_FRAME_CHIPS = 239;  // OPERA, KVS; KVL is longer
// z a period needs to be tried. Noise alone reaches 5 to 8 somewhere in a
// recording: the periods are the few best, and the decodes on their folds
// (CRC, the passes' own tests, the refold on the message's own pattern) decide.
constexpr double PERIOD_Z = 5.0;
constexpr double COUNTED_WEIGHT = 0.25;  // weight of a frame counted in `frames`
constexpr int FOLD_REFINE = 10;          // candidates refined per fold

struct spec_owner {
    kv_spec spec{};
    spec_owner() = default;
    spec_owner(const spec_owner&) = delete;
    spec_owner& operator=(const spec_owner&) = delete;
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

// A fold of frames at period positions with weights, its spectrogram and a
// view of the block's baseband through it.
struct folding {
    kv_fold fold{};
    spec_owner folded;
    kv_baseband view{};
    double sum_w = 0.0, sum_w2 = 0.0;
    int counted = 0;  // frames of weight >= COUNTED_WEIGHT

    bool make(const kv_block* block, int64_t period, int frames, const double* weights)
    {
        const kv_spec* spec = block->spec;
        fold.frames = frames;
        for (int j = 0; j < frames; ++j) {
            fold.offset[j] = static_cast<int64_t>(j) * period * spec->step;
            fold.weight[j] = weights[j];
            sum_w += weights[j];
            sum_w2 += weights[j] * weights[j];
            counted += weights[j] >= COUNTED_WEIGHT;
        }
        fold.noise = spec->noise;
        fold.nbins = spec->nbins;
        fold.half = spec->half;
        fold.df = spec->df;
        view = *block->baseband;
        view.fold = &fold;
        return counted >= 2 && sum_w2 > 0.0 &&
               kv_fold_spectrogram(spec, period, frames, fold.weight, &folded.spec) == 0;
    }

    // The keyed passes on the fold, frame 0 starting in [lo, hi] s.
    int decode(const kv_block* block, double lo, double hi, double deep_fa,
               std::vector<kv_spot>& found) const
    {
        kv_params p = *block->params;
        p.start_min = lo;
        p.start_max = hi;
        p.end_min = -1e9;
        p.end_max = -1.0;
        p.deep_fa = deep_fa;
        // Phases differ from frame to frame unless the carrier is phase-stable.
        if (!p.combine_coherent)
            p.opera.deep_coherent = 0;
        p.refine_max = std::min(p.refine_max, FOLD_REFINE);
        p.diag = 0;  // the fold's own candidates stay quiet
        const kv_block fb{&view, &folded.spec, &p, block->drift_range, block->table};
        const int m = kv_run_passes(&fb, found.data(), static_cast<int>(found.size()));
        return std::max(m, 0);
    }
};

// Weights from the decoded message itself: frame j's ON/OFF contrast of the
// spot's chip pattern, clipped at 0. False when the protocol gives no pattern.
bool pattern_weights(const kv_block* block, const kv_spot& s, const kv_fold& fold, int frames,
                     double* weights)
{
    const kv_protocol* row = kv_protocol_find(block->table, s.protocol);
    uint8_t chips[KV_MAX_CHIPS];
    if (!row || !row->frame_chips || row->frame_chips(s.call, chips, nullptr) != 0)
        return false;
    const kv_baseband* bb = block->baseband;
    const int64_t start = std::llround(s.dt * bb->rate);
    double top = 0.0;
    for (int j = 0; j < frames; ++j) {
        float e[KV_MAX_CHIPS];
        const int64_t off = fold.offset[j];
        const double f = s.freq - bb->center + s.drift * static_cast<double>(off) / bb->rate;
        kv_chip_energies(bb, block->spec->spc, SHORT_FRAME_CHIPS, start + off, e, f, s.drift);
        double on = 0.0, offs = 0.0;
        int n_on = 0, n_off = 0;
        for (int k = 0; k < SHORT_FRAME_CHIPS; ++k) {
            if (e[k] < 0.0f)
                continue;
            (chips[k] ? on : offs) += e[k];
            ++(chips[k] ? n_on : n_off);
        }
        weights[j] = n_on > 0 && n_off > 0 ? std::max(on / n_on - offs / n_off, 0.0) : 0.0;
        top = std::max(top, weights[j]);
    }
    if (top > 0.0)
        for (int j = 0; j < frames; ++j)
            weights[j] /= top;
    return true;
}

// One period's fold through the keyed passes; its spots of messages that no
// single frame gave, appended to pending.
void fold_period(const kv_block* block, const kv_period& per, int periods_tried,
                 const kv_spot* spots, int n, int max_spots, std::vector<kv_spot>& pending)
{
    const kv_spec* spec = block->spec;
    const kv_params* params = block->params;
    const int frames = static_cast<int>(
        std::min<int64_t>({static_cast<int64_t>(params->combine), static_cast<int64_t>(KV_FOLD_MAX),
                           (spec->npos + per.period - 1) / per.period}));
    if (frames < 2)
        return;
    double weights[KV_FOLD_MAX];
    kv_fold_weights(spec, &per, frames, weights);
    folding first;
    if (!first.make(block, per.period, frames, weights))
        return;
    const double rate = block->baseband->rate;
    const double deep_fa = params->deep_fa / (periods_tried + 1);
    std::vector<kv_spot> found(static_cast<size_t>(std::max(max_spots, 1)));
    // Frame 0 starts within the first period.
    const int m = first.decode(block, -1e9, static_cast<double>(per.period * spec->step) / rate,
                               deep_fa, found);
    const double block_s = static_cast<double>(block->baseband->count) / rate;
    for (int i = 0; i < m; ++i) {
        kv_spot s = found[static_cast<size_t>(i)];
        bool printed = false;
        for (int k = 0; k < n && !printed; ++k)
            printed = same_message(spots[k], s);
        if (printed)
            continue;  // a single frame of it
        // Folded again with the weights of the message's own pattern, it must
        // decode the same: frames of another beacon taking turns with it, or
        // periods without it, fall out.
        const folding* used_fold = &first;
        folding again;
        double own[KV_FOLD_MAX];
        // Frames added in amplitude keep the fold's weights: one frame's
        // energy contrast is noise at the levels where that is needed.
        if (!s.coherent && pattern_weights(block, s, first.fold, frames, own)) {
            std::vector<kv_spot> re(found.size());
            if (!again.make(block, per.period, frames, own))
                continue;
            const int mr = again.decode(block, s.dt - 0.5, s.dt + 0.5, deep_fa, re);
            int hit = -1;
            for (int r = 0; r < mr && hit < 0; ++r)
                if (same_message(re[static_cast<size_t>(r)], s) &&
                    re[static_cast<size_t>(r)].protocol == s.protocol)
                    hit = r;
            if (hit < 0)
                continue;
            s = re[static_cast<size_t>(hit)];
            used_fold = &again;
        }
        const kv_fold& fold = used_fold->fold;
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
            s.snr -= 10.0 * std::log10(used_fold->sum_w / std::sqrt(used_fold->sum_w2));
        s.frames = used;
        double lo = 0.0, hi = 0.0;
        kv_start_window(params, len, &lo, &hi);
        if (s.dt < lo || s.dt > hi)
            continue;
        if (params->diag)
            kv_diag("Combined: %s from %d frames %.3f s apart (period z=%.1f)\n", s.call, used,
                    static_cast<double>(per.period * spec->step) / rate, per.z);
        pending.push_back(s);
    }
}

// The place of a frame: a held spot of another message within half a frame
// and two chip bandwidths is the same transmission.
bool same_place(const kv_spot& a, const kv_spot& b, double chip)
{
    const double len = std::min(frame_seconds(a, chip), frame_seconds(b, chip));
    return std::fabs(a.dt - b.dt) < 0.5 * len && std::fabs(a.freq - b.freq) < 2.0 / chip;
}

// One phase-stable carrier is one beacon: of the spots whose frames were
// added in amplitude, one within 2 / chip of a better one (higher C) of
// another message is dropped, and so is one within 2 / chip of a held spot
// of another message (kv_combine). A template laid over such a carrier's
// frames at another period or place takes a part of it.
void one_message_per_line(std::vector<kv_spot>& pending, double chip)
{
    std::vector<const kv_spot*> lines;
    for (const kv_spot& s : pending)
        if (s.coherent)
            lines.push_back(&s);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const kv_spot* a, const kv_spot* b) { return a->score > b->score; });
    std::vector<kv_spot> kept;
    for (const kv_spot& s : pending) {
        bool beaten = false;
        for (const kv_spot* o : lines) {
            if (!s.coherent || o->score <= s.score)
                break;
            beaten = beaten || (!same_message(*o, s) && std::fabs(o->freq - s.freq) < 2.0 / chip);
        }
        if (!beaten)
            kept.push_back(s);
    }
    pending.swap(kept);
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
        // Back to back: the 239-chip frames, and KVL's when it is decoded.
        int64_t priors[2] = {static_cast<int64_t>(SHORT_FRAME_CHIPS) * spec->ppc, 0};
        int npriors = 1;
        if (params->protocols & block->table->decode & KV_PROTO_KVL)
            priors[npriors++] = static_cast<int64_t>(KV_MAX_CHIPS) * spec->ppc;
        kv_period periods[KV_COMBINE_PERIODS + 1];
        const int64_t min_period = static_cast<int64_t>(SHORT_FRAME_CHIPS - 1) * spec->ppc;
        const int np = kv_fold_periods(spec, min_period, priors, npriors, PERIOD_Z,
                                       KV_COMBINE_PERIODS + npriors - 1, periods);
        std::vector<kv_spot> pending;
        for (int k = 0; k < np; ++k)
            fold_period(block, periods[k], np, spots, n, max_spots, pending);
        // Best explained first (the highest ON/OFF contrast): one message per
        // message and per place, so that a frame folded with another
        // beacon's gives no third message.
        one_message_per_line(pending, spec->chip);
        std::stable_sort(pending.begin(), pending.end(), [](const kv_spot& a, const kv_spot& b) {
            return a.contrast > b.contrast;
        });
        for (const kv_spot& s : pending) {
            bool taken = false;
            for (int k = 0; k < n && !taken; ++k)
                taken = same_message(spots[k], s) || same_place(spots[k], s, spec->chip) ||
                        (s.coherent && std::fabs(spots[k].freq - s.freq) < 2.0 / spec->chip);
            if (!taken && n < max_spots)
                spots[n++] = s;
        }
    } catch (const std::exception&) {
        // out of memory: the single-frame spots stand
    }
    return n;
}
