#include "keyed/kvkdeep.h"

#include <math.h>  // lgamma_r

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/kvoom.h"
#include "core/kvwork.h"
#include "keyed/kvkcoh.h"
#include "keyed/kvkwalsh.h"

namespace {

constexpr int PAIRS = KVK_PAIRS;    // 119 chip pairs after the leading chip
constexpr int CHIPS = KVK_CHIPS;    // 239
constexpr int64_t DEEP_RUN = 1024;  // starts searched as one piece of work
// Pruning of many callsigns: the callsigns that share their first PRUNE_FIRST
// codewords are tested together, then each on PRUNE_GROUPS groups.
constexpr int PRUNE_FIRST = 3;
constexpr int PRUNE_GROUPS = 6;
constexpr int PRUNE_MIN_KNOWN = 16;  // fewer callsigns: the bounds cost more than they save

// The codeword of each group when a template is a frame's Walsh pattern
// (template value of symbol g + 17k = +1 where the codeword's chip k is 1),
// so that sum T d is a sum of 17 group metrics; false for any other template.
bool template_codewords(const int8_t* tmpl, int8_t cw[KVK_GROUPS])
{
    for (int g = 0; g < KVK_GROUPS; g++) {
        cw[g] = -1;
        for (int w = 0; w < 8 && cw[g] < 0; w++) {
            bool same = true;
            for (int k = 0; k < 7 && same; k++)
                same = tmpl[g + 17 * k] == (KVK_WALSH[w][k] ? 1 : -1);
            if (same)
                cw[g] = static_cast<int8_t>(w);
        }
        if (cw[g] < 0)
            return false;
    }
    return true;
}

// Positions a frame may stick out of the recording.
int64_t outside_positions(double outside_max, int ppc)
{
    if (!(outside_max >= 0))
        return 0;  // NaN too: nothing outside
    if (outside_max > 0.5)
        return 119LL * ppc;
    return static_cast<int64_t>(std::floor(outside_max * CHIPS)) * ppc;
}

// floor/ceil of a start bound in positions, kept inside a range that cannot
// overflow (the pass uses 1e9 s for "no bound").
int64_t bound_positions(double v, bool up)
{
    const double lim = 4e18;
    const double r = up ? std::ceil(v) : std::floor(v);
    if (!(r > -lim))
        return static_cast<int64_t>(-lim);
    if (r > lim)
        return static_cast<int64_t>(lim);
    return static_cast<int64_t>(r);
}

}  // namespace

float kvk_row_weight(const kv_spec* spec, int64_t r, float* scratch)
{
    const int64_t P = spec->ppc, nb = spec->nbins;
    if (r < 0 || r + P >= spec->npos || nb <= 0)
        return 1.0f;
    // The differences of this pair of rows and of the pairs a chip before and
    // after: the map's bins are 4 times oversampled, one row alone is too few.
    int64_t n = 0;
    for (int64_t q = r - P; q <= r + P; q += P) {
        if (q < 0 || q + P >= spec->npos)
            continue;
        const float* a = spec->power + q * nb;
        const float* b = spec->power + (q + P) * nb;
        for (int64_t c = 0; c < nb; c++)
            scratch[n++] = std::fabs(b[c] - a[c]);
    }
    const int64_t m = n / 2;
    std::nth_element(scratch, scratch + m, scratch + n);
    const double med = scratch[m] / std::log(2.0);
    const double v = 2.0 * med * med;
    return v > KVK_ROW_DEAD * 2.0 ? static_cast<float>(std::sqrt(KVK_ROW_DEAD * 2.0 / v)) : 1.0f;
}

namespace {

// Noise level of row r across the band in units of the map's noise floor
// (median power / ln 2); 1 unless above KVK_ROW_DEAD: the coherent test
// weights its chips by it.
double row_level(const kv_spec* spec, int64_t r, float* scratch)
{
    const int64_t nb = spec->nbins;
    if (!spec->power || r < 0 || r >= spec->npos || nb <= 0)
        return 1.0;
    const float* a = spec->power + r * nb;
    std::copy(a, a + nb, scratch);
    const int64_t m = nb / 2;
    std::nth_element(scratch, scratch + m, scratch + nb);
    const double level = scratch[m] / std::log(2.0);
    return level > KVK_ROW_DEAD ? level : 1.0;  // the estimate scatters, as in kvk_row_weight
}

// z = inv x the sum of the 17 group-metric rows m (one per group, the
// callsign's codeword); 1 when some column reaches z0. One pass over the
// columns with the 17 rows read side by side.
int walsh_z(const float* const* m, const float* inv, int n, float z0, float* z)
{
    const float *m0 = m[0], *m1 = m[1], *m2 = m[2], *m3 = m[3], *m4 = m[4], *m5 = m[5];
    const float *m6 = m[6], *m7 = m[7], *m8 = m[8], *m9 = m[9], *m10 = m[10], *m11 = m[11];
    const float *m12 = m[12], *m13 = m[13], *m14 = m[14], *m15 = m[15], *m16 = m[16];
    int over = 0;
    KVK_IVDEP
    for (int c = 0; c < n; c++) {
        const float a = ((m0[c] + m1[c]) + (m2[c] + m3[c])) + ((m4[c] + m5[c]) + (m6[c] + m7[c]));
        const float b =
            ((m8[c] + m9[c]) + (m10[c] + m11[c])) + ((m12[c] + m13[c]) + (m14[c] + m15[c]));
        const float v = (a + b + m16[c]) * inv[c];
        z[c] = v;
        over |= v >= z0;
    }
    return over;
}

// ln Gamma(x). std::lgamma also writes the global signgam, a data race when
// several searches run at once; lgamma_r returns the sign instead.
double log_gamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

// d = (b - a) x w over n columns (rows of the map and a difference row: disjoint).
void pair_diff(const float* __restrict a, const float* __restrict b, float w, float* __restrict d,
               int n)
{
    for (int c = 0; c < n; c++)
        d[c] = (b[c] - a[c]) * w;
}

// sq += d^2 over n columns.
void add_squares(const float* __restrict d, float* __restrict sq, int n)
{
    for (int c = 0; c < n; c++)
        sq[c] += d[c] * d[c];
}

// What the sum of a callsign's first PRUNE_FIRST (need_first) and first
// PRUNE_GROUPS (need) group metrics must reach in column c for its Z to reach
// level: level / inv[c] minus the largest metric of every later group, minus
// a margin for the rounding of the sums (relative to the largest magnitudes
// involved). +inf when inv[c] is 0 (Z is 0 there). gm[g]: group g's 8 metric
// rows of n; mag: n floats of work space.
void prune_needs(const float* const* gm, const float* inv, int n, float level, float* need_first,
                 float* need, float* mag)
{
    for (int c = 0; c < n; c++)
        need_first[c] = need[c] = mag[c] = 0.0f;
    for (int g = 0; g < KVK_GROUPS; g++) {
        const float* m = gm[g];
        const float *w0 = m, *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n, *w4 = w3 + n;
        const float *w5 = w4 + n, *w6 = w5 + n, *w7 = w6 + n;
        const float to_first = g >= PRUNE_FIRST ? 1.0f : 0.0f;
        const float to_need = g >= PRUNE_GROUPS ? 1.0f : 0.0f;
        KVK_IVDEP
        for (int c = 0; c < n; c++) {
            const float a = std::max(std::max(w0[c], w1[c]), std::max(w2[c], w3[c]));
            const float b = std::max(std::max(w4[c], w5[c]), std::max(w6[c], w7[c]));
            const float top = std::max(a, b);
            const float lo = std::min(std::min(std::min(w0[c], w1[c]), std::min(w2[c], w3[c])),
                                      std::min(std::min(w4[c], w5[c]), std::min(w6[c], w7[c])));
            mag[c] += std::max(top, -lo);
            need_first[c] += to_first * top;
            need[c] += to_need * top;
        }
    }
    for (int c = 0; c < n; c++) {
        if (!(inv[c] > 0)) {
            need_first[c] = need[c] = INFINITY;
            continue;
        }
        const float target = level / inv[c];
        const float margin = 1e-4f * (mag[c] + std::fabs(target));
        need_first[c] = target - need_first[c] - margin;
        need[c] = target - need[c] - margin;
    }
}

// first[c] = sum of the first PRUNE_FIRST rows of m; true when it reaches
// need_first in some column.
bool first_reach(const float* const* m, const float* need_first, int n, float* first)
{
    static_assert(PRUNE_FIRST == 3);
    const float *m0 = m[0], *m1 = m[1], *m2 = m[2];
    int reach = 0;
    KVK_IVDEP
    for (int c = 0; c < n; c++) {
        first[c] = (m0[c] + m1[c]) + m2[c];
        reach |= first[c] >= need_first[c];
    }
    return reach;
}

// True when first plus the callsign's next three group metrics reaches need
// in some column.
bool next_reach(const float* const* m, const float* first, const float* need, int n)
{
    static_assert(PRUNE_GROUPS == PRUNE_FIRST + 3);
    const float *m3 = m[3], *m4 = m[4], *m5 = m[5];
    int reach = 0;
    KVK_IVDEP
    for (int c = 0; c < n; c++)
        reach |= first[c] + ((m3[c] + m4[c]) + m5[c]) >= need[c];
    return reach;
}

}  // namespace

