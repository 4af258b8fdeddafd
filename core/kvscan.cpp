#include "core/kvscan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/kvbb.h"
#include "core/kvoom.h"
#include "core/kvwork.h"

namespace {

constexpr double LN2 = 0.6931472;
constexpr double MAD_SCALE = 1.4826;
constexpr int64_t NOISE_WINDOWS = 2000;  // windows sampled per bin for its noise
constexpr int SMOOTH_BINS = 16;          // noise smoothed over +-16 bins
constexpr int MIN_JUMPS = 16;
constexpr int FRAME_JUMPS = 238;    // jumps of one 239-chip frame
constexpr double JUMP_SHARE = 0.7;  // jumps must make up 70 % of the level
constexpr int TILE_WINDOWS = 16;    // windows per tile of the power map
constexpr int64_t BIN_CHUNK = 256;  // bins handed to a worker at a time

struct geometry {
    int64_t n;     // window (one chip) in samples; FFT of 2n
    double hop;    // quarter chip, samples
    int64_t last;  // index of the last window (W)
    double u;      // bin width, Hz
    int64_t k_lo, k_hi;
};

bool scan_geometry(int64_t count, int rate, double chip_s, double f_lo, double f_hi, bool iq,
                   geometry& g, int64_t* nbins_out)
{
    const double cr = chip_s * rate;
    if (!(cr > 0) || cr > INT_MAX / 4)
        return false;  // FFT of 2n must fit FFTW's int
    g.n = std::llround(cr);
    if (g.n <= 7)
        return false;
    g.hop = cr / 4.0;
    if (count < g.n)
        return false;
    g.last = static_cast<int64_t>(std::floor(static_cast<double>(count - g.n) / g.hop));
    if (g.last + 1 < 32)
        return false;
    g.u = static_cast<double>(rate) / (2.0 * g.n);
    const double lim = 2.0 * g.n;
    const double lo = std::clamp(std::ceil(f_lo / g.u), -lim, lim);
    const double hi = std::clamp(std::floor(f_hi / g.u), -lim, lim);
    g.k_lo = std::max<int64_t>(std::isnan(lo) ? 0 : static_cast<int64_t>(lo), iq ? 1 - g.n : 1);
    g.k_hi = std::min<int64_t>(std::isnan(hi) ? -1 : static_cast<int64_t>(hi), g.n - 1);
    const int64_t nb = g.k_hi - g.k_lo + 1;
    if (nbins_out)
        *nbins_out = std::max<int64_t>(nb, 0);
    return nb >= 5;
}

// FFT buffers of one worker: 2n complex each, from fftw_malloc so that they
// share the planning arrays' alignment.
struct map_worker {
    kv_fftw_buf<fftw_complex> in, out;  // in: window at the front, zeros behind
};

// The power map holds nb x windows floats in tiles of TILE_WINDOWS windows:
// tile t (windows i0 = t TILE_WINDOWS .. i0 + w - 1, w = TILE_WINDOWS except
// in the last tile) starts at map + i0 nb and is bin-major inside, so
//   power of bin b in window i0 + j = map[i0 nb + b w + j].
// A tile is filled by one thread while it sits in cache; a bin's powers are
// read back as one run of w floats per tile.
int64_t tile_width(int64_t i0, int64_t windows)
{
    return std::min<int64_t>(TILE_WINDOWS, windows - i0);
}

// Copies the powers of bin b, window by window, to row (windows floats).
void bin_row(const float* map, int64_t nb, int64_t windows, int64_t b, float* row)
{
    for (int64_t i0 = 0; i0 < windows; i0 += TILE_WINDOWS) {
        const int64_t w = tile_width(i0, windows);
        std::copy_n(map + i0 * nb + b * w, w, row + i0);
    }
}

// Fills the power map with |X_(k_lo + b)|^2 of every window. One plan for the
// scan, executed by every worker on its own buffers, one tile at a time.
bool power_map(const double* x, const double* q, const geometry& g, float* map, int workers)
{
    const int64_t nb = g.k_hi - g.k_lo + 1, windows = g.last + 1;
    const int nfft = static_cast<int>(2 * g.n);
    workers = static_cast<int>(
        std::clamp<int64_t>((windows + TILE_WINDOWS - 1) / TILE_WINDOWS, 1, workers));
    std::vector<map_worker> ws;
    ws.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) {
        map_worker mw{kv_fftw_alloc<fftw_complex>(nfft, true), kv_fftw_alloc<fftw_complex>(nfft)};
        if (!mw.in || !mw.out)
            break;  // fewer workers; none at all fails
        ws.push_back(std::move(mw));
    }
    if (ws.empty())
        return false;
    kv_plan plan = kv_plan_dft_1d(nfft, ws[0].in.get(), ws[0].out.get(), FFTW_FORWARD);
    if (!plan)
        return false;
    return kv_for_chunks(windows, TILE_WINDOWS, static_cast<int>(ws.size()),
                         [&](int64_t i0, int64_t i1, int w) {
                             fftw_complex* in = ws[w].in.get();
                             fftw_complex* out = ws[w].out.get();
                             float* tile = map + i0 * nb;
                             const int64_t width = i1 - i0;
                             for (int64_t i = i0; i < i1; ++i) {
                                 const int64_t s = std::llround(static_cast<double>(i) * g.hop);
                                 for (int64_t k = 0; k < g.n; ++k) {
                                     in[k][0] = x[s + k];
                                     in[k][1] = q ? q[s + k] : 0.0;
                                 }
                                 fftw_execute_dft(plan.get(), in, out);
                                 float* col = tile + (i - i0);
                                 for (int64_t b = 0; b < nb; ++b) {
                                     const int64_t k = g.k_lo + b;
                                     const fftw_complex& v = out[k < 0 ? k + nfft : k];
                                     col[b * width] = static_cast<float>(v[0] * v[0] + v[1] * v[1]);
                                 }
                             }
                         });
}

