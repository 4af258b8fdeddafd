#include "pi4/pi4sync.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/kvbb.h"
#include "core/kvoom.h"
#include "core/kvwork.h"
#include "pi4/pi4enc.h"

namespace {

constexpr int64_t SPREAD_CELLS = 16384;   // cells sampled for the noise spread
constexpr size_t MIN_SPREAD_CELLS = 256;  // fewer give no z
constexpr int64_t ROWS_PER_CHUNK = 64;    // symbol spectra per piece of work
constexpr int64_t STARTS_PER_CHUNK = 32;  // start times per piece of work

}  // namespace

pi4_symbol_fft::pi4_symbol_fft()
    : in_(kv_fftw_alloc<double>(PI4_SYNC_FFT, true)),
      out_(kv_fftw_alloc<fftw_complex>(PI4_SYNC_FFT / 2 + 1))
{
    // Without both buffers plan_ stays null; ok() must be checked before run(), which uses them
    // untested.
    if (in_ && out_)
        plan_ = kv_plan_dft_r2c_1d(PI4_SYNC_FFT, in_.get(), out_.get());
}

const fftw_complex* pi4_symbol_fft::run(const double* x)
{
    std::memcpy(in_.get(), x, sizeof(double) * PI4_SYMBOL_SAMPLES);
    std::memset(in_.get() + PI4_SYMBOL_SAMPLES, 0,
                sizeof(double) * (PI4_SYNC_FFT - PI4_SYMBOL_SAMPLES));
    fftw_execute(plan_.get());
    return out_.get();
}

const int8_t* pi4_sync_weights()
{
    static const std::array<int8_t, PI4_SYMBOLS> w = [] {
        std::array<int8_t, PI4_SYMBOLS> v{};
        for (int j = 0; j < PI4_SYMBOLS; ++j)
            v[j] = PI4_SYNCVEC[j] ? 1 : -1;
        return v;
    }();
    return w.data();
}

int pi4_sync(const double* samples, int64_t n, double* dt, double* f0, double* quality,
             int* polarity, double f_center, double f_range, double t_range, double t_step)
{
    return pi4_sync_z(samples, n, dt, f0, quality, polarity, nullptr, nullptr, f_center, f_range,
                      t_range, t_step, 1);
}

