#include "kvcdeep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "kvcdec.h"

namespace {

constexpr int PAIRS = KVC_CODED;  // 119 chip pairs after the leading chip
constexpr int CHIPS = KVC_CHIPS;  // 239

// The codeword of each group when a template is a frame's Walsh pattern
// (template value of symbol g + 17k = +1 where the codeword's chip k is 1),
// so that sum T d is a sum of 17 group metrics; false for any other template.
bool template_codewords(const int8_t* tmpl, int8_t cw[KVC_GROUPS]) {
    for (int g = 0; g < KVC_GROUPS; g++) {
        cw[g] = -1;
        for (int w = 0; w < 8 && cw[g] < 0; w++) {
            bool same = true;
            for (int k = 0; k < 7 && same; k++)
                same = tmpl[g + 17 * k] == (KVC_WALSH[w][k] ? 1 : -1);
            if (same) cw[g] = static_cast<int8_t>(w);
        }
        if (cw[g] < 0) return false;
    }
    return true;
}

// Positions a frame may stick out of the recording.
int64_t outside_positions(double outside_max, int ppc) {
    if (!(outside_max >= 0)) return 0;  // NaN too: nothing outside
    if (outside_max > 0.5) return 119LL * ppc;
    return static_cast<int64_t>(std::floor(outside_max * CHIPS)) * ppc;
}

// floor/ceil of a start bound in positions, kept inside a range that cannot
// overflow (the pass uses 1e9 s for "no bound").
int64_t bound_positions(double v, bool up) {
    const double lim = 4e18;
    const double r = up ? std::ceil(v) : std::floor(v);
    if (!(r > -lim)) return static_cast<int64_t>(-lim);
    if (r > lim) return static_cast<int64_t>(lim);
    return static_cast<int64_t>(r);
}

// z = inv x the sum of the 17 group-metric rows m (one per group, the
// callsign's codeword); 1 when some column reaches z0. One pass over the
// columns with the 17 rows read side by side.
int walsh_z(const float* const* m, const float* inv, int n, float z0, float* z) {
    const float *m0 = m[0], *m1 = m[1], *m2 = m[2], *m3 = m[3], *m4 = m[4], *m5 = m[5];
    const float *m6 = m[6], *m7 = m[7], *m8 = m[8], *m9 = m[9], *m10 = m[10], *m11 = m[11];
    const float *m12 = m[12], *m13 = m[13], *m14 = m[14], *m15 = m[15], *m16 = m[16];
    int over = 0;
    KVC_IVDEP
    for (int c = 0; c < n; c++) {
        const float a = ((m0[c] + m1[c]) + (m2[c] + m3[c])) + ((m4[c] + m5[c]) + (m6[c] + m7[c]));
        const float b = ((m8[c] + m9[c]) + (m10[c] + m11[c])) + ((m12[c] + m13[c]) + (m14[c] + m15[c]));
        const float v = (a + b + m16[c]) * inv[c];
        z[c] = v;
        over |= v >= z0;
    }
    return over;
}

}  // namespace

int kvc_known_init(const char* text, kvc_known* known) {
    if (!known) return -1;
    std::memset(known, 0, sizeof *known);
    if (kvc_encode(text, known->chips, known->call) != 0) {
        std::memset(known, 0, sizeof *known);
        return -1;
    }
    for (int i = 0; i < PAIRS; i++) known->tmpl[i] = known->chips[2 * i + 2] ? 1 : -1;
    int n = 0;
    for (int i = 0; i < 6 && known->call[i]; i++)
        if (known->call[i] != ' ') known->bare[n++] = known->call[i];
    known->bare[n] = '\0';
    return 0;
}

double kvc_deep_threshold(double trials, double false_alarms) {
    const double p = (false_alarms > 0 ? false_alarms : 1e-6) / std::max(trials, 1.0);
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 100; i++) {
        const double m = 0.5 * (lo + hi);
        if (p < 0.5 * std::erfc(m / std::sqrt(2.0)))
            lo = m;
        else
            hi = m;
    }
    return 0.5 * (lo + hi);
}