// Element k of the sorted v[0 .. n), n < 2 NOISE_WINDOWS, of non-negative
// floats (powers; v is reordered). Such floats order as their bit patterns: a count over the 11
// bits below the sign (1/8 octave) finds the bucket holding element k, and
// only that bucket is partially sorted. The value is the one nth_element
// gives, in a third of its time. The sign is masked off so that a NaN (from
// NaN samples) stays inside the count.
float select_nonneg(float* v, int64_t n, int64_t k)
{
    constexpr int SHIFT = 20;
    constexpr uint32_t BUCKETS = 1u << (31 - SHIFT);
    auto bucket = [](float f) { return (std::bit_cast<uint32_t>(f) >> SHIFT) & (BUCKETS - 1); };
    uint16_t count[BUCKETS] = {};
    for (int64_t i = 0; i < n; ++i)
        ++count[bucket(v[i])];
    uint32_t key = 0;
    int64_t below = 0;
    while (below + count[key] <= k)
        below += count[key++];
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i)
        if (bucket(v[i]) == key)
            v[m++] = v[i];
    std::nth_element(v, v + (k - below), v + m);
    return v[k - below];
}

// Raw noise of bin b: the median of every s-th window / ln 2. row: room for
// the bin's powers.
double raw_noise(const float* map, int64_t nb, int64_t windows, int64_t b, float* row)
{
    const int64_t s = std::max<int64_t>(1, windows / NOISE_WINDOWS);
    const int64_t taken = (windows + s - 1) / s;  // below 2 NOISE_WINDOWS
    bin_row(map, nb, windows, b, row);
    for (int64_t i = 1; i < taken; ++i)
        row[i] = row[i * s];
    return select_nonneg(row, taken, taken / 2) / LN2;
}

