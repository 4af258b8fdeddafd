#include "keyed/kvkcoh.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/kvfold.h"
#include "core/kvoom.h"

namespace {

constexpr int CHIPS = KVK_CHIPS;
constexpr int MIDDLE = 119;        // chip k sits (k - 119) chips from the frame's middle
constexpr int FFT = 1024;          // frequency steps 1 / (1024 chips), as the single test's
constexpr int FINE_PER_SPAN = 4;   // steps per 1 / span: the grid loses 0.2 dB at most
constexpr int SLIP_PER_CHIP = 32;  // slip steps per chip

using cplx = std::complex<double>;

struct fold_grid {
    int fine;    // grid steps per 1 / (1024 chips)
    int ndrift;  // drifts each side of 0
    double drift_step;
    double span;  // s from frame 0's middle to the last used frame's
};

fold_grid grid_of(const kv_baseband* bb, const kv_spec* spec, double drift_range)
{
    fold_grid g{};
    const kv_fold* fold = bb->fold;
    for (int j = 0; j < fold->frames; ++j)
        if (fold->weight[j] > 0.0)
            g.span = std::max(g.span, static_cast<double>(fold->offset[j]) / bb->rate);
    g.fine = std::max(1, static_cast<int>(std::ceil(FINE_PER_SPAN * g.span / (FFT * spec->chip))));
    // Over the whole train of frames.
    const kvk_drift_steps d =
        kvk_drift_grid(g.span + CHIPS * spec->chip,
                       std::min(std::max(drift_range, 0.0), KVK_FOLD_COH_DRIFT),
                       KVK_FOLD_COH_MAX_DRIFTS);
    g.ndrift = d.n;
    g.drift_step = d.step;
    return g;
}

// First sample of frame j of a fold with frame 0 at s0, slipped by slip.
int64_t frame_start(const kv_fold* fold, int j, int64_t s0, int slip, int spc)
{
    return s0 + fold->offset[j] + std::llround(double(j) * slip * spc / SLIP_PER_CHIP);
}

// One frame of the fold, measured.
struct frame_sums {
    double w = 0.0;      // amplitude weight
    double delta = 0.0;  // s from frame 0's middle
    double var_on = 0.0, var_off = 0.0;
    cplx a[CHIPS];        // chip amplitudes over their levels (0 outside)
    bool in[CHIPS];       // chip inside the recording
    std::vector<cplx> s;  // ON-chip sums at steps -lim .. lim, middle reference
};

// The chip levels of every row of spec, kept in work as the single test keeps them.
bool fill_levels(const kv_spec* spec, kvk_coherent_work& work)
{
    if (work.levels_of == spec->power)
        return true;
    try {
        std::vector<float> scratch(static_cast<size_t>(std::max(spec->nbins, 1)));
        work.levels.assign(static_cast<size_t>(std::max<int64_t>(spec->npos, 0)), 1.0);
        for (int64_t r = 0; r < spec->npos; r++)
            work.levels[static_cast<size_t>(r)] = kvk_row_level(spec, r, scratch.data());
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    work.levels_of = spec->power;
    return true;
}

// Sum of the ON or OFF chips of one frame at frequency offset nu (Hz) against
// the frame's middle.
cplx chip_total(const frame_sums& f, const kvk_known* known, bool on, double nu, double chip)
{
    cplx sum = 0.0;
    for (int k = 0; k < CHIPS; ++k)
        if (f.in[k] && (known->chips[k] != 0) == on)
            sum += f.a[k] * std::polar(1.0, -2.0 * M_PI * nu * (k - MIDDLE) * chip);
    return sum;
}

// e^(-j 2 pi cycles), the whole cycles dropped first: f Delta is large.
cplx turn_of(double cycles) { return std::polar(1.0, -2.0 * M_PI * (cycles - std::floor(cycles))); }

// Everything the test needs of one hit, made once.
struct fold_setup {
    const kv_baseband* bb;
    const kv_spec* spec;
    const kvk_known* known;
    const kvk_hit* hit;
    const std::vector<double>* levels;
    fold_grid g;
    int min_chips;
    int lim;  // steps of 1 / (1024 chips) each side measured per frame
    double noise;
    std::vector<cplx> dft;  // e^(-j 2 pi m (k - 119) / 1024), m = -lim .. lim
};

// The frames of the fold at one slip; false when fewer than two measured.
bool measure_frames(const fold_setup& u, int slip, std::vector<frame_sums>& frames,
                    double* wsum_all, int* chips_all)
{
    const kv_baseband* bb = u.bb;
    const kv_fold* fold = bb->fold;
    const int spc = u.spec->spc;
    const double R = bb->rate;
    const double w = -2.0 * M_PI * u.hit->f / R;
    const cplx step = std::polar(1.0, w);
    const int64_t s0 = u.hit->pos * u.spec->step;
    frames.clear();
    *wsum_all = 0.0;
    *chips_all = 0;
    for (int j = 0; j < fold->frames; ++j) {
        if (!(fold->weight[j] > 0.0))
            continue;
        frames.emplace_back();
        frame_sums& f = frames.back();
        const int64_t sj = frame_start(fold, j, s0, slip, spc);
        f.w = std::sqrt(fold->weight[j]);
        f.delta = static_cast<double>(sj - s0) / R;
        const double mid = static_cast<double>(sj) + CHIPS * spc / 2.0;
        int measured = 0;
        double won = 0.0, woff = 0.0;
        for (int k = 0; k < CHIPS; ++k) {
            const int64_t s = sj + static_cast<int64_t>(k) * spc;
            f.a[k] = 0.0;
            f.in[k] = s >= 0 && s + spc <= bb->count;
            if (!f.in[k])
                continue;
            const int64_t row = u.hit->pos + static_cast<int64_t>(k) * u.spec->ppc;
            const double level =
                row >= 0 && row < u.spec->npos ? (*u.levels)[static_cast<size_t>(row)] : 1.0;
            f.a[k] = kvk_chip_sum(bb->iq + s, spc,
                                  std::polar(1.0, w * (static_cast<double>(s) - mid)), step) /
                     level;
            ++measured;
            (u.known->chips[k] ? won : woff) += 1.0 / level;
        }
        if (measured < u.min_chips || won <= 0.0 || woff <= 0.0) {
            frames.pop_back();
            continue;
        }
        *wsum_all += won + woff;
        *chips_all += measured;
        f.var_on = won * u.noise;
        f.var_off = woff * u.noise;
        f.s.assign(static_cast<size_t>(2 * u.lim + 1), 0.0);
        for (int m = 0; m <= 2 * u.lim; ++m) {
            const cplx* e = &u.dft[static_cast<size_t>(m) * CHIPS];
            cplx sum = 0.0;
            for (int k = 0; k < CHIPS; ++k)
                if (u.known->chips[k])
                    sum += f.a[k] * e[k];
            f.s[static_cast<size_t>(m)] = sum;
        }
    }
    return frames.size() >= 2;
}

struct best_cell {
    double e = -1.0, nu = 0.0, d = 0.0;
};

// The grid of frequencies and drifts over measured frames.
best_cell search_cells(const fold_setup& u, const std::vector<frame_sums>& frames)
{
    const fold_grid& g = u.g;
    const double bin_hz = 1.0 / (FFT * u.spec->chip);
    const int nfine = KVK_FOLD_COH_BINS * g.fine;
    const double eps = bin_hz / g.fine;
    best_cell best;
    std::vector<cplx> rot(frames.size()), turn(frames.size());
    for (int di = -g.ndrift; di <= g.ndrift; ++di) {
        const double d = di * g.drift_step;
        for (size_t j = 0; j < frames.size(); ++j) {
            const double dl = frames[j].delta;
            rot[j] = frames[j].w * turn_of((u.hit->f - nfine * eps) * dl + 0.5 * d * dl * dl);
            turn[j] = turn_of(eps * dl);
        }
        for (int v = -nfine; v <= nfine; ++v) {
            const double nu = v * eps;
            cplx sum = 0.0;
            for (size_t j = 0; j < frames.size(); ++j) {
                const long m = std::lround((nu + d * frames[j].delta) / bin_hz);
                if (m >= -u.lim && m <= u.lim)
                    sum += rot[j] * frames[j].s[static_cast<size_t>(m + u.lim)];
                rot[j] *= turn[j];
            }
            const double e = std::norm(sum);
            if (e > best.e)
                best = {e, nu, d};
        }
    }
    return best;
}

}  // namespace

int kvk_coherent_fold_cells(const kv_baseband* baseband, const kv_spec* spec, double drift_range)
{
    if (!baseband || !baseband->fold || !spec || !(spec->chip > 0))
        return 0;
    const fold_grid g = grid_of(baseband, spec, drift_range);
    return (2 * KVK_FOLD_COH_BINS * g.fine + 1) * (2 * g.ndrift + 1) * (2 * KVK_FOLD_COH_SLIP + 1);
}

int kvk_coherent_fold_test(const kv_baseband* baseband, const kv_spec* spec, const kvk_known* known,
                           const kvk_hit* hit, double drift_range, double outside_max,
                           kvk_coherent* out, kvk_coherent_work* work)
{
    if (!baseband || !baseband->iq || !baseband->fold || !spec || !known || !hit || !out ||
        spec->spread > 0 || !(spec->chip > 0))
        return -1;
    kvk_coherent_work local_work;
    kvk_coherent_work& wk = work ? *work : local_work;
    if (!fill_levels(spec, wk))
        return -1;
    fold_setup u{};
    u.bb = baseband;
    u.spec = spec;
    u.known = known;
    u.hit = hit;
    u.levels = &wk.levels;
    u.g = grid_of(baseband, spec, drift_range);
    const double om = outside_max >= 0 ? std::min(outside_max, 1.0) : 0.0;
    u.min_chips = std::min(static_cast<int>(std::ceil((1.0 - om) * CHIPS)), CHIPS);
    u.noise = kv_noise_at(spec, hit->f);
    const double bin_hz = 1.0 / (FFT * spec->chip);
    // The drift moves a frame's carrier by up to this many steps more.
    u.lim = KVK_FOLD_COH_BINS +
            static_cast<int>(std::ceil(u.g.ndrift * u.g.drift_step * u.g.span / bin_hz)) + 1;
    std::vector<frame_sums> frames, kept;
    best_cell best;
    double wsum_all = 0.0;
    int chips_all = 0;
    try {
        u.dft.resize(static_cast<size_t>(2 * u.lim + 1) * CHIPS);
        for (int m = -u.lim; m <= u.lim; ++m)
            for (int k = 0; k < CHIPS; ++k)
                u.dft[static_cast<size_t>(m + u.lim) * CHIPS + static_cast<size_t>(k)] =
                    turn_of(double(m) * (k - MIDDLE) / FFT);
        for (int slip = -KVK_FOLD_COH_SLIP; slip <= KVK_FOLD_COH_SLIP; ++slip) {
            double wsum = 0.0;
            int nchips = 0;
            if (!measure_frames(u, slip, frames, &wsum, &nchips))
                continue;
            const best_cell b = search_cells(u, frames);
            if (b.e > best.e) {
                best = b;
                wsum_all = wsum;
                chips_all = nchips;
                kept.swap(frames);
            }
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    if (kept.empty())
        return -1;
    // The ON and OFF sums at the best cell, each frame at its own frequency.
    cplx on = 0.0, off = 0.0;
    double var_on = 0.0, var_off = 0.0;
    for (const frame_sums& f : kept) {
        const double dl = f.delta;
        const cplx r = f.w * turn_of((hit->f + best.nu) * dl + 0.5 * best.d * dl * dl);
        const double nu = best.nu + best.d * dl;
        on += r * chip_total(f, known, true, nu, spec->chip);
        off += r * chip_total(f, known, false, nu, spec->chip);
        var_on += f.w * f.w * f.var_on;
        var_off += f.w * f.w * f.var_off;
    }
    out->off_along = std::abs(on) > 0
                         ? (off * std::conj(on)).real() / std::abs(on) / std::sqrt(0.5 * var_off)
                         : 0.0;
    out->quiet = chips_all > 0 ? wsum_all / chips_all : 1.0;
    out->z = best.e / var_on;
    out->off = std::norm(off) / var_off;
    out->start = hit->pos * spec->step;
    out->freq = hit->f + best.nu;
    out->drift = best.d;
    out->cells = kvk_coherent_fold_cells(baseband, spec, drift_range);
    return 0;
}

namespace {

// Local maxima of the block's power spectrum within +-tol Hz, strongest first
// (at most KVK_FOLD_COH_LINES): their frequencies, Hz from the centre.
bool strongest_lines(const kv_baseband* bb, double tol, std::vector<double>& lines)
{
    const int64_t count = bb->count;
    int64_t nfft = 1;
    while (nfft < 2 * count)  // bins of 1 / (2 x length)
        nfft <<= 1;
    if (nfft > (int64_t{1} << 30))
        return false;
    kv_fftw_buf<fftw_complex> buf = kv_fftw_alloc<fftw_complex>(nfft, true);
    if (!buf)
        return false;
    kv_plan plan = kv_plan_dft_1d(static_cast<int>(nfft), buf.get(), buf.get(), FFTW_FORWARD);
    if (!plan)
        return false;
    for (int64_t s = 0; s < count; ++s) {
        buf[s][0] = bb->iq[s][0];
        buf[s][1] = bb->iq[s][1];
    }
    fftw_execute(plan.get());
    const int64_t reach =
        std::min(static_cast<int64_t>(std::floor(tol * nfft / bb->rate)), nfft / 2 - 2);
    auto power = [&](int64_t i) {
        const int64_t k = i < 0 ? i + nfft : i;
        return buf[k][0] * buf[k][0] + buf[k][1] * buf[k][1];
    };
    std::vector<std::pair<double, int64_t>> peaks;
    for (int64_t i = -reach; i <= reach; ++i) {
        const double p = power(i);
        if (p > power(i - 1) && p >= power(i + 1))
            peaks.emplace_back(p, i);
    }
    const size_t keep = std::min<size_t>(peaks.size(), KVK_FOLD_COH_LINES);
    std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(keep), peaks.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    lines.clear();
    for (size_t k = 0; k < keep; ++k)
        lines.push_back(static_cast<double>(peaks[k].second) * bb->rate / nfft);
    return true;
}

// The best KVK_FOLD_COH_STARTS starts of z (index + pos_lo), two chips apart.
void best_starts(const double* z, int64_t n, int64_t pos_lo, int ppc, int q,
                 std::vector<kvk_hit>& found)
{
    kvk_hit best[KVK_FOLD_COH_STARTS];
    for (kvk_hit& b : best)
        b.z = -1.0;
    for (int i = 0; i < KVK_FOLD_COH_STARTS; ++i) {
        kvk_hit& b = best[i];
        for (int64_t p = 0; p < n; ++p) {
            const int64_t pos = p + pos_lo;
            bool near = false;
            for (int o = 0; o < i; ++o)
                near = near || (best[o].z >= 0 && std::llabs(best[o].pos - pos) < 2 * ppc);
            if (!near && z[p] > b.z) {
                b.z = z[p];
                b.pos = pos;
                b.known = q;
            }
        }
    }
    for (const kvk_hit& b : best)
        if (b.z >= 0)
            found.push_back(b);
}

// Rival test of a candidate: another known frame, or this one more than
// KVK_RIVAL_NEAR chips away, within a frame of it on the same line explains
// the line better. A phase-stable carrier fills the ON chips of any template
// laid over its frames in part; only its own frame at its own place takes it all.
bool rival_explains(const std::vector<double>& z, int64_t nz, int64_t zlo, int nknown,
                    const kvk_hit& c, int64_t frame_pos, int64_t period, int ppc)
{
    const int64_t at = c.pos - zlo;
    const int64_t near = int64_t{KVK_RIVAL_NEAR} * ppc;
    for (int q = 0; q < nknown; ++q) {
        const double* zq = &z[static_cast<size_t>(q * nz)];
        for (int64_t p = std::max<int64_t>(0, at - frame_pos);
             p <= std::min(nz - 1, at + frame_pos); ++p) {
            // Itself a period on is the same frames, one more or one fewer.
            if (q == c.known &&
                (std::llabs(p - at) <= near || std::llabs(std::llabs(p - at) - period) <= near))
                continue;
            if (zq[p] > c.z)
                return true;
        }
    }
    return false;
}

}  // namespace

int kvk_coherent_fold_candidates(const kv_baseband* baseband, const kv_spec* spec,
                                 const kvk_known* known, int known_count, double start_lo,
                                 double start_hi, double tol, int max_hits, kvk_hit* hits,
                                 double* hypotheses)
{
    if (hypotheses)
        *hypotheses = 0.0;
    if (!baseband || !baseband->iq || !baseband->fold || !spec || !known || known_count <= 0 ||
        !hits || max_hits <= 0 || spec->spread > 0 || spec->step <= 0)
        return 0;
    const kv_fold* fold = baseband->fold;
    const double R = baseband->rate;
    const int64_t count = baseband->count;
    const int spc = spec->spc, ppc = spec->ppc;
    const int nknown = std::min(known_count, KVK_FOLD_COH_KNOWN);
    const int64_t pos_lo = std::max<int64_t>(
        0, static_cast<int64_t>(std::ceil(std::max(start_lo, -1e6) * R / spec->step)));
    const int64_t pos_hi = std::min<int64_t>(
        spec->npos - 1, static_cast<int64_t>(std::floor(std::min(start_hi, 1e6) * R / spec->step)));
    if (pos_hi < pos_lo || count < spc)
        return 0;
    // Starts scanned: the candidates' and a frame either side for the rivals.
    const int64_t frame_pos = int64_t{CHIPS} * ppc;
    const int64_t zlo = std::max<int64_t>(0, pos_lo - frame_pos), zhi = pos_hi + frame_pos;
    const int64_t nz = zhi - zlo + 1;
    const int64_t period = fold->frames > 1 ? fold->offset[1] / spec->step : 0;
    const int64_t span = nz + frame_pos;
    std::vector<kvk_hit> found;
    try {
        std::vector<double> lines;
        if (!strongest_lines(baseband, tol, lines))
            return -1;
        std::vector<cplx> prefix(static_cast<size_t>(count + 1)), chips(static_cast<size_t>(span));
        std::vector<double> best_z;
        std::vector<int> n_on(static_cast<size_t>(nknown), 0);
        for (int q = 0; q < nknown; ++q)
            for (int k = 0; k < CHIPS; ++k)
                n_on[static_cast<size_t>(q)] += known[q].chips[k] != 0;
        for (const double line : lines) {
            // One phase reference for the whole block: a carrier at the line
            // keeps one phase in every frame.
            const double w = -2.0 * M_PI * line / R;
            prefix[0] = 0.0;
            for (int64_t s = 0; s < count; ++s)
                prefix[static_cast<size_t>(s + 1)] =
                    prefix[static_cast<size_t>(s)] +
                    cplx(baseband->iq[s][0], baseband->iq[s][1]) *
                        std::polar(1.0, w * static_cast<double>(s));
            best_z.assign(static_cast<size_t>(nknown * nz), -1.0);
            for (int slip = -KVK_FOLD_COH_SLIP; slip <= KVK_FOLD_COH_SLIP; slip += 2) {
                double var = 0.0;
                for (int64_t p = 0; p < span; ++p) {
                    cplx sum = 0.0;
                    for (int j = 0; j < fold->frames; ++j) {
                        const int64_t s = frame_start(fold, j, (zlo + p) * spec->step, slip, spc);
                        if (fold->weight[j] > 0.0 && s >= 0 && s + spc <= count)
                            sum +=
                                std::sqrt(fold->weight[j]) * (prefix[static_cast<size_t>(s + spc)] -
                                                              prefix[static_cast<size_t>(s)]);
                    }
                    chips[static_cast<size_t>(p)] = sum;
                    var += std::norm(sum);
                }
                var = var > 0.0 ? var / static_cast<double>(span) : 1.0;
                for (int q = 0; q < nknown; ++q) {
                    double* bz = &best_z[static_cast<size_t>(q * nz)];
                    const double norm = n_on[static_cast<size_t>(q)] * var;
                    for (int64_t p = 0; p < nz; ++p) {
                        cplx a = 0.0;
                        for (int k = 0; k < CHIPS; ++k)
                            if (known[q].chips[k])
                                a += chips[static_cast<size_t>(p + int64_t{k} * ppc)];
                        bz[p] = std::max(bz[p], std::norm(a) / norm);
                    }
                }
            }
            for (int q = 0; q < nknown; ++q) {
                const size_t before = found.size();
                best_starts(&best_z[static_cast<size_t>(q * nz + (pos_lo - zlo))],
                            pos_hi - pos_lo + 1, pos_lo, ppc, q, found);
                for (size_t h = before; h < found.size();) {
                    kvk_hit& c = found[h];
                    if (rival_explains(best_z, nz, zlo, nknown, c, frame_pos, period, ppc)) {
                        found.erase(found.begin() + static_cast<std::ptrdiff_t>(h));
                        continue;
                    }
                    c.bin = std::llround(line / spec->df) + spec->half;
                    c.t = static_cast<double>(c.pos) * spec->step / R;
                    c.f = line;
                    ++h;
                }
            }
        }
        if (hypotheses)
            *hypotheses = static_cast<double>(lines.size()) * nknown *
                          static_cast<double>(pos_hi - pos_lo + 1) * (KVK_FOLD_COH_SLIP + 1);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const kvk_hit& a, const kvk_hit& b) { return a.z > b.z; });
    const int n = static_cast<int>(std::min<size_t>(found.size(), static_cast<size_t>(max_hits)));
    std::copy(found.begin(), found.begin() + n, hits);
    return n;
}

namespace {

// Chip sums of the fold's frames, added with one phase reference at
// frequency f (Hz from the centre) for frame-0 starts at positions
// from .. from + n - 1: out[p] for the chip at position from + p.
void fold_chip_sums(const kv_baseband* bb, const kv_spec* spec, double f, int slip, int64_t from,
                    int64_t n, std::vector<cplx>& prefix, std::vector<cplx>& out)
{
    const kv_fold* fold = bb->fold;
    const int64_t count = bb->count;
    const int spc = spec->spc;
    if (prefix.size() != static_cast<size_t>(count + 1)) {
        prefix.assign(static_cast<size_t>(count + 1), 0.0);
        const double w = -2.0 * M_PI * f / bb->rate;
        for (int64_t s = 0; s < count; ++s)
            prefix[static_cast<size_t>(s + 1)] =
                prefix[static_cast<size_t>(s)] +
                cplx(bb->iq[s][0], bb->iq[s][1]) * std::polar(1.0, w * static_cast<double>(s));
    }
    out.assign(static_cast<size_t>(n), 0.0);
    for (int64_t p = 0; p < n; ++p) {
        cplx sum = 0.0;
        for (int j = 0; j < fold->frames; ++j) {
            const int64_t s = frame_start(fold, j, (from + p) * spec->step, slip, spc);
            if (fold->weight[j] > 0.0 && s >= 0 && s + spc <= count)
                sum += std::sqrt(fold->weight[j]) *
                       (prefix[static_cast<size_t>(s + spc)] - prefix[static_cast<size_t>(s)]);
        }
        out[static_cast<size_t>(p)] = sum;
    }
}

// |ON-chip sum|^2 / ON chips of a frame starting at index p of sums.
double on_power(const std::vector<cplx>& sums, int64_t p, const kvk_known* known, int ppc)
{
    cplx a = 0.0;
    int n = 0;
    for (int k = 0; k < CHIPS; ++k) {
        const int64_t i = p + int64_t{k} * ppc;
        if (known->chips[k] && i >= 0 && i < static_cast<int64_t>(sums.size())) {
            a += sums[static_cast<size_t>(i)];
            ++n;
        }
    }
    return n > 0 ? std::norm(a) / n : 0.0;
}

}  // namespace

int kvk_rival_coherent_fold(const kv_baseband* baseband, const kv_spec* spec,
                            const kvk_known* hit_known, const kvk_coherent* coh,
                            const kvk_known* const* rivals, int rival_count, kvk_rival* out)
{
    if (!baseband || !baseband->iq || !baseband->fold || !spec || !hit_known || !coh || !out ||
        spec->spread > 0 || spec->step <= 0 || (rival_count > 0 && !rivals))
        return -1;
    const int ppc = spec->ppc;
    const int64_t frame_pos = int64_t{CHIPS} * ppc;
    const int64_t pos = coh->start / spec->step;
    const int64_t from = pos - frame_pos;
    const int64_t n = 3 * frame_pos;
    const kv_fold* fold = baseband->fold;
    const int64_t period = fold->frames > 1 ? fold->offset[1] / spec->step : 0;
    try {
        std::vector<cplx> prefix, sums, best_sums;
        // The hit's own slip: where its frame takes the most.
        double own = -1.0;
        for (int slip = -KVK_FOLD_COH_SLIP; slip <= KVK_FOLD_COH_SLIP; ++slip) {
            fold_chip_sums(baseband, spec, coh->freq, slip, from, n, prefix, sums);
            const double e = on_power(sums, frame_pos, hit_known, ppc);
            if (e > own) {
                own = e;
                best_sums.swap(sums);
            }
        }
        // In units of C: a chip sum's noise from the span itself.
        double var = 0.0;
        for (const cplx& c : best_sums)
            var += std::norm(c);
        var = var > 0.0 ? var / static_cast<double>(best_sums.size()) : 1.0;
        own /= var;
        // Near the threshold a callsign that shares most of its codewords
        // with the one sent can come out ahead by chance: the hit must lead.
        out->own = own - KVK_FOLD_COH_LEAD;
        out->best = -1e30;
        out->index = -1;
        out->offset = 0;
        out->sub = 0;
        const int64_t near = int64_t{KVK_RIVAL_NEAR} * ppc;
        const int64_t step = std::max(1, ppc / KVK_RIVAL_SUB);
        for (int r = 0; r < rival_count; ++r) {
            const bool self = std::memcmp(rivals[r]->chips, hit_known->chips, CHIPS) == 0;
            for (int64_t d = -frame_pos; d <= frame_pos; d += step) {
                if (self && (std::llabs(d) <= near || std::llabs(std::llabs(d) - period) <= near))
                    continue;
                const double e = on_power(best_sums, frame_pos + d, rivals[r], ppc) / var;
                if (e > out->best) {
                    out->best = e;
                    out->index = r;
                    out->offset = static_cast<int>(d >= 0 ? d / ppc : -((-d + ppc - 1) / ppc));
                    out->sub = static_cast<int>((d - int64_t{out->offset} * ppc) / step);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    return 0;
}

int kvk_coherent_candidates(const kv_baseband* baseband, const kv_spec* spec,
                            const kvk_known* known, int known_count, int max_hits, kvk_hit* hits,
                            double start_lo, double start_hi, double tol, double outside_max,
                            double false_alarms, const kvk_deep_opts* pre, double drift_range,
                            double* trials)
{
    if (!(baseband && baseband->fold)) {
        *trials = double(max_hits) * kvk_coherent_cells_span(spec, kvk_coherent_span(drift_range));
        return kvk_deep_search_opts(spec, known, known_count, max_hits, hits, nullptr, start_lo,
                                    start_hi, tol, outside_max, false_alarms, pre);
    }
    double scanned = 0.0;
    const int n = kvk_coherent_fold_candidates(baseband, spec, known, known_count, start_lo,
                                               start_hi, tol, max_hits, hits, &scanned);
    const int most =
        KVK_FOLD_COH_LINES * KVK_FOLD_COH_STARTS * std::min(known_count, KVK_FOLD_COH_KNOWN);
    *trials =
        double(std::min(most, max_hits)) * kvk_coherent_fold_cells(baseband, spec, drift_range) +
        scanned;
    return n;
}