bool cmp_hit(const kvc_hit& a, const kvc_hit& b) {
    if (a.z != b.z) return a.z > b.z;
    if (a.known != b.known) return a.known < b.known;
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.bin < b.bin;
}

int kvc_deep_search(const kv_spec* spec, const kvc_known* known, int known_count, int max_hits,
                    kvc_hit* hits, double* threshold_out, double start_lo, double start_hi,
                    double tol, double outside_max, double false_alarms) {
    if (threshold_out) *threshold_out = 0.0;
    if (!spec || !spec->power || !known || known_count <= 0) return 0;

    const int64_t P = spec->ppc, S = spec->step, W = spec->npos;
    const double R = spec->rate, G = spec->df;
    const int H = spec->half;

    // Starts D..E: at most g positions of the frame outside the recording.
    const int64_t g = outside_positions(outside_max, static_cast<int>(P));
    const int64_t D = std::max(bound_positions(start_lo * R / S, true), -g);
    const int64_t E = std::min(bound_positions(start_hi * R / S, false), W + g - 238 * P - 1);
    if (E < D) return 0;
    const int64_t I = E - D + 1;

    // Columns H-h .. H+h.
    const double hb = tol > 0 ? std::floor(tol / G) : 0.0;
    const int h = hb < H ? static_cast<int>(hb) : H;
    const int J = 2 * h + 1;
    const int c0 = H - h;

    // Independent time cells x frequency cells x callsigns.
    const double trials = (3.0 * static_cast<double>(I) / static_cast<double>(P) + 1.0) *
                          (3.0 * J * G * spec->chip + 1.0) * known_count;
    const double z0 = kvc_deep_threshold(trials, false_alarms);
    if (threshold_out) *threshold_out = z0;
    const float z0f = static_cast<float>(z0);

    std::vector<int8_t> cws;          // known_count x 17, or -1 rows for other templates
    std::vector<float> diffs;         // 119 rows of J: symbol k's difference per column
    std::vector<float> metrics;       // 17 x 8 rows of J: group metrics of the differences
    std::vector<float> inv_norm;      // J: 1 / sqrt(sum d^2), 0 when the sum is 0
    std::vector<float> zrow;          // known_count x 3 rows of J: Z of the last three starts
    std::vector<uint8_t> zover;       // known_count x 3: the row has a Z >= the threshold
    std::vector<kvc_hit> found;
    try {
        cws.assign(static_cast<size_t>(known_count) * KVC_GROUPS, -1);
        diffs.assign(static_cast<size_t>(PAIRS) * J, 0.0f);
        metrics.assign(static_cast<size_t>(KVC_GROUPS) * 8 * J, 0.0f);
        inv_norm.assign(J, 0.0f);
        zrow.assign(static_cast<size_t>(known_count) * 3 * J, 0.0f);
        zover.assign(static_cast<size_t>(known_count) * 3, 0);
        found.reserve(64);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    bool any_walsh = false;
    for (int n = 0; n < known_count; n++) {
        int8_t* cw = &cws[static_cast<size_t>(n) * KVC_GROUPS];
        if (template_codewords(known[n].tmpl, cw))
            any_walsh = true;
        else
            cw[0] = -1;
    }

    auto zr = [&](int n, int64_t s) {
        return &zrow[(static_cast<size_t>(n) * 3 + static_cast<size_t>((s - D) % 3)) * J];
    };

    // Local maxima of row s (all its neighbours' rows are in the ring).
    auto peaks = [&](int64_t s) -> bool {
        for (int n = 0; n < known_count; n++) {
            if (!zover[static_cast<size_t>(n) * 3 + static_cast<size_t>((s - D) % 3)]) continue;
            const float* cur = zr(n, s);
            const float* prev = s > D ? zr(n, s - 1) : nullptr;
            const float* next = s < E ? zr(n, s + 1) : nullptr;
            for (int b = 0; b < J; b++) {
                const float z = cur[b];
                if (!(z >= z0f)) continue;
                const int lo = std::max(b - 1, 0), hi = std::min(b + 1, J - 1);
                bool peak = true;
                for (int c = lo; c <= hi && peak; c++) {
                    if (c != b && cur[c] > z) peak = false;
                    if (prev && prev[c] > z) peak = false;
                    if (next && next[c] > z) peak = false;
                }
                if (!peak) continue;
                try {
                    if (found.size() == found.capacity()) found.reserve(2 * found.capacity());
                } catch (const std::bad_alloc&) {
                    return false;
                }
                found.push_back({n, s, c0 + b, static_cast<double>(s) * S / R, (b - h) * G,
                                 static_cast<double>(z)});
            }
        }
        return true;
    };

    const int64_t nb = spec->nbins;
    for (int64_t s = D; s <= E; s++) {
        // Differences of the 119 pairs, second chip minus first; 0 for a pair
        // with a row outside the recording.
        for (int k = 0; k < PAIRS; k++) {
            float* d = &diffs[static_cast<size_t>(k) * J];
            const int64_t r1 = s + (2 * k + 1) * P, r2 = s + (2 * k + 2) * P;
            if (r1 < 0 || r2 >= W) {
                std::fill(d, d + J, 0.0f);
                continue;
            }
            const float* a = spec->power + r1 * nb + c0;
            const float* b = spec->power + r2 * nb + c0;
            for (int c = 0; c < J; c++) d[c] = b[c] - a[c];
        }
        for (int c = 0; c < J; c++) inv_norm[c] = 0.0f;
        for (int k = 0; k < PAIRS; k++) {
            const float* d = &diffs[static_cast<size_t>(k) * J];
            for (int c = 0; c < J; c++) inv_norm[c] += d[c] * d[c];
        }
        for (int c = 0; c < J; c++) inv_norm[c] = inv_norm[c] > 0 ? 1.0f / std::sqrt(inv_norm[c]) : 0.0f;
        if (any_walsh) kvc_group_rows(diffs.data(), J, metrics.data());

        for (int n = 0; n < known_count; n++) {
            float* z = zr(n, s);
            const int8_t* cw = &cws[static_cast<size_t>(n) * KVC_GROUPS];
            uint8_t& over = zover[static_cast<size_t>(n) * 3 + static_cast<size_t>((s - D) % 3)];
            if (cw[0] >= 0) {
                const float* rows[KVC_GROUPS];
                for (int gr = 0; gr < KVC_GROUPS; gr++)
                    rows[gr] = &metrics[(static_cast<size_t>(gr) * 8 + cw[gr]) * J];
                over = static_cast<uint8_t>(walsh_z(rows, inv_norm.data(), J, z0f, z));
            } else {
                std::fill(z, z + J, 0.0f);
                for (int k = 0; k < PAIRS; k++) {
                    const float t = known[n].tmpl[k];
                    const float* d = &diffs[static_cast<size_t>(k) * J];
                    for (int c = 0; c < J; c++) z[c] += t * d[c];
                }
                over = 0;
                for (int c = 0; c < J; c++) {
                    z[c] *= inv_norm[c];
                    over |= z[c] >= z0f;
                }
            }
        }
        if (s > D && !peaks(s - 1)) return -1;
    }
    if (!peaks(E)) return -1;

    std::stable_sort(found.begin(), found.end(), cmp_hit);

    // One hit per callsign within half a frame and 3 / chip. Starts and
    // columns are whole steps, so the limits are compared in steps.
    const double dt_max = 0.5 * CHIPS * spec->chip * R / S + 1e-9;
    const double df_max = 3.0 / spec->chip / G + 1e-9;
    int kept = 0;
    for (const kvc_hit& c : found) {
        if (kept >= max_hits) break;
        bool near = false;
        for (int i = 0; i < kept && !near; i++)
            near = hits[i].known == c.known &&
                   std::fabs(static_cast<double>(hits[i].pos - c.pos)) <= dt_max &&
                   std::fabs(static_cast<double>(hits[i].bin - c.bin)) <= df_max;
        if (!near) hits[kept++] = c;
    }
    return kept;
}

void try_deep(const kv_baseband* baseband, const kv_spec* spec, const kvc_known* known,
              int64_t sample_position, int min_chips, kv_hyp* best, double freq, double drift) {
    // The search is for OPERA frames whatever geometry the spectrogram carries.
    kv_spec frame = *spec;
    frame.pairs = PAIRS;
    frame.frame_chips = CHIPS;
    float e[KV_MAX_CHIPS];
    const int chips = kv_chip_energies_sp(baseband, &frame, sample_position, e, freq, drift);
    if (chips < min_chips) return;
    double dot = 0.0, sq = 0.0;
    for (int k = 0; k < PAIRS; k++) {
        const float a = e[2 * k + 1], b = e[2 * k + 2];
        if (a < 0 || b < 0) continue;
        const double d = static_cast<double>(b) - a;
        dot += known->tmpl[k] * d;
        sq += d * d;
    }
    const double score = sq > 0 ? dot / std::sqrt(sq) : 0.0;
    if (!(score > best->score)) return;
    best->start = sample_position;
    best->freq = freq;
    best->drift = drift;
    best->score = score;
    best->noise = kv_noise_at(spec, freq);
    best->chips = chips;
    best->rescale = spec->rescale;
    best->spread_factor = spec->spread_factor;
    best->frame_chips = CHIPS;
    std::memcpy(best->energies, e, sizeof(float) * CHIPS);
}

int kvc_deep_refine(const kv_baseband* baseband, const kv_spec* spec, const kvc_known* known,
                    const kvc_hit* hit, kv_hyp* refined_out, double drift_range,
                    double outside_max) {
    if (!baseband || !spec || !known || !hit || !refined_out) return -1;
    // NaN counts as 0 (every chip inside), as in the search.
    const double om = outside_max >= 0 ? std::min(outside_max, 1.0) : 0.0;
    const int min_chips = std::min(static_cast<int>(std::ceil((1.0 - om) * CHIPS)), CHIPS);
    const double G = spec->df;
    const int S = spec->step;

    kv_hyp best;
    std::memset(&best, 0, sizeof best);
    best.frame_chips = CHIPS;
    best.score = -1e300;

    // 1. Time and frequency around the hit, drift 0.
    const int a = S > 3 ? std::max(S / 4, 1) : 1;
    const int64_t s0 = hit->pos * S;
    for (int off = -S; off <= S; off += a)
        for (int i = -4; i <= 4; i++)
            try_deep(baseband, spec, known, s0 + off, min_chips, &best, hit->f + i * G / 4, 0.0);
    if (best.score <= -1e299) return -1;

    // 2. Drift in steps of half a bin over the frame, at most 12 each way.
    if (drift_range > 0) {
        double q = G * 0.5 / (CHIPS * spec->chip);
        int n = static_cast<int>(std::min(std::ceil(drift_range / q), 13.0));
        if (n > 12) {
            n = 12;
            q = drift_range / 12;
        }
        const int64_t s1 = best.start;
        const double f1 = best.freq;
        for (int d = -n; d <= n; d++) {
            if (d == 0) continue;
            for (int i = -2; i <= 2; i++)
                try_deep(baseband, spec, known, s1, min_chips, &best, f1 + i * G / 4, d * q);
        }
    }

    // 3. Finer time and frequency at the best drift.
    const int b = a > 3 ? std::max(a / 4, 1) : 1;
    const int64_t s2 = best.start;
    const double f2 = best.freq, d2 = best.drift;
    for (int off = -a; off <= a; off += b)
        for (int i = -2; i <= 2; i++)
            try_deep(baseband, spec, known, s2 + off, min_chips, &best, f2 + i * G / 16, d2);

    // 4. Soft values in noise units, as the list decoder reads them.
    energies_to_soft(best.energies, PAIRS, best.soft, best.noise, best.rescale);
    *refined_out = best;
    return 0;
}