// Smoothed noise of bin b: the median of the raw noises over +-16 bins.
double smooth_noise(const std::vector<double>& raw, int64_t b)
{
    const int64_t nb = static_cast<int64_t>(raw.size());
    const int64_t lo = std::max<int64_t>(0, b - SMOOTH_BINS);
    const int64_t hi = std::min<int64_t>(nb - 1, b + SMOOTH_BINS);
    const int64_t m = hi - lo + 1;
    double around[2 * SMOOTH_BINS + 1];
    std::copy(raw.begin() + lo, raw.begin() + hi + 1, around);
    std::nth_element(around, around + m / 2, around + m);
    return around[m / 2] > 0.0 ? around[m / 2] : 1e-30;
}

// Best mean chip-to-chip jump of one bin over the four chip phases. p holds
// the bin's last + 1 window powers; seq has room for (last + 4) / 4 values.
double jump_stat(const float* p, int64_t last, double noise, int jumps, double var_ratio,
                 double* seq)
{
    double best = 0.0;
    for (int64_t phase = 0; phase < 4; ++phase) {
        const int64_t m_count = (last + 4 - phase) / 4;
        int64_t lw = jumps;
        if (m_count <= jumps) {
            lw = m_count - 1;
            if (lw < MIN_JUMPS)
                continue;
        }
        for (int64_t m = 0; m < m_count; ++m)
            seq[m] = p[phase + 4 * m] / noise;
        double jsum = 0.0, tsum = 0.0, qsum = 0.0;
        for (int64_t m = 0; m + 1 < m_count; ++m) {
            jsum += std::fabs(seq[m + 1] - seq[m]);
            tsum += seq[m];
            qsum += seq[m] * seq[m];
            if (m >= lw) {
                const int64_t o = m - lw;
                jsum -= std::fabs(seq[o + 1] - seq[o]);
                tsum -= seq[o];
                qsum -= seq[o] * seq[o];
            }
            if (m < lw - 1)
                continue;
            const double mean_jump = jsum / lw;
            if (!(mean_jump > best) || jsum < JUMP_SHARE * tsum)
                continue;
            if (var_ratio > 0) {
                const double mu = tsum / lw;
                if (!(mu > 0) || (qsum / lw - mu * mu) / (mu * mu) < var_ratio)
                    continue;
            }
            best = mean_jump;
        }
    }
    return best;
}

// Jump statistic of every bin: the power map on `workers` threads, then the
// per-bin noise and statistic by chunks of bins. False when out of memory.
bool bin_stats(const double* x, const double* q, const geometry& g, int jumps, double var_ratio,
               int workers, std::vector<double>& stat)
{
    const int64_t nb = g.k_hi - g.k_lo + 1, windows = g.last + 1;
    std::unique_ptr<float[]> map(new (kv_nothrow) float[static_cast<size_t>(nb * windows)]);
    if (!map || !power_map(x, q, g, map.get(), workers))
        return false;

    std::vector<double> raw(static_cast<size_t>(nb));
    if (!kv_for_chunks(nb, BIN_CHUNK, workers, [&](int64_t lo, int64_t hi, int) {
            std::vector<float> row(static_cast<size_t>(windows));
            for (int64_t b = lo; b < hi; ++b)
                raw[b] = raw_noise(map.get(), nb, windows, b, row.data());
        }))
        return false;
    stat.assign(static_cast<size_t>(nb), 0.0);
    const int lw = std::max(jumps, MIN_JUMPS);
    return kv_for_chunks(nb, BIN_CHUNK, workers, [&](int64_t lo, int64_t hi, int) {
        std::vector<float> row(static_cast<size_t>(windows));
        std::vector<double> seq(static_cast<size_t>((g.last + 4) / 4));
        for (int64_t b = lo; b < hi; ++b) {
            bin_row(map.get(), nb, windows, b, row.data());
            stat[b] =
                jump_stat(row.data(), g.last, smooth_noise(raw, b), lw, var_ratio, seq.data());
        }
    });
}