double kvk_deep_threshold(double trials, double false_alarms)
{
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

double kvk_laplace_sum_tail(int n, double s)
{
    if (n < 1)
        return s < 0 ? 1.0 : 0.0;
    if (s < 0)
        return 1.0 - kvk_laplace_sum_tail(n, -s);
    // The density of the sum is e^-s / (2^(2n-1) (n-1)!) sum_k (2n-2-k)! / (k! (n-1-k)!) (2s)^k;
    // integrated term by term the tail is sum_k w_k Q(k+1, s) with
    // w_k = (2n-2-k)! 2^k / (2^(2n-1) (n-1)! (n-1-k)!) and Q(k+1, s) = e^-s sum_{i<=k} s^i / i!.
    const double ln2 = std::log(2.0);
    double term = std::exp(-s);  // e^-s s^k / k!
    double q = 0.0, tail = 0.0;
    for (int k = 0; k < n; k++) {
        if (k > 0)
            term *= s / k;
        q += term;
        const double lw = log_gamma(2.0 * n - 1 - k) + k * ln2 - (2.0 * n - 1) * ln2 -
                          log_gamma(static_cast<double>(n)) - log_gamma(static_cast<double>(n - k));
        tail += std::exp(lw) * q;
    }
    return std::min(tail, 0.5);
}

double kvk_deep_threshold_noise(double trials, double false_alarms, int n)
{
    const double p = (false_alarms > 0 ? false_alarms : 1e-6) / std::max(trials, 1.0);
    const int pairs = std::max(n, 1);
    const double scale = std::sqrt(2.0 * pairs);
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 100; i++) {
        const double m = 0.5 * (lo + hi);
        if (p < kvk_laplace_sum_tail(pairs, m * scale) * std::max(KVK_DEEP_PEAKS * m * m, 1.0))
            lo = m;
        else
            hi = m;
    }
    return 0.5 * (lo + hi);
}

bool kvk_deep_consistent(double sum_td, double sum_dd, int n, double limit)
{
    if (!(limit > 0) || n < 2)
        return true;
    const double g = std::max(sum_td / n, 0.0);
    const double resid = (sum_dd - sum_td * sum_td / n) / (n - 1);
    return resid <= limit * (2.0 + 2.0 * g + g * g);
}

bool kvk_cmp_hit(const kvk_hit& a, const kvk_hit& b)
{
    if (a.z != b.z)
        return a.z > b.z;
    if (a.known != b.known)
        return a.known < b.known;
    if (a.pos != b.pos)
        return a.pos < b.pos;
    return a.bin < b.bin;
}

int kvk_deep_search(const kv_spec* spec, const kvk_known* known, int known_count, int max_hits,
                    kvk_hit* hits, double* threshold_out, double start_lo, double start_hi,
                    double tol, double outside_max, double false_alarms)
{
    kvk_deep_opts own;
    own.form = KVK_DEEP_OWN_SCALE;
    own.guard = 0.0;
    return kvk_deep_search_opts(spec, known, known_count, max_hits, hits, threshold_out, start_lo,
                                start_hi, tol, outside_max, false_alarms, &own);
}