namespace {

// The positions searched: symbol spectra every step samples (q per symbol),
// `have` of them, for nstarts start times, and the tone-0 bins blo .. blo +
// nb - 1.
struct sync_grid {
    int step;
    int64_t q, nstarts, have;
    int blo, nb;
};

// False when the recording or the arguments leave nothing to search.
bool sync_grid_of(int64_t n, double f_center, double f_range, double t_range, double t_step,
                  sync_grid* g)
{
    // Limits are applied in double: a huge or NaN argument must not wrap in a cast.
    const double want_step = std::round(t_step * PI4_RATE);
    int step = want_step >= PI4_SYMBOL_SAMPLES ? PI4_SYMBOL_SAMPLES
               : want_step >= 1                ? static_cast<int>(want_step)
                                               : 1;
    while (PI4_SYMBOL_SAMPLES % step != 0)
        --step;
    const int64_t q = PI4_SYMBOL_SAMPLES / step;
    if (std::isnan(t_range))
        return false;
    // Starts beyond the data never fit a frame, and an interval of less than
    // -step samples tests none, so the span is clipped to that range.
    const double span =
        std::clamp(t_range * PI4_RATE, -static_cast<double>(step), static_cast<double>(n));
    const int64_t nstarts = std::llround(span) / step + 1;
    if (nstarts < 1)
        return false;
    const int64_t need = q * (PI4_SYMBOLS - 1) + nstarts;
    int64_t have = n >= PI4_SYMBOL_SAMPLES ? (n - PI4_SYMBOL_SAMPLES) / step + 1 : 0;
    have = std::min(have, need);
    if (have <= q * (PI4_SYMBOLS - 1))
        return false;

    const double want_lo = std::round((f_center - f_range) / PI4_BIN_HZ);
    const double want_hi = std::round((f_center + f_range) / PI4_BIN_HZ);
    if (std::isnan(want_lo) || std::isnan(want_hi))
        return false;
    const double lo = std::max(0.0, want_lo),
                 hi = std::min(static_cast<double>(PI4_MAX_BIN), want_hi);
    if (hi < lo)
        return false;
    const int blo = static_cast<int>(lo), bhi = static_cast<int>(hi);
    *g = {step, q, nstarts, have, blo, bhi - blo + 1};
    return true;
}

// Every spectrum reduced once to its per-bin sync term max(P1, P3) -
// max(P0, P2) for the tested tone-0 bins, have x nb of them; the correlation
// only sums these, so all start times and bins share one FFT each. Null when
// out of memory.
std::unique_ptr<double[]> sync_spectra(const double* samples, const sync_grid& grid, int workers)
{
    const int64_t have = grid.have;
    const int step = grid.step, blo = grid.blo, nb = grid.nb;
    std::unique_ptr<double[]> diff(new (kv_nothrow) double[static_cast<size_t>(have) * nb]);
    if (!diff)
        return nullptr;
    std::vector<std::unique_ptr<pi4_symbol_fft>> ffts;
    try {
        for (int w = 0;
             w < std::min<int64_t>(workers, (have + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK); ++w) {
            ffts.push_back(std::make_unique<pi4_symbol_fft>());
            if (!ffts.back()->ok())
                return nullptr;
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return nullptr;
    }
    kv_for_chunks(have, ROWS_PER_CHUNK, static_cast<int>(ffts.size()),
                  [&](int64_t g0, int64_t g1, int worker) {
                      pi4_symbol_fft& fft = *ffts[static_cast<size_t>(worker)];
                      for (int64_t g = g0; g < g1; ++g) {
                          const fftw_complex* out = fft.run(samples + g * step);
                          double* d = diff.get() + g * nb;
                          for (int k = 0; k < nb; ++k) {
                              const int b = blo + k;
                              const double p0 = pi4_power(out[b]);
                              const double p1 = pi4_power(out[b + PI4_TONE_BINS]);
                              const double p2 = pi4_power(out[b + 2 * PI4_TONE_BINS]);
                              const double p3 = pi4_power(out[b + 3 * PI4_TONE_BINS]);
                              d[k] = std::max(p1, p3) - std::max(p0, p2);
                          }
                      }
                  });
    return diff;
}

// The best statistic of some starts, where it is, and the sample of |s| of
// those starts for the spread in noise.
struct sync_best {
    double best = -1.0;
    int64_t t = 0;
    int b = 0, pol = 1;
    std::vector<double> spread;
};

// s[k] += w d[k] for k < n, in blocks of 8 that GCC's -O2 cost model
// vectorises (it refuses a loop that needs a scalar tail); the sums are
// those of the plain loop, term by term.
void add_weighted(double* __restrict s, const double* __restrict d, double w, int n)
{
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j)
            s[k + j] += w * d[k + j];
    for (; k < n; ++k)
        s[k] += w * d[k];
}

// The starts in chunks, each with its own best and its own sample of |s|
// over the cells (t, k) whose index t nb + k the stride divides (none for
// stride 0). False when out of memory.
bool search_starts(const double* diff, const sync_grid& g, int64_t starts, int64_t stride,
                   int workers, std::vector<sync_best>* bests)
{
    const int64_t q = g.q;
    const int blo = g.blo, nb = g.nb;
    const int64_t nchunks = (starts + STARTS_PER_CHUNK - 1) / STARTS_PER_CHUNK;
    try {
        bests->resize(static_cast<size_t>(std::max<int64_t>(nchunks, 0)));
        if (stride)
            for (sync_best& c : *bests)
                c.spread.reserve(static_cast<size_t>(STARTS_PER_CHUNK * nb / stride + 1));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    const int8_t* w = pi4_sync_weights();
    return kv_for_chunks(starts, STARTS_PER_CHUNK, workers, [&](int64_t t0, int64_t t1, int) {
        sync_best& c = (*bests)[static_cast<size_t>(t0 / STARTS_PER_CHUNK)];
        std::vector<double> s(static_cast<size_t>(nb));
        for (int64_t t = t0; t < t1; ++t) {
            std::fill(s.begin(), s.end(), 0.0);
            for (int j = 0; j < PI4_SYMBOLS; ++j)
                add_weighted(s.data(), diff + (t + j * q) * nb, w[j], nb);
            for (int k = 0; k < nb; ++k) {
                const double stat = 2.0 * std::fabs(s[k]);
                if (stride && (t * nb + k) % stride == 0)
                    c.spread.push_back(stat);
                if (stat > c.best) {
                    c.best = stat;
                    c.t = t;
                    c.b = blo + k;
                    c.pol = s[k] >= 0 ? 1 : -1;
                }
            }
        }
    });
}

// The chunks joined in order: the earliest of equal bests wins, as in one
// pass over all starts, and the samples follow each other. False when out of
// memory.
bool best_position(const std::vector<sync_best>& bests, sync_best* best)
{
    try {
        for (const sync_best& c : bests) {
            if (c.best > best->best) {
                best->best = c.best;
                best->t = c.t;
                best->b = c.b;
                best->pol = c.pol;
            }
            best->spread.insert(best->spread.end(), c.spread.begin(), c.spread.end());
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    return true;
}

// How much of the symbols' differences the sync pattern explains at the
// best position.
double sync_share(const double* diff, const sync_grid& g, const sync_best& best)
{
    double sum = 0.0;
    for (int j = 0; j < PI4_SYMBOLS; ++j)
        sum += std::fabs(diff[static_cast<size_t>((best.t + j * g.q) * g.nb + (best.b - g.blo))]);
    return sum > 0.0 ? 0.5 * best.best / sum : 0.0;
}

// A sum of 146 independent symbol terms: near normal, so the median of |s|
// is 0.6745 of its standard deviation. Too few cells give no scale
// (infinity). The sample is reordered.
double sync_z_of(double best, std::vector<double>& spread)
{
    double z = std::numeric_limits<double>::infinity();
    if (spread.size() >= MIN_SPREAD_CELLS) {
        auto mid = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
        std::nth_element(spread.begin(), mid, spread.end());
        if (*mid > 0)
            z = best / (*mid / 0.6745);
    }
    return z;
}

}  // namespace

int pi4_sync_z(const double* samples, int64_t n, double* dt, double* f0, double* quality,
               int* polarity, double* z, double* share, double f_center, double f_range,
               double t_range, double t_step, int threads)
{
    if (!samples || n <= 0)
        return -1;
    sync_grid g;
    if (!sync_grid_of(n, f_center, f_range, t_range, t_step, &g))
        return -1;
    const int workers = kv_workers(threads);
    const std::unique_ptr<double[]> diff = sync_spectra(samples, g, workers);
    if (!diff)
        return -1;

    const int64_t starts = std::min(g.nstarts, g.have - (PI4_SYMBOLS - 1) * g.q);
    const int64_t stride = z ? std::max<int64_t>(1, starts * g.nb / SPREAD_CELLS) : 0;
    std::vector<sync_best> bests;
    if (!search_starts(diff.get(), g, starts, stride, workers, &bests))
        return -1;
    sync_best best;
    if (!best_position(bests, &best) || best.best < 0)
        return -1;
    if (share)
        *share = sync_share(diff.get(), g, best);
    if (z)
        *z = sync_z_of(best.best, best.spread);
    *dt = static_cast<double>(best.t * g.step) / PI4_RATE;
    *f0 = best.b * PI4_BIN_HZ;
    *quality = best.best;
    *polarity = best.pol;
    return 0;
}