// Element nb div 2 of the sorted values (the upper middle one for even counts).
double upper_median(std::vector<double> v)
{
    auto mid = v.begin() + v.size() / 2;
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

void kv_scan_options_default(kv_scan_options* options)
{
    if (!options)
        return;
    *options = kv_scan_options{};
    options->chip_s = 0.128;
    options->z_min = 6.0;
    options->sep_hz = 30.0;
    options->jumps = FRAME_JUMPS;
    options->threads = 1;
}

int kv_scan_run(const double* x, const double* q, int64_t count, int rate,
                const kv_scan_options* options, kv_hit* hits, int max_hits, int64_t* nbins_out)
{
    if (!x || !options || count <= 0 || rate <= 0)
        return -1;
    const double chip_s = options->chip_s, f_lo = options->f_lo, f_hi = options->f_hi;
    const double z_min = options->z_min, sep_hz = options->sep_hz, var_ratio = options->var_ratio;
    const int jumps = options->jumps, verbose = options->verbose, threads = options->threads;
    const int workers =
        threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    geometry g{};
    if (!scan_geometry(count, rate, chip_s, f_lo, f_hi, q != nullptr, g, nbins_out))
        return -1;
    const int64_t nb = g.k_hi - g.k_lo + 1, windows = g.last + 1;
    try {
        std::vector<double> stat;
        if (!bin_stats(x, q, g, jumps, var_ratio, workers, stat))
            return -1;

        const double median = upper_median(stat);
        std::vector<double> dev(stat.size());
        for (size_t b = 0; b < stat.size(); ++b)
            dev[b] = std::fabs(stat[b] - median);
        double sigma = MAD_SCALE * upper_median(std::move(dev));
        if (!(sigma > 0))
            sigma = 1e-9;
        if (verbose)
            std::fprintf(stderr,
                         "Scan: %ld bins of %.2f Hz from %.0f to %.0f Hz, %ld windows; jump "
                         "statistic median %.3f, sigma %.4f\n",
                         static_cast<long>(nb), g.u, g.k_lo * g.u, g.k_hi * g.u,
                         static_cast<long>(windows), median, sigma);

        std::vector<kv_hit> found;
        for (int64_t k = 0; k < nb; ++k) {
            const double z = (stat[k] - median) / sigma;
            if (!(z >= z_min))
                continue;
            if (k > 0 && stat[k - 1] > stat[k])
                continue;
            if (k + 1 < nb && !(stat[k + 1] < stat[k]))
                continue;
            found.push_back({(g.k_lo + k) * g.u, z});
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const kv_hit& a, const kv_hit& b) { return a.z > b.z; });
        if (max_hits <= 0 || !hits)
            return 0;
        int kept = 0;
        for (const kv_hit& h : found) {
            bool near = false;
            for (int j = 0; j < kept && !near; ++j)
                near = std::fabs(hits[j].freq - h.freq) < sep_hz;
            if (near)
                continue;
            hits[kept++] = h;
            if (kept == max_hits)
                break;
        }
        return kept;
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
}

int kv_scan_w(const double* x, const double* q, int64_t count, int rate, int max_hits, kv_hit* hits,
              double chip_s, double f_lo, double f_hi, double z_min, double sep_hz,
              double var_ratio, int64_t* nbins_out, int jumps, int verbose)
{
    kv_scan_options o;
    kv_scan_options_default(&o);
    o.chip_s = chip_s;
    o.f_lo = f_lo;
    o.f_hi = f_hi;
    o.z_min = z_min;
    o.sep_hz = sep_hz;
    o.var_ratio = var_ratio;
    o.jumps = jumps;
    o.verbose = verbose;
    return kv_scan_run(x, q, count, rate, &o, hits, max_hits, nbins_out);
}

int kv_scan(const double* x, const double* q, int64_t count, int rate, int max_hits, kv_hit* hits,
            double chip_s, double f_lo, double f_hi, double z_min, double sep_hz,
            int64_t* nbins_out, int verbose)
{
    return kv_scan_w(x, q, count, rate, max_hits, hits, chip_s, f_lo, f_hi, z_min, sep_hz, 0.0,
                     nbins_out, FRAME_JUMPS, verbose);
}