namespace {

// What the runs of one deep search share; read only while they go.
struct deep_search {
    const kv_spec* spec = nullptr;
    const kvk_known* known = nullptr;
    int known_count = 0;
    kvk_deep_opts o;
    bool noise_scale = false;
    bool pre = false;  // pre-detection: every maximum from o.pre_z
    double false_alarms = 0.0;
    int64_t P = 0, S = 0, W = 0;  // positions per chip, samples per position, map rows
    double R = 0.0, G = 0.0;      // sample rate, column width (Hz)
    int64_t D = 0, E = 0, I = 0;  // starts D..E, I of them
    int h = 0, J = 0, c0 = 0;     // columns c0 .. c0 + J - 1, h either side of the centre
    double trials = 0.0;
    // Noise-scale thresholds per number of pairs inside (fewer pairs, heavier
    // tail; -1 until computed); the full frame's is the lowest and serves as
    // the first test.
    std::vector<double> z_of_n;
    double z0 = 0.0;
    float z0f = 0.0f;         // the first test of every cell
    float level = 0.0f;       // below it a value takes part in no decision
    std::vector<int8_t> cws;  // known_count x 17, or -1 rows for other templates
    bool any_walsh = false;
    int side_cols = 1;        // 2 / chip in columns
    std::vector<float> roww;  // noise scale: weight of the differences from each row
    bool prune = false;
    // Callsigns by their first PRUNE_FIRST codewords: combo index of each
    // (-1 for other templates), and one callsign of each combo.
    std::vector<int> combo_of, combo_rep;
};

// The threshold for n pairs inside, kept in cache (one per thread) once computed.
double threshold_of(const deep_search& d, std::vector<double>& cache, int n)
{
    if (!d.noise_scale)
        return d.z0;
    n = std::clamp(n, 1, PAIRS);
    if (cache[n] < 0)
        cache[n] = kvk_deep_threshold_noise(d.trials, d.false_alarms, n);
    return cache[n];
}

// Starts, columns and trial count of the search; false when there is nothing to search.
bool deep_extent(deep_search& d, double start_lo, double start_hi, double tol, double outside_max)
{
    const kv_spec* spec = d.spec;
    d.P = spec->ppc;
    d.S = spec->step;
    d.W = spec->npos;
    d.R = spec->rate;
    d.G = spec->df;
    const int H = spec->half;

    // Starts D..E: at most g positions of the frame outside the recording.
    const int64_t g = outside_positions(outside_max, static_cast<int>(d.P));
    d.D = std::max(bound_positions(start_lo * d.R / d.S, true), -g);
    d.E = std::min(bound_positions(start_hi * d.R / d.S, false), d.W + g - 238 * d.P - 1);
    if (d.E < d.D)
        return false;
    d.I = d.E - d.D + 1;

    // Columns H-h .. H+h.
    const double hb = tol > 0 ? std::floor(tol / d.G) : 0.0;
    d.h = hb < H ? static_cast<int>(hb) : H;
    d.J = 2 * d.h + 1;
    d.c0 = H - d.h;

    // Independent time cells x frequency cells x callsigns.
    d.trials = (3.0 * static_cast<double>(d.I) / static_cast<double>(d.P) + 1.0) *
               (3.0 * d.J * d.G * spec->chip + 1.0) * d.known_count;
    return true;
}

// z0, its float test and the threshold reported; false when memory runs out.
bool deep_thresholds(deep_search& d, double* threshold_out)
{
    try {
        d.z_of_n.assign(PAIRS + 1, -1.0);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    d.z0 = d.noise_scale ? threshold_of(d, d.z_of_n, PAIRS)
                         : kvk_deep_threshold(d.trials, d.false_alarms);
    if (threshold_out)
        *threshold_out = d.pre ? d.o.pre_z : d.z0;
    d.z0f = static_cast<float>(d.pre ? std::min(d.o.pre_z, d.z0) : d.z0);
    return true;
}

// The Walsh codewords of every template; false when memory runs out.
bool deep_codewords(deep_search& d)
{
    try {
        d.cws.assign(static_cast<size_t>(d.known_count) * KVK_GROUPS, -1);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    for (int n = 0; n < d.known_count; n++) {
        int8_t* cw = &d.cws[static_cast<size_t>(n) * KVK_GROUPS];
        if (template_codewords(d.known[n].tmpl, cw))
            d.any_walsh = true;
        else
            cw[0] = -1;
    }
    d.side_cols = std::max(1, static_cast<int>(std::lround(2.0 / (d.spec->chip * d.G))));
    return true;
}

// Noise scale: the weights of the row differences across the band; false
// when memory runs out.
bool deep_row_weights(deep_search& d)
{
    if (!d.noise_scale)
        return true;
    const kv_spec* spec = d.spec;
    try {
        d.roww.assign(static_cast<size_t>(std::max<int64_t>(d.W, 1)), 1.0f);
        return kv_for_chunks(std::max<int64_t>(d.W - d.P, 0), DEEP_RUN, kv_workers(d.o.threads),
                             [&](int64_t lo, int64_t hi, int) {
                                 std::vector<float> scratch(static_cast<size_t>(3 * spec->nbins));
                                 for (int64_t r = lo; r < hi; r++)
                                     d.roww[static_cast<size_t>(r)] =
                                         kvk_row_weight(spec, r, scratch.data());
                             });
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
}

// With many callsigns, a row of a callsign whose Z cannot reach `level` in
// any column (its first groups plus the best codeword of every later group)
// is not summed: every value below level takes part in no decision (maxima,
// side columns), so the hits are the same. False when memory runs out.
bool deep_combos(deep_search& d)
{
    d.prune = d.any_walsh && d.known_count >= PRUNE_MIN_KNOWN;
    try {
        d.combo_of.assign(static_cast<size_t>(d.known_count), -1);
        for (int n = 0; n < d.known_count && d.prune; n++) {
            const int8_t* cw = &d.cws[static_cast<size_t>(n) * KVK_GROUPS];
            if (cw[0] < 0)
                continue;
            int k = 0;
            while (k < static_cast<int>(d.combo_rep.size()) &&
                   std::memcmp(&d.cws[static_cast<size_t>(d.combo_rep[k]) * KVK_GROUPS], cw,
                               PRUNE_FIRST) != 0)
                k++;
            if (k == static_cast<int>(d.combo_rep.size()))
                d.combo_rep.push_back(n);
            d.combo_of[static_cast<size_t>(n)] = k;
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    d.level = d.noise_scale && d.o.guard > 0 ? static_cast<float>(KVK_DEEP_SIDE) * d.z0f : d.z0f;
    return true;
}

// One run of starts, searched whole by one thread: the pair differences of
// every position its starts use (pair k of start s begins at x = s + (2k + 1)
// P) and the group transforms of every position (group g of start s: the
// seven differences at x + 34 P m, x = s + P + 2 P g), each made once and
// shared by the starts; the Z rows of the last three starts in a ring.
struct deep_run {
    deep_run(const deep_search& d, int64_t run_lo, int64_t run_hi, std::vector<kvk_hit>& hits);

    const deep_search& d;
    std::vector<kvk_hit>& found;
    int64_t s_lo, s_hi;          // starts of this run
    int64_t s_first, s_last;     // and the one either side that its maxima compare with
    int64_t x_lo;                // map row of dmap's first row
    int64_t nx, ntx;             // rows of dmap and positions of tmap
    std::vector<double> z_of_n;  // this run's threshold cache
    // Pruning: what the first groups of a callsign must reach, the sums of
    // the first PRUNE_FIRST of every combo, whether a combo can reach.
    size_t pj;
    std::vector<float> need_first, need, mag, firsts;
    std::vector<uint8_t> combo_reach;
    // known_count x 3: the row was dropped (every Z below level, not stored)
    std::vector<uint8_t> zdrop;
    std::vector<float> dmap;   // row x - x_lo: 0 if outside
    std::vector<uint8_t> din;  // the pair lies inside
    std::vector<float> tmap;   // 8 metric rows per position
    // J: 1 / sqrt(sum d^2) (own scale) or 1 / sqrt(2 n), 0 when 0
    std::vector<float> inv_norm;
    std::vector<float> sq_ring;  // sum d^2, last 3 starts
    int n_ring[3] = {0, 0, 0};   // pairs inside the recording at those starts
    // known_count x 3 rows of J: Z of the last three starts
    std::vector<float> zrow;
    // known_count x 3: the row has a Z >= the threshold
    std::vector<uint8_t> zover;

    int ring(int64_t s) const { return static_cast<int>((s - d.D) % 3); }
    size_t slot(int n, int64_t s) const
    {
        return static_cast<size_t>(n) * 3 + static_cast<size_t>((s - d.D) % 3);
    }
    bool dropped(int n, int64_t s) const { return zdrop[slot(n, s)] != 0; }
    const float* drow(int64_t x) const { return &dmap[static_cast<size_t>(x - x_lo) * d.J]; }
    float* zr(int n, int64_t s) { return &zrow[slot(n, s) * d.J]; }
};

deep_run::deep_run(const deep_search& ds, int64_t run_lo, int64_t run_hi,
                   std::vector<kvk_hit>& hits)
    : d(ds), found(hits), s_lo(ds.D + run_lo), s_hi(ds.D + run_hi - 1), z_of_n(ds.z_of_n)
{
    const int64_t P = d.P, J = d.J;
    pj = d.prune ? static_cast<size_t>(J) : 0;
    need_first.resize(pj);
    need.resize(pj);
    mag.resize(pj);
    firsts.resize(d.combo_rep.size() * pj);
    combo_reach.resize(d.combo_rep.size());
    zdrop.assign(static_cast<size_t>(d.known_count) * 3, 0);
    s_first = std::max(d.D, s_lo - 1);
    s_last = std::min(d.E, s_hi + 1);
    x_lo = s_first + P;
    nx = s_last + (2 * PAIRS - 1) * P - x_lo + 1;
    ntx = d.any_walsh ? s_last + P + 2 * P * (KVK_GROUPS - 1) - x_lo + 1 : 0;
    dmap.resize(static_cast<size_t>(nx) * J);
    din.resize(static_cast<size_t>(nx));
    tmap.resize(static_cast<size_t>(ntx) * 8 * J);
    inv_norm.assign(J, 0.0f);
    sq_ring.assign(static_cast<size_t>(3) * J, 0.0f);
    zrow.assign(static_cast<size_t>(d.known_count) * 3 * J, 0.0f);
    zover.assign(static_cast<size_t>(d.known_count) * 3, 0);
}

// The pair differences and group metrics of the run's positions.
void run_maps(deep_run& r)
{
    const deep_search& d = r.d;
    const int64_t P = d.P, W = d.W, nb = d.spec->nbins;
    const int J = d.J;
    for (int64_t j = 0; j < r.nx; j++) {
        const int64_t r1 = r.x_lo + j, r2 = r1 + P;
        float* dj = &r.dmap[static_cast<size_t>(j) * J];
        if (r1 < 0 || r2 >= W) {
            std::fill(dj, dj + J, 0.0f);
            continue;
        }
        r.din[static_cast<size_t>(j)] = 1;
        pair_diff(d.spec->power + r1 * nb + d.c0, d.spec->power + r2 * nb + d.c0,
                  d.noise_scale ? d.roww[static_cast<size_t>(r1)] : 1.0f, dj, J);
    }
    for (int64_t j = 0; j < r.ntx; j++) {
        const float* rows[7];
        for (int m = 0; m < 7; m++)
            rows[m] = &r.dmap[static_cast<size_t>(j + 2 * KVK_GROUPS * P * m) * J];
        kvk_group_transform(rows, J, &r.tmap[static_cast<size_t>(j) * 8 * J]);
    }
}

// Local maxima of row s (all its neighbours' rows are in the ring) into the run's hits.
void run_peaks(deep_run& r, int64_t s)
{
    const deep_search& d = r.d;
    const int J = d.J;
    const kvk_deep_opts& o = d.o;
    for (int n = 0; n < d.known_count; n++) {
        if (!r.zover[r.slot(n, s)])
            continue;
        const float* cur = r.zr(n, s);
        const float* prev = s > d.D && !r.dropped(n, s - 1) ? r.zr(n, s - 1) : nullptr;
        const float* next = s < d.E && !r.dropped(n, s + 1) ? r.zr(n, s + 1) : nullptr;
        const int ring = r.ring(s);
        const int npairs = r.n_ring[ring];
        const float* sq = &r.sq_ring[static_cast<size_t>(ring) * J];
        const double zt = d.pre ? o.pre_z : threshold_of(d, r.z_of_n, npairs);
        for (int b = 0; b < J; b++) {
            const float z = cur[b];
            if (!(z >= d.z0f) || !(z >= zt))
                continue;
            const int lo = std::max(b - 1, 0), hi = std::min(b + 1, J - 1);
            bool peak = true;
            for (int c = lo; c <= hi && peak; c++) {
                if (c != b && cur[c] > z)
                    peak = false;
                if (prev && prev[c] > z)
                    peak = false;
                if (next && next[c] > z)
                    peak = false;
            }
            if (!peak)
                continue;
            if (d.noise_scale && o.guard > 0) {
                if (!kvk_deep_consistent(z * std::sqrt(2.0 * npairs), sq[b], npairs, o.guard))
                    continue;
                // Narrow band: 2 / chip away (the second null of a chip's
                // spectrum) a keyed carrier leaves nothing; key clicks,
                // crashes and switching transients are wide.
                float side = 0.0f;
                if (b - d.side_cols >= 0)
                    side = std::max(side, cur[b - d.side_cols]);
                if (b + d.side_cols < J)
                    side = std::max(side, cur[b + d.side_cols]);
                if (side > KVK_DEEP_SIDE * z)
                    continue;
            }
            r.found.push_back({n, s, d.c0 + b, static_cast<double>(s) * d.S / d.R, (b - d.h) * d.G,
                               static_cast<double>(z)});
        }
    }
}

// Start s's sum of d^2 over its 119 pairs (second chip minus first; 0 for a
// pair with a row outside the recording), pairs inside and normalisation.
void start_norm(deep_run& r, int64_t s)
{
    const deep_search& d = r.d;
    const int64_t P = d.P;
    const int J = d.J;
    int inside = 0;
    for (int k = 0; k < PAIRS; k++)
        inside += r.din[static_cast<size_t>(s + (2 * k + 1) * P - r.x_lo)];
    const int ring = r.ring(s);
    float* sq = &r.sq_ring[static_cast<size_t>(ring) * J];
    for (int c = 0; c < J; c++)
        sq[c] = 0.0f;
    for (int k = 0; k < PAIRS; k++)
        add_squares(r.drow(s + (2 * k + 1) * P), sq, J);
    r.n_ring[ring] = inside;
    float* inv_norm = r.inv_norm.data();
    if (d.noise_scale) {
        const float inv = inside > 0 ? static_cast<float>(1.0 / std::sqrt(2.0 * inside)) : 0.0f;
        for (int c = 0; c < J; c++)
            inv_norm[c] = inv;
    } else {
        for (int c = 0; c < J; c++)
            inv_norm[c] = sq[c] > 0 ? 1.0f / std::sqrt(sq[c]) : 0.0f;
    }
}

// Pruning at one start (gm: group g's metric rows): the needs and which combos reach them.
void start_prune(deep_run& r, const float* const* gm)
{
    const deep_search& d = r.d;
    const int J = d.J;
    prune_needs(gm, r.inv_norm.data(), J, d.level, r.need_first.data(), r.need.data(),
                r.mag.data());
    for (size_t k = 0; k < d.combo_rep.size(); k++) {
        const int8_t* cw = &d.cws[static_cast<size_t>(d.combo_rep[k]) * KVK_GROUPS];
        const float* rows[PRUNE_FIRST];
        for (int gr = 0; gr < PRUNE_FIRST; gr++)
            rows[gr] = gm[gr] + static_cast<size_t>(cw[gr]) * J;
        r.combo_reach[k] = first_reach(rows, r.need_first.data(), J, &r.firsts[k * r.pj]);
    }
}

// Z row of a template that is no Walsh pattern: the sum over its 119 pairs.
void start_direct(deep_run& r, const kvk_known& known, int64_t s, float* z, uint8_t& over)
{
    const int J = r.d.J;
    const int64_t P = r.d.P;
    const float z0f = r.d.z0f;
    const float* inv_norm = r.inv_norm.data();
    std::fill(z, z + J, 0.0f);
    for (int k = 0; k < PAIRS; k++) {
        const float t = known.tmpl[k];
        const float* dk = r.drow(s + (2 * k + 1) * P);
        for (int c = 0; c < J; c++)
            z[c] += t * dk[c];
    }
    over = 0;
    for (int c = 0; c < J; c++) {
        z[c] *= inv_norm[c];
        over |= z[c] >= z0f;
    }
}

// The Z rows of every callsign at start s (gm: group g's metric rows).
void start_rows(deep_run& r, int64_t s, const float* const* gm)
{
    const deep_search& d = r.d;
    // Everything the loop reads, in locals: its byte stores could alias the records.
    const int J = d.J, count = d.known_count;
    const size_t ring = static_cast<size_t>(r.ring(s));
    const int8_t* cws = d.cws.data();
    const int* combo_of = d.combo_of.data();
    const uint8_t* combo_reach = r.combo_reach.data();
    const float* firsts = r.firsts.data();
    const float* need = r.need.data();
    const float* inv_norm = r.inv_norm.data();
    const size_t pj = r.pj;
    const float z0f = d.z0f;
    float* zrow = r.zrow.data();
    uint8_t* zover = r.zover.data();
    uint8_t* zdrop = r.zdrop.data();
    for (int n = 0; n < count; n++) {
        const size_t slot = static_cast<size_t>(n) * 3 + ring;
        float* z = zrow + slot * J;
        const int8_t* cw = cws + static_cast<size_t>(n) * KVK_GROUPS;
        zdrop[slot] = 0;
        const int combo = combo_of[n];
        if (combo >= 0 && !combo_reach[combo]) {
            zover[slot] = 0;
            zdrop[slot] = 1;
            continue;
        }
        if (cw[0] < 0) {
            start_direct(r, d.known[n], s, z, zover[slot]);
            continue;
        }
        const float* rows[KVK_GROUPS];
        for (int gr = 0; gr < KVK_GROUPS; gr++)
            rows[gr] = gm[gr] + static_cast<size_t>(cw[gr]) * J;
        if (combo >= 0 && !next_reach(rows, firsts + static_cast<size_t>(combo) * pj, need, J)) {
            zover[slot] = 0;
            zdrop[slot] = 1;
            continue;
        }
        zover[slot] = static_cast<uint8_t>(walsh_z(rows, inv_norm, J, z0f, z));
    }
}

// Searches the starts D + run_lo .. D + run_hi - 1 into found. The run
// computes the statistic of one start more on either side for its local maxima.
void search_run(const deep_search& d, int64_t run_lo, int64_t run_hi, std::vector<kvk_hit>& found)
{
    deep_run r(d, run_lo, run_hi, found);
    run_maps(r);
    const int64_t P = d.P;
    for (int64_t s = r.s_first; s <= r.s_last; s++) {
        start_norm(r, s);
        const float* gm[KVK_GROUPS];  // group g's metric rows for this start
        for (int gr = 0; gr < KVK_GROUPS && d.any_walsh; gr++)
            gm[gr] = &r.tmap[static_cast<size_t>(s + P + 2 * P * gr - r.x_lo) * 8 * d.J];
        if (d.prune)
            start_prune(r, gm);
        start_rows(r, s, gm);
        if (s - 1 >= r.s_lo && s - 1 <= r.s_hi)
            run_peaks(r, s - 1);
    }
    if (r.s_last == r.s_hi)
        run_peaks(r, r.s_hi);  // the last start of the search: no row after it
}

// The runs' hits joined in start order, Z highest first, one per callsign
// within half a frame and 3 / chip (every maximum in pre-detection) into
// hits; their number, -1 when memory runs out.
int select_hits(const deep_search& d, const std::vector<std::vector<kvk_hit>>& run_hits,
                int max_hits, kvk_hit* hits)
{
    std::vector<kvk_hit> found;
    try {
        size_t total = 0;
        for (const auto& r : run_hits)
            total += r.size();
        found.reserve(total);
        for (const auto& r : run_hits)
            found.insert(found.end(), r.begin(), r.end());
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }

    std::stable_sort(found.begin(), found.end(), kvk_cmp_hit);

    // Starts and columns are whole steps, so the limits are compared in steps.
    const double dt_max = 0.5 * CHIPS * d.spec->chip * d.R / d.S + 1e-9;
    const double df_max = 3.0 / d.spec->chip / d.G + 1e-9;
    int kept = 0;
    for (const kvk_hit& c : found) {
        if (kept >= max_hits)
            break;
        bool near = false;
        // Pre-detection keeps every maximum: a noise maximum beside a weak
        // frame must not hide it from the coherent test.
        for (int i = 0; i < kept && !near && !d.pre; i++)
            near = hits[i].known == c.known &&
                   std::fabs(static_cast<double>(hits[i].pos - c.pos)) <= dt_max &&
                   std::fabs(static_cast<double>(hits[i].bin - c.bin)) <= df_max;
        if (!near)
            hits[kept++] = c;
    }
    return kept;
}

}  // namespace

int kvk_deep_search_opts(const kv_spec* spec, const kvk_known* known, int known_count, int max_hits,
                         kvk_hit* hits, double* threshold_out, double start_lo, double start_hi,
                         double tol, double outside_max, double false_alarms,
                         const kvk_deep_opts* opts)
{
    deep_search d;
    d.o = opts ? *opts : kvk_deep_opts{};
    d.noise_scale = d.o.form == KVK_DEEP_NOISE_SCALE;
    d.pre = d.o.pre_z > 0;
    if (threshold_out)
        *threshold_out = 0.0;
    if (!spec || !spec->power || !known || known_count <= 0)
        return 0;
    d.spec = spec;
    d.known = known;
    d.known_count = known_count;
    d.false_alarms = false_alarms;
    if (!deep_extent(d, start_lo, start_hi, tol, outside_max))
        return 0;
    if (!deep_thresholds(d, threshold_out) || !deep_codewords(d) || !deep_row_weights(d) ||
        !deep_combos(d))
        return -1;

    // The starts in runs of DEEP_RUN, each searched whole by one thread into
    // its own hit list; the lists are joined in start order.
    const int64_t runs = (d.I + DEEP_RUN - 1) / DEEP_RUN;
    std::vector<std::vector<kvk_hit>> run_hits;
    try {
        run_hits.resize(static_cast<size_t>(runs));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    auto run = [&](int64_t run_lo, int64_t run_hi, int) {
        search_run(d, run_lo, run_hi, run_hits[static_cast<size_t>(run_lo / DEEP_RUN)]);
    };
    if (!kv_for_chunks(d.I, DEEP_RUN, kv_workers(d.o.threads), run))
        return -1;
    return select_hits(d, run_hits, max_hits, hits);
}

namespace {

// kvk_try_deep with the statistic of form (noise scale: differences in noise units).
void try_deep_form(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                   int64_t sample_position, int min_chips, kv_hyp* best, double freq, double drift,
                   int form, const float* pair_w = nullptr)
{
    // The search is for 239-chip frames whatever geometry the spectrogram carries.
    kv_spec frame = *spec;
    frame.pairs = PAIRS;
    frame.frame_chips = CHIPS;
    float e[KV_MAX_CHIPS];
    const int chips = kv_chip_energies_sp(baseband, &frame, sample_position, e, freq, drift);
    if (chips < min_chips)
        return;
    const double noise = kv_noise_at(spec, freq);
    const double unit = form == KVK_DEEP_NOISE_SCALE ? spec->rescale / noise : 1.0;
    double dot = 0.0, sq = 0.0;
    int n = 0;
    for (int k = 0; k < PAIRS; k++) {
        const float a = e[2 * k + 1], b = e[2 * k + 2];
        if (a < 0 || b < 0)
            continue;
        const double d = (static_cast<double>(b) - a) * unit * (pair_w ? pair_w[k] : 1.0f);
        dot += known->tmpl[k] * d;
        sq += d * d;
        ++n;
    }
    double score = 0.0;
    if (form == KVK_DEEP_NOISE_SCALE)
        score = n > 0 ? dot / std::sqrt(2.0 * n) : 0.0;
    else
        score = sq > 0 ? dot / std::sqrt(sq) : 0.0;
    if (!(score > best->score))
        return;
    best->start = sample_position;
    best->freq = freq;
    best->drift = drift;
    best->score = score;
    best->noise = noise;
    best->chips = chips;
    best->rescale = spec->rescale;
    best->spread_factor = spec->spread_factor;
    best->frame_chips = CHIPS;
    std::memcpy(best->energies, e, sizeof(float) * CHIPS);
}

}  // namespace

void kvk_try_deep(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                  int64_t sample_position, int min_chips, kv_hyp* best, double freq, double drift)
{
    try_deep_form(baseband, spec, known, sample_position, min_chips, best, freq, drift,
                  KVK_DEEP_OWN_SCALE);
}

int kvk_deep_refine(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                    const kvk_hit* hit, kv_hyp* refined_out, double drift_range, double outside_max)
{
    kvk_deep_opts own;
    own.form = KVK_DEEP_OWN_SCALE;
    own.guard = 0.0;
    return kvk_deep_refine_opts(baseband, spec, known, hit, refined_out, drift_range, outside_max,
                                &own, nullptr);
}

int kvk_deep_refine_opts(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                         const kvk_hit* hit, kv_hyp* refined_out, double drift_range,
                         double outside_max, const kvk_deep_opts* opts, bool* consistent_out)
{
    if (consistent_out)
        *consistent_out = false;
    if (!baseband || !spec || !known || !hit || !refined_out)
        return -1;
    const int form = opts ? opts->form : kvk_deep_opts{}.form;
    const double guard = opts ? opts->guard : kvk_deep_opts{}.guard;
    // Noise scale: the weights of the map's row differences at the hit.
    float pair_w[PAIRS];
    std::fill(pair_w, pair_w + PAIRS, 1.0f);
    if (form == KVK_DEEP_NOISE_SCALE && spec->power && spec->nbins > 0) {
        std::vector<float> scratch;
        try {
            scratch.resize(static_cast<size_t>(3 * spec->nbins));
        } catch (const std::bad_alloc&) {
            kv_note_oom();
            return -1;
        }
        for (int k = 0; k < PAIRS; k++)
            pair_w[k] = kvk_row_weight(
                spec, hit->pos + (2 * k + 1) * static_cast<int64_t>(spec->ppc), scratch.data());
    }
    auto score = [&](int64_t pos, kv_hyp* best, double f, double d, int min_chips) {
        try_deep_form(baseband, spec, known, pos, min_chips, best, f, d, form, pair_w);
    };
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
            score(s0 + off, &best, hit->f + i * G / 4, 0.0, min_chips);
    if (best.score <= -1e299)
        return -1;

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
            if (d == 0)
                continue;
            for (int i = -2; i <= 2; i++)
                score(s1, &best, f1 + i * G / 4, d * q, min_chips);
        }
    }

    // 3. Finer time and frequency at the best drift.
    const int b = a > 3 ? std::max(a / 4, 1) : 1;
    const int64_t s2 = best.start;
    const double f2 = best.freq, d2 = best.drift;
    for (int off = -a; off <= a; off += b)
        for (int i = -2; i <= 2; i++)
            score(s2 + off, &best, f2 + i * G / 16, d2, min_chips);

    // 4. Soft values in noise units, as the list decoder reads them.
    energies_to_soft(best.energies, PAIRS, best.soft, best.noise, best.rescale);
    if (consistent_out) {
        double td = 0.0, dd = 0.0;
        int n = 0;
        for (int k = 0; k < PAIRS; k++) {
            if (best.energies[2 * k + 1] < 0 || best.energies[2 * k + 2] < 0)
                continue;
            const double v = static_cast<double>(best.soft[k]) * pair_w[k];
            td += known->tmpl[k] * v;
            dd += v * v;
            ++n;
        }
        *consistent_out = kvk_deep_consistent(td, dd, n, guard);
    }
    *refined_out = best;
    return 0;
}

namespace {

// sum over the spc samples of one chip of x[n] ph step^n: its complex
// amplitude against a phase reference that starts at ph.
std::complex<double> chip_sum(const fftw_complex* x, int spc, std::complex<double> ph,
                              std::complex<double> step)
{
    double sr = 0.0, si = 0.0;
    for (int n = 0; n < spc; n++) {
        const double pr = ph.real(), pi = ph.imag();
        sr += x[n][0] * pr - x[n][1] * pi;
        si += x[n][0] * pi + x[n][1] * pr;
        ph *= step;
    }
    return {sr, si};
}

constexpr int COH_FFT = 1024;  // chips zero-padded: 239 chips -> 1/4.3 of 1 / frame length

struct coherent_grid {
    int half_bins;  // FFT bins searched each side of the hit's frequency
    int ndrift;     // drifts each side of 0
    double drift_step;
};

// The grid over drifts of +-range Hz/s.
coherent_grid grid_of(const kv_spec* spec, double range)
{
    coherent_grid g{};
    g.half_bins = static_cast<int>(std::ceil(spec->df * spec->chip * COH_FFT));
    g.half_bins = std::min(g.half_bins, COH_FFT / 2 - 1);
    const kvk_drift_steps d = kvk_drift_grid(CHIPS * spec->chip, range, KVK_COHERENT_STEPS);
    g.ndrift = d.n;
    g.drift_step = d.step;
    return g;
}

}  // namespace

kvk_drift_steps kvk_drift_grid(double T, double range, int max_steps)
{
    // A drift error e leaves a phase error of pi e (T/2)^2 / 2 at the ends.
    range = range > 0 ? range : 0.0;
    kvk_drift_steps d{0, 1.0 / (T * T)};
    d.n = static_cast<int>(std::ceil(range / d.step - 1e-9));
    if (d.n > max_steps) {
        d.n = max_steps;
        d.step = range / max_steps;
    }
    return d;
}

double kvk_coherent_drift(const kv_spec* spec, double drift_range)
{
    if (!spec || !(spec->chip > 0) || !(drift_range > 0))
        return 0.0;
    const double m = spec->chip / 0.128;
    return std::min(drift_range, KVK_COHERENT_DRIFT / (m * m));
}

int kvk_coherent_cells(const kv_spec* spec, double drift_range)
{
    return kvk_coherent_cells_span(spec, kvk_coherent_drift(spec, drift_range));
}

double kvk_coherent_span(double drift_range)
{
    return drift_range > 0 ? std::min(drift_range, KVK_COHERENT_SPAN) : 0.0;
}

int kvk_coherent_cells_span(const kv_spec* spec, double span)
{
    if (!spec || !(spec->chip > 0))
        return 0;
    const coherent_grid g = grid_of(spec, span);
    return (2 * g.half_bins + 1) * (2 * g.ndrift + 1);
}

double kvk_coherent_threshold(double trials, double false_alarms)
{
    const double fa = false_alarms > 0 ? false_alarms : 1e-6;
    const double n = std::max(trials, 1.0);
    double lo = 0.0, hi = 200.0;
    for (int i = 0; i < 100; i++) {
        const double m = 0.5 * (lo + hi);
        if (n * (1.0 + m) * std::exp(-m) > fa)
            lo = m;
        else
            hi = m;
    }
    return 0.5 * (lo + hi);
}

kvk_coherent_work::kvk_coherent_work()
{
    buf = kv_fftw_alloc<fftw_complex>(COH_FFT, true);
    if (buf)
        plan = kv_plan_dft_1d(COH_FFT, buf.get(), buf.get(), FFTW_FORWARD);
}

int kvk_coherent_test(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                      const kvk_hit* hit, double drift_range, double outside_max, kvk_coherent* out,
                      kvk_coherent_work* work)
{
    return kvk_coherent_test_span(baseband, spec, known, hit, kvk_coherent_drift(spec, drift_range),
                                  outside_max, out, work);
}

int kvk_coherent_test_span(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                           const kvk_hit* hit, double span, double outside_max, kvk_coherent* out,
                           kvk_coherent_work* work)
{
    // Repeated frames, added in amplitude; the fold's own drift grid lies
    // well inside the span.
    if (baseband && baseband->fold)
        return kvk_coherent_fold_test(baseband, spec, known, hit, span, outside_max, out, work);
    if (!baseband || !baseband->iq || !spec || !known || !hit || !out || spec->spread > 0)
        return -1;
    const int spc = spec->spc;
    const double R = baseband->rate;
    const int64_t s0 = hit->pos * spec->step;
    const double mid = static_cast<double>(s0) + CHIPS * spc / 2.0;
    const double w = -2.0 * M_PI * hit->f / R;
    const double om = outside_max >= 0 ? std::min(outside_max, 1.0) : 0.0;
    const int min_chips = std::min(static_cast<int>(std::ceil((1.0 - om) * CHIPS)), CHIPS);

    // Chip amplitudes, one phase reference (the frame's middle) for all.
    std::complex<double> a[CHIPS];
    double t[CHIPS];
    bool in[CHIPS];
    int measured = 0, n_on = 0, n_off = 0;
    const std::complex<double> step = std::polar(1.0, w);
    for (int k = 0; k < CHIPS; k++) {
        const int64_t s = s0 + static_cast<int64_t>(k) * spc;
        t[k] = (static_cast<double>(s) + spc / 2.0 - mid) / R;
        a[k] = 0.0;
        in[k] = s >= 0 && s + spc <= baseband->count;
        if (!in[k])
            continue;
        a[k] = chip_sum(baseband->iq + s, spc, std::polar(1.0, w * (static_cast<double>(s) - mid)),
                        step);
        ++measured;
        if (known->chips[k])
            ++n_on;
        else
            ++n_off;
    }
    if (measured < min_chips || n_on == 0 || n_off == 0)
        return -1;
    const double noise = kv_noise_at(spec, hit->f);
    // Chips whose map row is noisier across the band (key clicks, crashes)
    // count for less: amplitude weight 1 / level, noise of the sums
    // sum of level / level^2.
    double wsum_on = 0.0, wsum_off = 0.0;
    {
        std::vector<float> scratch;
        try {
            scratch.resize(static_cast<size_t>(std::max(spec->nbins, 1)));
            if (work && work->levels_of != spec->power) {  // every row once per map
                work->levels.assign(static_cast<size_t>(std::max<int64_t>(spec->npos, 0)), 1.0);
                for (int64_t r = 0; r < spec->npos; r++)
                    work->levels[static_cast<size_t>(r)] = row_level(spec, r, scratch.data());
                work->levels_of = spec->power;
            }
        } catch (const std::bad_alloc&) {
            kv_note_oom();
            return -1;
        }
        for (int k = 0; k < CHIPS; k++) {
            if (!in[k])
                continue;
            const int64_t row = hit->pos + static_cast<int64_t>(k) * spec->ppc;
            const double level = work && row >= 0 && row < spec->npos
                                     ? work->levels[static_cast<size_t>(row)]
                                     : row_level(spec, row, scratch.data());
            a[k] /= level;
            (known->chips[k] ? wsum_on : wsum_off) += 1.0 / level;
        }
    }

    kvk_coherent_work local_work;
    kvk_coherent_work& wk = work ? *work : local_work;
    if (!wk.buf || !wk.plan)
        return -1;
    fftw_complex* buf = wk.buf.get();

    // ON chips with the quadratic phase of the first drift removed; each
    // further drift step multiplies chip k by e^(-j pi step t_k^2).
    const coherent_grid g = grid_of(spec, span);
    std::complex<double> v[CHIPS], turn[CHIPS];
    for (int k = 0; k < CHIPS; k++) {
        const bool use = in[k] && known->chips[k];
        v[k] = use ? a[k] * std::polar(1.0, M_PI * g.ndrift * g.drift_step * t[k] * t[k]) : 0.0;
        turn[k] = std::polar(1.0, -M_PI * g.drift_step * t[k] * t[k]);
    }
    for (int k = CHIPS; k < COH_FFT; k++)
        buf[k][0] = buf[k][1] = 0.0;
    double best = -1.0, best_drift = 0.0;
    int best_m = 0;
    for (int di = -g.ndrift; di <= g.ndrift; di++) {
        for (int k = 0; k < CHIPS; k++) {
            buf[k][0] = v[k].real();
            buf[k][1] = v[k].imag();
            v[k] *= turn[k];
        }
        fftw_execute_dft(wk.plan.get(), buf, buf);
        for (int m = -g.half_bins; m <= g.half_bins; m++) {
            const int i = m < 0 ? m + COH_FFT : m;
            const double e = buf[i][0] * buf[i][0] + buf[i][1] * buf[i][1];
            if (e > best) {
                best = e;
                best_m = m;
                best_drift = di * g.drift_step;
            }
        }
        for (int k = CHIPS; k < COH_FFT; k++)
            buf[k][0] = buf[k][1] = 0.0;
    }
    // Bin m is a frequency offset of m / (COH_FFT x chip) with chip k at k x chip.
    const double delta = best_m / (COH_FFT * spec->chip);
    std::complex<double> off = 0.0, on = 0.0;
    for (int k = 0; k < CHIPS; k++) {
        if (!in[k])
            continue;
        (known->chips[k] ? on : off) +=
            a[k] * std::polar(1.0, -M_PI * best_drift * t[k] * t[k] -
                                       2.0 * M_PI * best_m * static_cast<double>(k) / COH_FFT);
    }
    // A rival carrier in the OFF chips keeps the phase it has in the ON chips.
    out->off_along = std::abs(on) > 0 ? (off * std::conj(on)).real() / std::abs(on) /
                                            std::sqrt(0.5 * wsum_off * noise)
                                      : 0.0;
    out->quiet = (wsum_on + wsum_off) / (n_on + n_off);
    out->z = best / (wsum_on * noise);
    out->off = std::norm(off) / (wsum_off * noise);
    out->start = s0;
    out->freq = hit->f + delta;
    out->drift = best_drift;
    out->cells = (2 * g.half_bins + 1) * (2 * g.ndrift + 1);
    return 0;
}

double kvk_deep_weighted_z(const kv_spec* spec, const kvk_known* known, const kv_hyp* hyp,
                           int* pairs_out)
{
    if (pairs_out)
        *pairs_out = 0;
    if (!spec || !known || !hyp || spec->step <= 0)
        return 0.0;
    std::vector<float> scratch;
    try {
        scratch.resize(static_cast<size_t>(3 * std::max(spec->nbins, 1)));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return 0.0;
    }
    const int64_t pos =
        static_cast<int64_t>(std::llround(static_cast<double>(hyp->start) / spec->step));
    double td = 0.0;
    int n = 0;
    for (int k = 0; k < PAIRS; k++) {
        if (hyp->energies[2 * k + 1] < 0 || hyp->energies[2 * k + 2] < 0)
            continue;
        const float w = kvk_row_weight(spec, pos + (2 * k + 1) * static_cast<int64_t>(spec->ppc),
                                       scratch.data());
        td += known->tmpl[k] * static_cast<double>(hyp->soft[k]) * w;
        ++n;
    }
    if (pairs_out)
        *pairs_out = n;
    return n > 0 ? td / std::sqrt(2.0 * n) : 0.0;
}

namespace {

constexpr int SPAN = 3 * CHIPS;     // one frame either way of the hit's
constexpr size_t RIVAL_CELLS = 64;  // coherent rivals summed over the whole frame
constexpr int RIVAL_BINS = 16;      // their frequencies: +-16 / (1024 chips)
constexpr int SUB = KVK_RIVAL_SUB;  // a frame between two chip starts loses half its energy to each

bool same_frame(const kvk_known* a, const kvk_known* b)
{
    return a == b || std::memcmp(a->chips, b->chips, CHIPS) == 0;
}

// fn(rival, chips, sub) for every rival start (chips + sub / SUB chips from
// the hit's), the hit's template left out near its place.
template <class Fn>
void for_each_rival(const kvk_known* hit_known, const kvk_known* const* rivals, int rival_count,
                    Fn fn)
{
    for (int r = 0; r < rival_count; ++r) {
        const bool self = same_frame(rivals[r], hit_known);
        for (int j = -(CHIPS - 1); j <= CHIPS - 2; ++j)
            for (int q = 0; q < SUB; ++q)
                if (!self || std::abs(j) > KVK_RIVAL_NEAR)
                    fn(r, j, q);
    }
}

// The best rival by score(rival, chips, sub) (the start chips + sub / SUB
// chips from the hit's), the hit's template excluded near its place. score
// returns NaN where too few chips were measured.
template <class Score>
void best_rival(const kvk_known* hit_known, const kvk_known* const* rivals, int rival_count,
                Score score, kvk_rival* out)
{
    out->best = -1e30;
    out->index = -1;
    out->offset = 0;
    for_each_rival(hit_known, rivals, rival_count, [&](int r, int j, int q) {
        const double z = score(rivals[r], j, q);
        if (z > out->best) {
            out->best = z;
            out->index = r;
            out->offset = j;
            out->sub = q;
        }
    });
}

}  // namespace

int kvk_unexplained_of(const kvk_known* known, const kv_hyp* hyp, kvk_unexplained* out)
{
    if (!out)
        return -1;
    *out = kvk_unexplained{0.0, 1.0, 0, 0};
    if (!known || !hyp || !(hyp->noise > 0))
        return -1;
    double off = 0.0, on = 0.0;
    int n_off = 0, n_on = 0;
    for (int k = 0; k < CHIPS; k++) {
        if (hyp->energies[k] < 0)
            continue;
        const double e = hyp->energies[k] / hyp->noise - 1.0;
        if (known->chips[k]) {
            on += e;
            ++n_on;
        } else {
            off += e;
            ++n_off;
        }
    }
    // What the frame's own ON chips leak into their neighbours is no rival.
    if (n_on > 0)
        off -= KVK_RIVAL_LEAK * n_off * std::max(on / n_on, 0.0);
    double td = 0.0, dd = 0.0;
    int n = 0;
    for (int k = 0; k < PAIRS; k++) {
        const float a = hyp->energies[2 * k + 1], b = hyp->energies[2 * k + 2];
        if (a < 0 || b < 0)
            continue;
        const double d = (b - a) / hyp->noise;
        td += known->tmpl[k] * d;
        dd += d * d;
        ++n;
    }
    if (n < 2 || n_off < 2)
        return -1;
    const double g = std::max(td / n, 0.0);
    const double resid = (dd - td * td / n) / (n - 1);
    out->off_z = off / std::sqrt(static_cast<double>(n_off));
    out->scale = std::max(1.0, 0.5 * (resid - 2.0 * g));
    out->off_chips = n_off;
    out->pairs = n;
    return 0;
}

int kvk_known_from_chips(const char* call, const uint8_t* chips, kvk_known* known)
{
    if (!call || !chips || !known)
        return -1;
    *known = kvk_known{};
    std::snprintf(known->bare, sizeof known->bare, "%.6s", call);
    std::snprintf(known->call, sizeof known->call, "%-6.6s", call);
    for (int k = 0; k < CHIPS; ++k)
        known->chips[k] = chips[k] ? 1 : 0;
    for (int i = 0; i < PAIRS; ++i)
        known->tmpl[i] = known->chips[2 * i + 2] ? 1 : -1;
    return 0;
}

namespace {

// One frame's chip energies, three frames long (the hit's centre and drift),
// at SUB starts a fraction of a chip apart, into e (SUB x SPAN); the scale of
// their differences in noise units goes to *unit. false when no chip was
// measured or memory ran out.
bool measure_span(const kv_baseband* baseband, const kv_spec* spec, const kv_hyp* hyp,
                  std::vector<float>& e, double* unit)
{
    std::vector<float> more;
    try {
        e.resize(static_cast<size_t>(SUB) * SPAN);
        more.resize(SPAN);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    const int v = std::max(spec->spread, 0);
    int measured = 0;
    for (int q = 0; q < SUB; ++q) {
        float* eq = e.data() + static_cast<size_t>(q) * SPAN;
        const int64_t first =
            hyp->start - static_cast<int64_t>(CHIPS) * spec->spc + int64_t{q} * spec->spc / SUB;
        measured += kv_chip_energies(baseband, spec->spc, SPAN, first, eq, hyp->freq - v * spec->df,
                                     hyp->drift);
        for (int i = -v + 1; i <= v; ++i) {
            kv_chip_energies(baseband, spec->spc, SPAN, first, more.data(),
                             hyp->freq + i * spec->df, hyp->drift);
            for (int k = 0; k < SPAN; ++k)
                if (eq[k] >= 0.0f)
                    eq[k] += more[k];
        }
    }
    *unit = spec->rescale / kv_noise_at(spec, hyp->freq);
    return measured > 0;
}

// The noise-scale statistic of template t on the measurements of measure_span,
// its start j + q / SUB chips from the hit's; NaN with fewer than half the
// pairs measured.
double span_z(const std::vector<float>& e, double unit, const kvk_known* t, int j, int q)
{
    const float* x = e.data() + static_cast<size_t>(q) * SPAN + CHIPS + j;
    double dot = 0.0;
    int n = 0;
    for (int i = 0; i < PAIRS; ++i) {
        const float a = x[2 * i + 1], b = x[2 * i + 2];
        if (a < 0 || b < 0)
            continue;
        dot += t->tmpl[i] * (static_cast<double>(b) - a);
        ++n;
    }
    return n >= PAIRS / 2 ? dot * unit / std::sqrt(2.0 * n) : NAN;
}

}  // namespace

int kvk_rival_noise(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                    const kv_hyp* hyp, const kvk_known* const* rivals, int rival_count,
                    kvk_rival* out)
{
    if (!baseband || !spec || !hit_known || !hyp || !out || (rival_count > 0 && !rivals))
        return -1;
    std::vector<float> e;
    double unit = 0.0;
    if (!measure_span(baseband, spec, hyp, e, &unit))
        return -1;
    auto score = [&](const kvk_known* t, int j, int q) { return span_z(e, unit, t, j, q); };
    out->own = score(hit_known, 0, 0);
    best_rival(hit_known, rivals, rival_count, score, out);
    return 0;
}

int kvk_rival_coherent(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                       const kvk_coherent* coh, const kvk_known* const* rivals, int rival_count,
                       kvk_rival* out)
{
    if (baseband && baseband->fold)  // repeated frames, added in amplitude
        return kvk_rival_coherent_fold(baseband, spec, hit_known, coh, rivals, rival_count, out);
    if (!baseband || !baseband->iq || !spec || !hit_known || !coh || !out || spec->spread > 0 ||
        (rival_count > 0 && !rivals))
        return -1;
    const size_t cells = static_cast<size_t>(SUB) * SPAN;
    std::vector<std::complex<double>> a;
    std::vector<char> in;
    try {
        a.assign(cells, 0.0);
        in.assign(cells, 0);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    // Chip amplitudes with the phase of the hit's carrier: frequency coh->freq
    // and drift coh->drift about the middle of the hit's frame.
    const int spc = spec->spc;
    const double R = baseband->rate;
    const double mid = static_cast<double>(coh->start) + CHIPS * spc / 2.0;
    int measured = 0;
    for (int q = 0; q < SUB; ++q) {
        const int64_t first =
            coh->start - static_cast<int64_t>(CHIPS) * spc + int64_t{q} * spc / SUB;
        for (int k = 0; k < SPAN; ++k) {
            const int64_t s = first + static_cast<int64_t>(k) * spc;
            if (s < 0 || s + spc > baseband->count)
                continue;
            const double tc = (static_cast<double>(s) + spc / 2.0 - mid) / R;
            const double fk = coh->freq + coh->drift * tc;
            const double w = -2.0 * M_PI * fk / R;
            const std::complex<double> step = std::polar(1.0, w);
            // Phase at the chip's centre: 2 pi (f tc + drift tc^2 / 2).
            const std::complex<double> ph =
                std::polar(1.0, -2.0 * M_PI * (coh->freq * tc + 0.5 * coh->drift * tc * tc)) *
                std::polar(1.0, -w * spc / 2.0);
            const size_t i = static_cast<size_t>(q) * SPAN + static_cast<size_t>(k);
            a[i] = chip_sum(baseband->iq + s, spc, ph, step);
            in[i] = 1;
            ++measured;
        }
    }
    if (measured == 0)
        return -1;
    const double noise = kv_noise_at(spec, coh->freq);
    const int min_on = (CHIPS + 1) / 4;
    // The frequency the hit's template fitted may be some hundredths of a
    // hertz off a rival frame's, enough to turn a sum over the whole frame;
    // four coherent quarters added in energy bear that. The best cells by
    // quarters are then summed over the frame at frequencies around the hit's.
    auto quarters = [&](const kvk_known* t, int j, int q) {
        const size_t base = static_cast<size_t>(q) * SPAN + static_cast<size_t>(CHIPS + j);
        double e = 0.0;
        int n = 0;
        for (int m = 0; m < 4; ++m) {
            std::complex<double> sum = 0.0;
            for (int k = m * CHIPS / 4; k < (m + 1) * CHIPS / 4; ++k)
                if (t->chips[k] && in[base + k]) {
                    sum += a[base + k];
                    ++n;
                }
            e += std::norm(sum);
        }
        return n >= min_on ? e / (n * noise) : NAN;
    };
    auto whole = [&](const kvk_known* t, int j, int q) {
        const size_t base = static_cast<size_t>(q) * SPAN + static_cast<size_t>(CHIPS + j);
        double best = NAN;
        int n = 0;
        for (int k = 0; k < CHIPS; ++k)
            n += t->chips[k] && in[base + k];
        if (n < min_on)
            return best;
        for (int m = -RIVAL_BINS; m <= RIVAL_BINS; ++m) {
            const std::complex<double> turn = std::polar(1.0, -2.0 * M_PI * m / COH_FFT);
            std::complex<double> ph = 1.0, sum = 0.0;
            for (int k = 0; k < CHIPS; ++k, ph *= turn)
                if (t->chips[k] && in[base + k])
                    sum += a[base + k] * ph;
            const double z = std::norm(sum) / (n * noise);
            if (!(z <= best))
                best = z;
        }
        return best;
    };
    struct cell {
        double z;
        int r, j, q;
    };
    std::vector<cell> top;
    auto worse = [](const cell& x, const cell& y) { return x.z > y.z; };  // min-heap on z
    try {
        top.reserve(RIVAL_CELLS + 1);
        for_each_rival(hit_known, rivals, rival_count, [&](int r, int j, int q) {
            const double z = quarters(rivals[r], j, q);
            if (!(z > 0) || (top.size() == RIVAL_CELLS && !(z > top.front().z)))
                return;
            top.push_back({z, r, j, q});
            std::push_heap(top.begin(), top.end(), worse);
            if (top.size() > RIVAL_CELLS) {
                std::pop_heap(top.begin(), top.end(), worse);
                top.pop_back();
            }
        });
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    out->own = whole(hit_known, 0, 0);
    out->best = -1e30;
    out->index = -1;
    out->offset = out->sub = 0;
    for (const cell& x : top) {
        const double z = whole(rivals[x.r], x.j, x.q);
        if (z > out->best || (z == out->best && x.r < out->index)) {
            out->best = z;
            out->index = x.r;
            out->offset = x.j;
            out->sub = x.q;
        }
    }
    return 0;
}

namespace {

// Noise level of the chip energies e (SUB x SPAN, < 0 unmeasured) from the
// differences of neighbouring chips: on noise a difference of two unit
// exponentials is Laplace, median |d| = ln 2, and the frame's own chips move
// the median little. The measure of the noise-scale Z that the margin of the
// blind rivals counts chance frames in. 0 with too few chips.
double span_noise(const std::vector<float>& e)
{
    std::vector<float> d;
    try {
        d.reserve(e.size());
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return 0.0;
    }
    for (int q = 0; q < SUB; ++q)
        for (int k = 0; k + 1 < SPAN; k += 2) {
            const float a = e[static_cast<size_t>(q) * SPAN + k];
            const float b = e[static_cast<size_t>(q) * SPAN + k + 1];
            if (a >= 0 && b >= 0)
                d.push_back(std::fabs(b - a));
        }
    if (d.size() < static_cast<size_t>(CHIPS))
        return 0.0;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return d[d.size() / 2] / std::log(2.0);
}

}  // namespace

int kvk_rival_blind(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* hit_known,
                    const kv_hyp* hyp, int known_count, const kvk_blind_source* source,
                    kvk_blind* out)
{
    if (!out)
        return -1;
    *out = kvk_blind{};
    out->best = -1e30;
    if (!baseband || !spec || !hit_known || !hyp || !source || !source->frames || !source->bound ||
        known_count < 1 || !(source->codewords > known_count))
        return -1;
    std::vector<float> e;
    double unit = 0.0;
    if (!measure_span(baseband, spec, hyp, e, &unit))
        return -1;
    const double noise = span_noise(e);
    if (!(noise > 0))
        return -1;
    unit = 1.0 / noise;
    out->own = span_z(e, unit, hit_known, 0, 0);
    // A rival explains the hit's energy: only the chips inside the hit's
    // frame count, and a rival covers at least half its pairs there. Chips
    // of another frame beyond it are no alternative to this one.
    for (int q = 0; q < SUB; ++q)
        for (int k = 0; k < SPAN; ++k)
            if (k < CHIPS || k > 2 * CHIPS - (q > 0 ? 2 : 1))
                e[static_cast<size_t>(q) * SPAN + k] = -1.0f;
    // The hit's place is given; the rival's is sought over every start that
    // covers half the hit's pairs.
    int starts = 0;
    for (int j = -(CHIPS - 1); j <= CHIPS - 2; ++j)
        for (int q = 0; q < SUB; ++q) {
            int inside = 0;
            for (int i = 0; i < PAIRS; ++i)
                inside += j + 2 * i + 1 >= 0 && j + 2 * i + 2 <= CHIPS - (q > 0 ? 2 : 1);
            starts += inside >= PAIRS / 2;
        }
    out->margin = 2.0 * std::log(source->codewords * starts / known_count);
    if (!(out->own == out->own))
        return 0;
    const double need = std::sqrt(std::max(out->own, 0.0) * out->own + out->margin);
    float soft[PAIRS];
    kvk_known frames[KVK_BLIND_PER_START];
    for (int j = -(CHIPS - 1); j <= CHIPS - 2; ++j)
        for (int q = 0; q < SUB; ++q) {
            const float* x = e.data() + static_cast<size_t>(q) * SPAN + CHIPS + j;
            int n = 0;
            for (int i = 0; i < PAIRS; ++i) {
                const float a = x[2 * i + 1], b = x[2 * i + 2];
                soft[i] = a < 0 || b < 0 ? 0.0f : b - a;
                n += a >= 0 && b >= 0;
            }
            if (n < PAIRS / 2 ||
                !(source->bound(soft, source->ctx) * unit / std::sqrt(2.0 * n) >= need))
                continue;
            ++out->decoded;
            const int got = source->frames(soft, source->ctx, frames, KVK_BLIND_PER_START);
            for (int f = 0; f < got; ++f) {
                if (std::abs(j) <= KVK_RIVAL_NEAR && same_frame(&frames[f], hit_known))
                    continue;
                const double z = span_z(e, unit, &frames[f], j, q);
                if (z > out->best) {
                    out->best = z;
                    out->offset = j;
                    out->sub = q;
                    std::memcpy(out->call, frames[f].bare, sizeof out->call);
                }
            }
        }
    return 0;
}

bool kvk_blind_better(const kvk_blind* b)
{
    return b && b->best > 0 && b->best * b->best - b->own * std::max(b->own, 0.0) > b->margin;
}

std::complex<double> kvk_chip_sum(const fftw_complex* x, int spc, std::complex<double> ph,
                                  std::complex<double> step)
{
    return chip_sum(x, spc, ph, step);
}

double kvk_row_level(const kv_spec* spec, int64_t r, float* scratch)
{
    return row_level(spec, r, scratch);
}
