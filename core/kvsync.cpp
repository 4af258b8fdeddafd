#include "core/kvsync.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/kvfold.h"
#include "core/kvoom.h"
#include "core/kvwork.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr float LN2_F = 0.6931472f;  // median of an exponential power / its mean
constexpr double LN2 = 0.6931472;
constexpr int64_t NOISE_ROWS = 4000;         // rows sampled per bin for the noise floor
constexpr int64_t ROWS_PER_CHUNK = 256;      // spectrogram rows per piece of work
constexpr int64_t NOISE_BINS_PER_CHUNK = 8;  // noise-floor bins per piece of work
constexpr int64_t MAP_SAMPLES = 200000;      // score-map values sampled for median and MAD
constexpr int64_t MAP_RUN = 2048;            // starts scored and searched as one piece of work
constexpr int64_t SPREAD_DRAWS = 200000;
constexpr double MAD_SCALE = 1.4826;
constexpr double EMPTY_SCORE = -1e300;
constexpr int SNR_GUARD_BINS = 15;  // bins each side of the carrier left out of the noise
constexpr int64_t SNR_MIN_VALUES = 200;
constexpr double SNR_NONE = -99.0;

using float_buf = std::unique_ptr<float[]>;

float_buf alloc_floats(int64_t n)
{
    if (n <= 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(float))
        return nullptr;
    return float_buf(new (kv_nothrow) float[static_cast<size_t>(n)]);
}

double sq_mag(const fftw_complex& c) { return c[0] * c[0] + c[1] * c[1]; }

// A double clamped into int64 range before conversion (NaN gives lo).
int64_t to_i64(double v, int64_t lo, int64_t hi)
{
    if (!(v > static_cast<double>(lo)))
        return lo;
    if (v >= static_cast<double>(hi))
        return hi;
    return static_cast<int64_t>(v);
}

// Frame sizes usable with the fixed arrays of kv_hyp.
struct frame_dims {
    int chips;
    int pairs;
};

frame_dims dims_of(const kv_spec* spec)
{
    const int chips = std::clamp(spec->frame_chips, 0, KV_MAX_CHIPS);
    const int pairs = std::clamp(spec->pairs, 0, std::max(0, (chips - 1) / 2));
    return {chips, pairs};
}

// Chips a hypothesis needs inside the recording. A NaN edge counts as 0; the
// limits keep the conversion defined for any edge.
int min_chips_for(int frame_chips, double edge)
{
    double need = std::ceil(frame_chips * (1.0 - (std::isnan(edge) ? 0.0 : edge)));
    if (!(need > -1.0))
        need = -1.0;
    if (need > frame_chips + 1.0)
        need = frame_chips + 1.0;
    return static_cast<int>(need);
}

double frame_score(const kv_spec* spec, const float* soft, int pairs)
{
    if (spec->ops && spec->ops->frame_metric)
        return spec->ops->frame_metric(soft);
    double s = 0.0;
    for (int i = 0; i < pairs; ++i)
        s += std::fabs(soft[i]);
    return s;
}

// 10 log10 of the per-chip power ratio referred to 2500 Hz, floored at 1e-4.
double ratio_to_db(double ratio, double chip_s)
{
    return 10.0 * std::log10(std::max(1e-4, ratio) / (chip_s * 2500.0));
}

// sum x[m] e^(j w m) over n samples, with (c1, s1) = (cos w, sin w), by
// phasor recursion. Eight phasors each take every eighth sample and turn by
// 8w: recursions that do not wait for each other.
void tone_sum_rot(const fftw_complex* x, int n, double c1, double s1, double& re, double& im)
{
    constexpr int L = 8;
    double c[L + 1], s[L + 1];
    c[0] = 1.0;
    s[0] = 0.0;
    for (int j = 1; j <= L; ++j) {
        c[j] = c[j - 1] * c1 - s[j - 1] * s1;
        s[j] = c[j - 1] * s1 + s[j - 1] * c1;
    }
    double pr[L], pi[L], sr[L] = {}, si[L] = {};
    for (int j = 0; j < L; ++j) {
        pr[j] = c[j];
        pi[j] = s[j];
    }
    int m = 0;
    for (; m + L <= n; m += L)
        for (int j = 0; j < L; ++j) {
            const double xr = x[m + j][0], xi = x[m + j][1];
            sr[j] += xr * pr[j] - xi * pi[j];
            si[j] += xr * pi[j] + xi * pr[j];
            const double u = pr[j] * c[L] - pi[j] * s[L];
            pi[j] = pr[j] * s[L] + pi[j] * c[L];
            pr[j] = u;
        }
    // The first phasor now stands at e^(j w m): the last samples one by one.
    double qr = pr[0], qi = pi[0];
    for (; m < n; ++m) {
        sr[0] += x[m][0] * qr - x[m][1] * qi;
        si[0] += x[m][0] * qi + x[m][1] * qr;
        const double u = qr * c1 - qi * s1;
        qi = qr * s1 + qi * c1;
        qr = u;
    }
    double a = 0.0, b = 0.0;
    for (int j = 0; j < L; ++j) {
        a += sr[j];
        b += si[j];
    }
    re = a;
    im = b;
}

// sum x[m] e^(j w m) over n samples (one sin/cos pair).
void tone_sum(const fftw_complex* x, int n, double w, double& re, double& im)
{
    tone_sum_rot(x, n, std::cos(w), std::sin(w), re, im);
}

// acc[k] += sign |b[k] - a[k]|: the inner loop of the plain score map.
// Blocks of 8 let the compiler use vector instructions at -O2.
void add_signed_abs_diff(double* __restrict acc, const float* __restrict a,
                         const float* __restrict b, int n, double sign)
{
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j)
            acc[k + j] += sign * std::fabs(b[k + j] - a[k + j]);
    for (; k < n; ++k)
        acc[k] += sign * std::fabs(b[k] - a[k]);
}

// Robust statistics of the spectrogram build, steps after the power map;
// col holds min(npos, NOISE_ROWS) x nbins floats, scratch one run of
// scratch_len floats (the larger of a column and a median window) for each
// of the workers.
void noise_floor(kv_spec* s, int margin, float* raw, float* col, float* scratch,
                 int64_t scratch_len, int workers)
{
    const int64_t npos = s->npos;
    const int nbins = s->nbins;
    const int64_t rows = std::min(npos, NOISE_ROWS);
    // The sampled rows are read once, in order, into one column per bin.
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t r = rows == 1 ? 0 : i * (npos - 1) / (rows - 1);
        const float* p = s->power + r * nbins;
        for (int b = 0; b < nbins; ++b)
            col[b * rows + i] = p[b];
    }
    kv_for_chunks(nbins, NOISE_BINS_PER_CHUNK, workers, [&](int64_t b0, int64_t b1, int w) {
        for (int64_t b = b0; b < b1; ++b)
            raw[b] = median_of(col + b * rows, rows, scratch + w * scratch_len) / LN2_F;
    });
    for (int b = 0; b < nbins; ++b) {
        const int lo = std::max(0, b - margin);
        const int hi = std::min(nbins - 1, b + margin);
        const float v = median_of(raw + lo, hi - lo + 1, scratch);
        s->noise[b] = v > 0.0f ? v : 1e-30f;
    }
    kv_for_chunks(npos, ROWS_PER_CHUNK, workers, [&](int64_t r0, int64_t r1, int) {
        float* p = s->power + r0 * nbins;
        for (int64_t r = r0; r < r1; ++r, p += nbins)
            for (int b = 0; b < nbins; ++b)
                p[b] /= s->noise[b];
    });
}

// Spread mode: restores unit scatter of chip-to-chip differences.
void spread_rescale(kv_spec* s, int pad)
{
    const int64_t npos = s->npos, ppc = s->ppc;
    const int nbins = s->nbins;
    double rescale = 1.0;
    if (npos > ppc) {
        auto diff = [&](int64_t i) {
            const int64_t r = (7919 * i) % (npos - ppc);
            const int64_t b = (104729 * i) % nbins;
            return static_cast<double>(s->power[(r + ppc) * nbins + b] - s->power[r * nbins + b]);
        };
        double sum = 0.0;
        for (int64_t i = 0; i < SPREAD_DRAWS; ++i)
            sum += diff(i) * diff(i);
        const double limit = 25.0 * (sum / SPREAD_DRAWS);
        int64_t k = 0;
        double q = 0.0;
        for (int64_t i = 0; i < SPREAD_DRAWS; ++i) {
            const double d2 = diff(i) * diff(i);
            if (d2 < limit) {
                ++k;
                q += d2;
            }
        }
        if (k > 100 && q > 0.0)
            rescale = std::sqrt(2.0 * static_cast<double>(k) / q);
    }
    s->rescale = rescale;
    const int64_t total = npos * nbins;
    const float rf = static_cast<float>(rescale);
    for (int64_t i = 0; i < total; ++i)
        s->power[i] = (s->power[i] - 1.0f) * rf + 1.0f;
    s->spread_factor = (2.0 * s->spread + 1.0) / pad;
}

// Below this many values the plain selection is as fast as the bracket.
constexpr int64_t BRACKET_MIN = 1024;
constexpr int BRACKET_SAMPLE = 127;  // values sampled for the bracket
constexpr int BRACKET_HALF = 16;     // bracket half-width in sample ranks (about 3 sigma)

// The middle order statistics of n values through a bracket: the sample
// order statistics BRACKET_HALF either side of the sample median hold the
// middle ranks with high probability. One pass counts the values below the
// bracket and copies those inside it to scratch, and the selection runs on
// those alone. The result equals that of a selection over all the values;
// false when the bracket missed the middle ranks.
bool median_bracketed(const float* values, int64_t n, float* scratch, float* out)
{
    float sample[BRACKET_SAMPLE];
    for (int i = 0; i < BRACKET_SAMPLE; ++i)
        sample[i] = values[(2 * i + 1) * n / (2 * BRACKET_SAMPLE)];
    std::sort(sample, sample + BRACKET_SAMPLE);
    const float lo = sample[BRACKET_SAMPLE / 2 - BRACKET_HALF];
    const float hi = sample[BRACKET_SAMPLE / 2 + BRACKET_HALF];
    int64_t below = 0, inside = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float x = values[i];
        below += x < lo;
        scratch[inside] = x;  // kept only when inside the bracket
        inside += (x >= lo) & (x <= hi);
    }
    const int64_t upper = n / 2, lower = n % 2 ? upper : upper - 1;
    if (below > lower || below + inside <= upper)
        return false;
    float* mid = scratch + (upper - below);
    std::nth_element(scratch, mid, scratch + inside);
    if (n % 2) {
        *out = *mid;
        return true;
    }
    const float under = *std::max_element(scratch, mid);
    *out = static_cast<float>((static_cast<double>(under) + *mid) / 2.0);
    return true;
}

}  // namespace

float median_of(const float* values, int64_t n, float* scratch)
{
    if (n <= 0)
        return 0.0f;
    float m = 0.0f;
    if (n >= BRACKET_MIN && median_bracketed(values, n, scratch, &m))
        return m;
    std::copy(values, values + n, scratch);
    float* mid = scratch + n / 2;
    std::nth_element(scratch, mid, scratch + n);
    if (n % 2)
        return *mid;
    const float below = *std::max_element(scratch, mid);
    return static_cast<float>((static_cast<double>(below) + *mid) / 2.0);
}

// ---- spectrogram --------------------------------------------------------------

int kv_spectrogram(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                   double spread_hz)
{
    return kv_spectrogram_threads(baseband, spec, chip_s, tol_hz, spread_hz, 1);
}

int kv_spectrogram_threads(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                           double spread_hz, int threads)
{
    return kv_spectrogram_grid(baseband, spec, chip_s, tol_hz, spread_hz, threads, 1, 1);
}

int kv_spectrogram_grid(const kv_baseband* baseband, kv_spec* spec, double chip_s, double tol_hz,
                        double spread_hz, int threads, int time_fine, int freq_fine)
{
    if (!spec)
        return -1;
    *spec = kv_spec{};
    if (!baseband || !baseband->iq || !(baseband->rate > 0) || !(chip_s > 0))
        return -1;
    if ((time_fine != 1 && time_fine != 2) || (freq_fine != 1 && freq_fine != 2))
        return -1;
    const double exact = chip_s * baseband->rate;
    if (!(exact < 1e8))
        return -1;
    const int spc = static_cast<int>(std::lround(exact));
    if (spc < 4 || std::fabs(exact - spc) > 1e-6 || baseband->count < spc)
        return -1;

    kv_spec s{};
    s.chip = chip_s;
    s.rate = baseband->rate;
    s.spc = spc;
    const int per = 16 * time_fine;
    s.ppc = spc % per == 0 ? per : spc;
    s.step = spc % per == 0 ? spc / per : 1;
    const int pad = (spc <= 512 ? 4 : 2) * freq_fine;
    const int margin = (spc <= 512 ? 32 : 16) * freq_fine;
    s.nfft = spc * pad;
    s.df = s.rate / s.nfft;
    if (spread_hz > 0) {
        // Rounded in double: a huge or infinite width must fail, not wrap.
        const double v = std::round(spread_hz * 0.5 / s.df);
        if (!(v < s.nfft))
            return -1;
        s.spread = std::max(pad, static_cast<int>(v));
    }
    const double half_d = std::ceil((2.0 / chip_s + tol_hz) / s.df) + margin;
    if (std::isnan(half_d))
        return -1;
    int half = static_cast<int>(std::clamp(half_d, -1.0, static_cast<double>(s.nfft)));
    if (2 * (static_cast<int64_t>(s.spread) + half) >= s.nfft)
        half = (s.nfft - 1) / 2 - s.spread;
    if (half <= 0)
        return -1;
    s.half = half;
    s.nbins = 2 * half + 1;
    s.npos = (baseband->count - spc) / s.step + 1;
    s.rescale = 1.0;
    s.spread_factor = 1.0;
    s.pairs = 119;
    s.frame_chips = 239;
    s.ops = nullptr;

    const int reach = half + s.spread;  // FFT offsets -reach .. reach feed one row
    const int rowlen = 2 * reach + 1;
    if (s.npos > std::numeric_limits<int64_t>::max() / s.nbins)
        return -1;
    float_buf power = alloc_floats(s.npos * s.nbins);
    float_buf noise = alloc_floats(s.nbins);
    if (!power || !noise)
        return -1;
    // The rows in chunks of positions, each worker with buffers and a plan of
    // its own (the same plan for all: every buffer has FFTW's alignment).
    const int workers = static_cast<int>(
        std::min<int64_t>(kv_workers(threads), (s.npos + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK));
    struct row_worker {
        float_buf rowbuf;
        kv_fftw_buf<fftw_complex> in, out;
        kv_plan plan;
    };
    std::vector<row_worker> rw;
    try {
        rw.resize(static_cast<size_t>(workers));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    for (row_worker& w : rw) {
        w.rowbuf = alloc_floats(rowlen);
        w.in = kv_fftw_alloc<fftw_complex>(s.nfft, true);
        w.out = kv_fftw_alloc<fftw_complex>(s.nfft);
        if (!w.rowbuf || !w.in || !w.out)
            return -1;
        w.plan = kv_plan_dft_1d(s.nfft, w.in.get(), w.out.get(), FFTW_FORWARD);
        if (!w.plan)
            return -1;
    }
    kv_for_chunks(s.npos, ROWS_PER_CHUNK, workers, [&](int64_t x0, int64_t x1, int wi) {
        row_worker& w = rw[static_cast<size_t>(wi)];
        fftw_complex* const out = w.out.get();
        for (int64_t x = x0; x < x1; ++x) {
            std::memcpy(w.in.get(), baseband->iq + x * s.step, sizeof(fftw_complex) * spc);
            fftw_execute(w.plan.get());
            float* row = power.get() + x * s.nbins;
            float* dst = s.spread ? w.rowbuf.get() : row;
            for (int j = -reach; j <= reach; ++j)
                dst[j + reach] = static_cast<float>(sq_mag(out[j < 0 ? j + s.nfft : j]));
            if (s.spread) {
                const int width = 2 * s.spread + 1;
                double sum = 0.0;
                for (int k = 0; k < width; ++k)
                    sum += dst[k];
                row[0] = static_cast<float>(sum);
                for (int b = 1; b < s.nbins; ++b) {
                    // In double: a float difference would carry a strong
                    // carrier's rounding into every later column.
                    sum += static_cast<double>(dst[b + width - 1]);
                    sum -= dst[b - 1];
                    row[b] = static_cast<float>(sum);
                }
            }
        }
    });
    rw.clear();  // plans destroyed under the lock

    s.power = power.get();
    s.noise = noise.get();
    {
        const int64_t rows = std::min(s.npos, NOISE_ROWS);
        const int64_t scratch_len = std::max<int64_t>(rows, 2 * margin + 1);
        float_buf raw = alloc_floats(s.nbins);
        float_buf col = alloc_floats(rows * s.nbins);
        float_buf scratch = alloc_floats(scratch_len * workers);
        if (!raw || !col || !scratch)
            return -1;
        noise_floor(&s, margin, raw.get(), col.get(), scratch.get(), scratch_len, workers);
    }
    if (s.spread)
        spread_rescale(&s, pad);
    power.release();
    noise.release();
    *spec = s;
    return 0;
}

void kv_spec_frame(kv_spec* spec, int pairs, const kv_code_ops* ops)
{
    if (!spec)
        return;
    spec->pairs = std::clamp(pairs, 0, KV_MAX_PAIRS);
    spec->frame_chips = 2 * spec->pairs + 1;
    spec->ops = ops;
}

void kv_spectrogram_free(kv_spec* spec)
{
    if (!spec)
        return;
    delete[] spec->power;
    delete[] spec->noise;
    *spec = kv_spec{};
}

// ---- candidates -------------------------------------------------------------

int kv_find_candidates(const kv_spec* spec, int max_out, kv_cand* out, double* median_out,
                       double* sigma_out, double t_min, double t_max, double tol_hz, double edge,
                       double z_min)
{
    return kv_find_candidates_threads(spec, max_out, out, median_out, sigma_out, t_min, t_max,
                                      tol_hz, edge, z_min, 1);
}

namespace {

// The score map: one row per start d_lo .. d_lo + starts - 1, one column per
// spectrogram column col0 .. col0 + width - 1.
struct score_map {
    int64_t d_lo = 0, starts = 0;
    int col0 = 0, width = 0;
    std::vector<float> v;
};

// Median and robust sigma (MAD) of the map.
struct map_level {
    double median, sigma;
};

// The starts from t_min to t_max at which the frame hangs over either end of
// the recording by at most the edge share of its chips, and the columns
// within tol_hz of the centre. False when there is no start.
bool map_extent(const kv_spec* spec, const frame_dims& fd, double t_min, double t_max,
                double tol_hz, double edge, score_map* m)
{
    const int64_t npos = spec->npos, ppc = spec->ppc;
    const double e = std::isnan(edge) ? 0.0 : std::clamp(edge, 0.0, 0.5);
    const int64_t c = static_cast<int64_t>(std::floor(fd.chips * e));
    constexpr int64_t BIG = int64_t{1} << 60;
    // t x rate / step in this order, so that a time on a position maps onto it.
    const int64_t d_lo =
        std::max(to_i64(std::ceil(t_min * spec->rate / spec->step), -BIG, BIG), -c * ppc);
    const int64_t d_hi = std::min(to_i64(std::floor(t_max * spec->rate / spec->step), -BIG, BIG),
                                  npos - 1 - ppc * (fd.chips - 1 - c));
    if (d_hi < d_lo)
        return false;
    const double w_d = std::floor(tol_hz / spec->df);  // NaN: the centre column only
    const int w = w_d > 0 ? static_cast<int>(std::min(w_d, static_cast<double>(spec->half))) : 0;
    m->d_lo = d_lo;
    m->starts = d_hi - d_lo + 1;
    m->width = 2 * w + 1;
    m->col0 = spec->half - w;
    return true;
}

// The map scored by the code's own row scoring: runs of starts, each scored
// whole by one thread. False when a run ran out of memory.
bool score_by_rows(const kv_spec* spec, const frame_dims& fd, int workers, score_map& m)
{
    const int64_t npos = spec->npos, ppc = spec->ppc, d_lo = m.d_lo;
    const int nbins = spec->nbins, width = m.width, col0 = m.col0;
    std::vector<float>& map = m.v;
    const bool shared = spec->ops->score_starts != nullptr;
    return kv_for_chunks(m.starts, MAP_RUN, workers, [&](int64_t lo, int64_t hi, int) {
        float* rows = map.data() + lo * width;
        if (shared) {
            if (spec->ops->score_starts(spec, d_lo + lo, hi - lo, col0, width, rows) != 0)
                throw std::bad_alloc();
            return;
        }
        std::vector<float> diffs(static_cast<size_t>(fd.pairs) * width);
        std::vector<float> scratch1(width), scratch2(width);
        for (int64_t r = lo; r < hi; ++r) {
            const int64_t s = d_lo + r;
            for (int i = 0; i < fd.pairs; ++i) {
                const int64_t a = s + (2 * i + 1) * ppc, b = s + (2 * i + 2) * ppc;
                float* d = diffs.data() + static_cast<size_t>(i) * width;
                if (a >= 0 && b <= npos - 1) {
                    const float* pa = spec->power + a * nbins + col0;
                    const float* pb = spec->power + b * nbins + col0;
                    for (int k = 0; k < width; ++k)
                        d[k] = pb[k] - pa[k];
                } else {
                    std::fill(d, d + width, 0.0f);
                }
            }
            spec->ops->score_row(diffs.data(), width, map.data() + r * width, scratch1.data(),
                                 scratch2.data());
        }
    });
}

// The map of plain sums of |differences|, which slide: the pairs of the start
// two chips later are these pairs moved by one, so a row is the row 2 ppc
// positions earlier minus its first pair plus one pair more. Summed in double.
void score_by_sums(const kv_spec* spec, const frame_dims& fd, score_map& m)
{
    const int64_t npos = spec->npos, ppc = spec->ppc, d_lo = m.d_lo, starts = m.starts;
    const int nbins = spec->nbins, width = m.width, col0 = m.col0;
    std::vector<float>& map = m.v;
    std::vector<double> acc(static_cast<size_t>(width));
    const int64_t stride = 2 * ppc;
    auto add_pair = [&](int64_t a, double sign) {  // a: position of the pair's first chip
        const int64_t b = a + ppc;
        if (a < 0 || b > npos - 1)
            return;
        add_signed_abs_diff(acc.data(), spec->power + a * nbins + col0,
                            spec->power + b * nbins + col0, width, sign);
    };
    for (int64_t c = 0; c < std::min(stride, starts); ++c) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int i = 0; i < fd.pairs; ++i)
            add_pair(d_lo + c + (2 * i + 1) * ppc, 1.0);
        for (int64_t r = c; r < starts; r += stride) {
            const int64_t s = d_lo + r;
            if (r != c) {
                add_pair(s - stride + ppc, -1.0);
                add_pair(s + (2 * fd.pairs - 1) * ppc, 1.0);
            }
            float* row = map.data() + r * width;
            for (int k = 0; k < width; ++k)
                row[k] = static_cast<float>(acc[k]);
        }
    }
}

// Median and MAD of an even sample of the map; sigma is never 0.
map_level level_of(const std::vector<float>& map)
{
    const int64_t size = static_cast<int64_t>(map.size());
    const int64_t n = std::min(size, MAP_SAMPLES);
    std::vector<float> sample(static_cast<size_t>(n)), work(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        sample[i] = map[static_cast<size_t>(i * size / n)];
    double median = 0.0, sigma = 0.0;
    if (n > 0) {
        const float m = median_of(sample.data(), n, work.data());
        for (auto& v : sample)
            v = std::fabs(v - m);
        median = m;
        sigma = MAD_SCALE * median_of(sample.data(), n, work.data());
    }
    if (!(sigma > 0.0))
        sigma = 1e-9;
    return {median, sigma};
}

// The local maxima at thr or above in rows lo .. hi - 1 of the map, in map
// order. The map's sizes are locals here, so that the scan keeps them in
// registers across the calls that add a peak.
void peaks_in_rows(const kv_spec* spec, const score_map& m, map_level lv, float thr, int64_t lo,
                   int64_t hi, std::vector<kv_cand>& peaks)
{
    const int64_t d_lo = m.d_lo, starts = m.starts;
    const int width = m.width, col0 = m.col0;
    const float* const map = m.v.data();
    const double median = lv.median, sigma = lv.sigma;
    for (int64_t r = lo; r < hi; ++r) {
        for (int k = 0; k < width; ++k) {
            const float v = map[r * width + k];
            if (!(v >= thr))
                continue;
            bool peak = true;
            for (int64_t dr = -1; dr <= 1 && peak; ++dr) {
                const int64_t rr = r + dr;
                if (rr < 0 || rr >= starts)
                    continue;
                for (int dk = -1; dk <= 1; ++dk) {
                    const int kk = k + dk;
                    if ((dr || dk) && kk >= 0 && kk < width && map[rr * width + kk] > v) {
                        peak = false;
                        break;
                    }
                }
            }
            if (!peak)
                continue;
            kv_cand cd{};
            cd.pos = d_lo + r;
            cd.bin = col0 + k;
            cd.t = static_cast<double>(cd.pos) * spec->step / spec->rate;
            cd.f = (cd.bin - spec->half) * spec->df;
            cd.score = v;
            cd.z = (v - median) / sigma;
            peaks.push_back(cd);
        }
    }
}

// The local maxima of the map at z_min or above, strongest first (equal
// scores in map order). Searched run by run; the runs are joined in map
// order. False when a run ran out of memory.
bool local_maxima(const kv_spec* spec, const score_map& m, map_level lv, double z_min, int workers,
                  std::vector<kv_cand>* out)
{
    const float thr = static_cast<float>(lv.median + z_min * lv.sigma);
    const int64_t runs = (m.starts + MAP_RUN - 1) / MAP_RUN;
    std::vector<std::vector<kv_cand>> found(static_cast<size_t>(runs));
    const bool ok = kv_for_chunks(m.starts, MAP_RUN, workers, [&](int64_t lo, int64_t hi, int) {
        peaks_in_rows(spec, m, lv, thr, lo, hi, found[static_cast<size_t>(lo / MAP_RUN)]);
    });
    if (!ok)
        return false;
    std::vector<kv_cand>& peaks = *out;
    size_t total = 0;
    for (const auto& f : found)
        total += f.size();
    peaks.reserve(std::max<size_t>(total, 256));
    for (const auto& f : found)
        peaks.insert(peaks.end(), f.begin(), f.end());
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const kv_cand& a, const kv_cand& b) { return a.score > b.score; });
    return true;
}

// The strongest peaks, at most max_out, each more than 7 chips or 2 / chip Hz
// away from every stronger one kept.
int keep_apart(const kv_spec* spec, const std::vector<kv_cand>& peaks, int max_out, kv_cand* out)
{
    const double dt_max = 7.0 * spec->chip, df_max = 2.0 / spec->chip;
    int kept = 0;
    for (const kv_cand& p : peaks) {
        bool near = false;
        for (int j = 0; j < kept && !near; ++j)
            near = std::fabs(out[j].t - p.t) <= dt_max && std::fabs(out[j].f - p.f) <= df_max;
        if (near)
            continue;
        out[kept++] = p;
        if (kept == max_out)
            break;
    }
    return kept;
}

}  // namespace

int kv_find_candidates_threads(const kv_spec* spec, int max_out, kv_cand* out, double* median_out,
                               double* sigma_out, double t_min, double t_max, double tol_hz,
                               double edge, double z_min, int threads)
{
    if (!spec || !spec->power || spec->npos <= 0 || spec->step <= 0)
        return 0;
    const frame_dims fd = dims_of(spec);
    score_map m;
    if (!map_extent(spec, fd, t_min, t_max, tol_hz, edge, &m))
        return 0;
    const int workers = kv_workers(threads);
    try {
        m.v.assign(static_cast<size_t>(m.starts * m.width), 0.0f);
        if (spec->ops && spec->ops->score_row) {
            if (!score_by_rows(spec, fd, workers, m))
                return -1;
        } else {
            score_by_sums(spec, fd, m);
        }
        const map_level lv = level_of(m.v);
        if (median_out)
            *median_out = lv.median;
        if (sigma_out)
            *sigma_out = lv.sigma;
        std::vector<kv_cand> peaks;
        if (!local_maxima(spec, m, lv, z_min, workers, &peaks))
            return -1;
        if (max_out <= 0 || !out)
            return 0;
        return keep_apart(spec, peaks, max_out, out);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
}

// ---- chip energies ------------------------------------------------------------

namespace {

// Chip k's tone turns by w0 + k dw per sample (the frequency of the
// hypothesis holds at the frame's middle): (c, s) = (cos, sin) w0, and (cd,
// sd) = (cos, sin) dw, the turn from one chip's sin/cos pair to the next.
struct chip_turns {
    double c, s, cd, sd;
};

chip_turns chip_turns_of(double rate, int spc, int nchips, int64_t start, double freq, double drift)
{
    const double centre = static_cast<double>(start) + nchips * static_cast<double>(spc) / 2.0;
    const double f0 =
        freq + drift * ((static_cast<double>(start) + spc / 2.0) / rate - centre / rate);
    const double w0 = -TWO_PI * f0 / rate;
    const double dw = -TWO_PI * drift * spc / rate / rate;
    return {std::cos(w0), std::sin(w0), std::cos(dw), std::sin(dw)};
}

}  // namespace

int kv_chip_energies(const kv_baseband* baseband, int spc, int nchips, int64_t start, float* out,
                     double freq, double drift)
{
    if (!out || nchips <= 0)
        return 0;
    if (baseband && baseband->fold && baseband->iq && spc > 0 && baseband->rate > 0)
        return kv_fold_energies(baseband, spc, nchips, start, out, freq, drift);
    if (!baseband || !baseband->iq || spc <= 0 || !(baseband->rate > 0)) {
        std::fill(out, out + nchips, -1.0f);
        return 0;
    }
    const int64_t count = baseband->count;
    int measured = 0;
    const chip_turns t = chip_turns_of(baseband->rate, spc, nchips, start, freq, drift);
    const double cd = t.cd, sd = t.sd;
    double c = t.c, sn = t.s;
    for (int k = 0; k < nchips; ++k) {
        const int64_t s = start + static_cast<int64_t>(k) * spc;
        if (s >= 0 && s <= count - spc) {
            double sr, si;
            tone_sum_rot(baseband->iq + s, spc, c, sn, sr, si);
            out[k] = static_cast<float>(sr * sr + si * si);
            ++measured;
        } else {
            out[k] = -1.0f;
        }
        const double u = c * cd - sn * sd;
        sn = c * sd + sn * cd;
        c = u;
    }
    return measured;
}

int kv_chip_energies_sp(const kv_baseband* baseband, const kv_spec* spec, int64_t start, float* out,
                        double freq, double drift)
{
    if (!spec || !out)
        return 0;
    const int nchips = std::clamp(spec->frame_chips, 0, KV_MAX_CHIPS);
    const int v = spec->spread;
    if (v <= 0)
        return kv_chip_energies(baseband, spec->spc, nchips, start, out, freq, drift);
    const int measured =
        kv_chip_energies(baseband, spec->spc, nchips, start, out, freq - v * spec->df, drift);
    float more[KV_MAX_CHIPS];
    for (int i = -v + 1; i <= v; ++i) {
        kv_chip_energies(baseband, spec->spc, nchips, start, more, freq + i * spec->df, drift);
        for (int k = 0; k < nchips; ++k)
            if (out[k] >= 0.0f)
                out[k] += more[k];
    }
    return measured;
}

void energies_to_soft(const float* energies, int npairs, float* soft, double noise, double rescale)
{
    const double scale = rescale / (noise > 0.0 ? noise : 1e-30);
    for (int i = 0; i < npairs; ++i) {
        const float a = energies[2 * i + 1], b = energies[2 * i + 2];
        soft[i] = (a < 0.0f || b < 0.0f) ? 0.0f
                                         : static_cast<float>((static_cast<double>(b) - a) * scale);
    }
}

double kv_noise_at(const kv_spec* spec, double freq)
{
    if (!spec || !spec->noise || spec->nbins <= 0 || !(spec->df > 0))
        return 1e-30;
    const double b = std::round(freq / spec->df) + spec->half;
    const int64_t i = to_i64(b, 0, spec->nbins - 1);
    return spec->noise[i];
}

namespace {

// Scores the chip energies of hypothesis (start, freq, drift), measured with
// chips inside the recording, and keeps it in best when it scores higher.
void keep_if_better(const kv_spec* spec, const float* energies, int chips, int64_t start,
                    double freq, double drift, kv_hyp* best)
{
    const frame_dims fd = dims_of(spec);
    float soft[KV_MAX_PAIRS];
    const double noise = kv_noise_at(spec, freq);
    energies_to_soft(energies, fd.pairs, soft, noise, spec->rescale);
    const double score = frame_score(spec, soft, fd.pairs);
    if (!(score > best->score))
        return;
    best->start = start;
    best->freq = freq;
    best->drift = drift;
    best->score = score;
    best->noise = noise;
    best->chips = chips;
    best->rescale = spec->rescale;
    best->spread_factor = spec->spread_factor;
    best->frame_chips = fd.chips;
    std::copy(energies, energies + fd.chips, best->energies);
    std::copy(soft, soft + fd.pairs, best->soft);
}

}  // namespace

void try_hyp(const kv_baseband* baseband, const kv_spec* spec, int64_t start, int min_chips,
             kv_hyp* best, double freq, double drift)
{
    if (!spec || !best)
        return;
    float energies[KV_MAX_CHIPS];
    const int chips = kv_chip_energies_sp(baseband, spec, start, energies, freq, drift);
    if (chips >= min_chips)
        keep_if_better(spec, energies, chips, start, freq, drift, best);
}

namespace {

// Score of the undrifted hypotheses at freq that start at first + j x l
// (j = 0 .. nstarts - 1), into scores (EMPTY_SCORE where too few chips are
// inside the recording). One running sum of the mixed-down samples serves
// every start: a chip's sum is the difference of two of its values, so the
// starts cost a pass over the samples together instead of one each.
void undrifted_scores(const kv_baseband* baseband, const kv_spec* spec, int64_t first, int l,
                      int nstarts, int min_chips, double freq, double* scores,
                      std::vector<std::complex<double>>& run)
{
    const frame_dims fd = dims_of(spec);
    const int spc = spec->spc;
    const int64_t count = baseband->count;
    const int64_t lo = std::clamp<int64_t>(first, 0, count);
    const int64_t hi = std::clamp<int64_t>(
        first + static_cast<int64_t>(nstarts - 1) * l + static_cast<int64_t>(fd.chips) * spc, lo,
        count);
    // run[n - lo]: the sum of x[m] e^(j w m) for lo <= m < n. The phasor is
    // set from sincos at the start of every block and turned within it.
    constexpr int64_t BLOCK = 256;
    run.resize(static_cast<size_t>(hi - lo) + 1);
    const double w = -TWO_PI * freq / baseband->rate;
    const std::complex<double> turn = std::polar(1.0, w);
    std::complex<double> sum = 0.0;
    run[0] = sum;
    for (int64_t b = lo; b < hi; b += BLOCK) {
        std::complex<double> ph = std::polar(1.0, w * static_cast<double>(b - lo));
        for (int64_t n = b; n < std::min(b + BLOCK, hi); ++n) {
            sum += std::complex<double>(baseband->iq[n][0], baseband->iq[n][1]) * ph;
            ph *= turn;
            run[static_cast<size_t>(n - lo + 1)] = sum;
        }
    }
    const double noise = kv_noise_at(spec, freq);
    float energies[KV_MAX_CHIPS];
    float soft[KV_MAX_PAIRS];
    for (int j = 0; j < nstarts; ++j) {
        const int64_t start = first + static_cast<int64_t>(j) * l;
        int chips = 0;
        for (int k = 0; k < fd.chips; ++k) {
            const int64_t a = start + static_cast<int64_t>(k) * spc;
            if (a < 0 || a > count - spc) {
                energies[k] = -1.0f;
                continue;
            }
            const size_t i0 = static_cast<size_t>(a - lo);
            energies[k] = static_cast<float>(std::norm(run[i0 + spc] - run[i0]));
            ++chips;
        }
        if (chips < min_chips) {
            scores[j] = EMPTY_SCORE;
            continue;
        }
        energies_to_soft(energies, fd.pairs, soft, noise, spec->rescale);
        scores[j] = frame_score(spec, soft, fd.pairs);
    }
}

// The turns of the offsets +-1 and +-2 steps of a five-frequency group, per
// sample of a chip: cos and sin of i theta m (i = 1, 2; m = 0 .. spc - 1).
struct offset_turns {
    std::vector<double> c1, s1, c2, s2;
    offset_turns(int spc, double step_hz, double rate)
        : c1(static_cast<size_t>(spc)), s1(c1.size()), c2(c1.size()), s2(c1.size())
    {
        const double theta = -TWO_PI * step_hz / rate;
        for (int m = 0; m < spc; ++m) {
            c1[static_cast<size_t>(m)] = std::cos(theta * m);
            s1[static_cast<size_t>(m)] = std::sin(theta * m);
            c2[static_cast<size_t>(m)] = std::cos(2.0 * theta * m);
            s2[static_cast<size_t>(m)] = std::sin(2.0 * theta * m);
        }
    }
};

// try_hyp for the five hypotheses (start, freq + i x step, drift), i = -2 .. 2,
// in that order. Each sample of a chip is mixed down once, to y at its tone
// for i = 0; the sums at +-i then share four products with a table of turns,
// y (c + j s) and y (c - j s): about a third of the work of five separate sums.
void try_five(const kv_baseband* baseband, const kv_spec* spec, int64_t start, int min_chips,
              kv_hyp* best, double freq, double step_hz, double drift, const offset_turns& turns)
{
    const frame_dims fd = dims_of(spec);
    const int spc = spec->spc, nchips = fd.chips;
    const int64_t count = baseband->count;
    float energies[5][KV_MAX_CHIPS];
    int chips = 0;
    const chip_turns t = chip_turns_of(baseband->rate, spc, nchips, start, freq, drift);
    const double cd = t.cd, sd = t.sd;
    double c = t.c, sn = t.s;
    const double* c1 = turns.c1.data();
    const double* s1 = turns.s1.data();
    const double* c2 = turns.c2.data();
    const double* s2 = turns.s2.data();
    for (int k = 0; k < nchips; ++k) {
        const int64_t a = start + static_cast<int64_t>(k) * spc;
        if (a >= 0 && a <= count - spc) {
            const fftw_complex* x = baseband->iq + a;
            // Four phasors, each taking every fourth sample and turning by 4 w_k.
            constexpr int L = 4;
            double pr[L], pi[L];
            pr[0] = 1.0;
            pi[0] = 0.0;
            for (int j = 1; j < L; ++j) {
                pr[j] = pr[j - 1] * c - pi[j - 1] * sn;
                pi[j] = pr[j - 1] * sn + pi[j - 1] * c;
            }
            const double c4 = pr[L - 1] * c - pi[L - 1] * sn;
            const double s4 = pr[L - 1] * sn + pi[L - 1] * c;
            double sr = 0, si = 0, a1 = 0, b1 = 0, g1 = 0, h1 = 0, a2 = 0, b2 = 0, g2 = 0, h2 = 0;
            auto add = [&](int m, double r, double q) {
                sr += r;
                si += q;
                a1 += r * c1[m];
                b1 += q * s1[m];
                g1 += r * s1[m];
                h1 += q * c1[m];
                a2 += r * c2[m];
                b2 += q * s2[m];
                g2 += r * s2[m];
                h2 += q * c2[m];
            };
            int m = 0;
            for (; m + L <= spc; m += L)
                for (int j = 0; j < L; ++j) {
                    const double xr = x[m + j][0], xi = x[m + j][1];
                    add(m + j, xr * pr[j] - xi * pi[j], xr * pi[j] + xi * pr[j]);
                    const double u = pr[j] * c4 - pi[j] * s4;
                    pi[j] = pr[j] * s4 + pi[j] * c4;
                    pr[j] = u;
                }
            // The first phasor now stands at w_k m: the last samples one by one.
            double qr = pr[0], qi = pi[0];
            for (; m < spc; ++m) {
                add(m, x[m][0] * qr - x[m][1] * qi, x[m][0] * qi + x[m][1] * qr);
                const double u = qr * c - qi * sn;
                qi = qr * sn + qi * c;
                qr = u;
            }
            energies[2][k] = static_cast<float>(sr * sr + si * si);
            energies[3][k] = static_cast<float>((a1 - b1) * (a1 - b1) + (g1 + h1) * (g1 + h1));
            energies[1][k] = static_cast<float>((a1 + b1) * (a1 + b1) + (h1 - g1) * (h1 - g1));
            energies[4][k] = static_cast<float>((a2 - b2) * (a2 - b2) + (g2 + h2) * (g2 + h2));
            energies[0][k] = static_cast<float>((a2 + b2) * (a2 + b2) + (h2 - g2) * (h2 - g2));
            ++chips;
        } else {
            for (auto& e : energies)
                e[k] = -1.0f;
        }
        const double u = c * cd - sn * sd;
        sn = c * sd + sn * cd;
        c = u;
    }
    if (chips < min_chips)
        return;
    for (int i = 0; i < 5; ++i)
        keep_if_better(spec, energies[i], chips, start, freq + (i - 2) * step_hz, drift, best);
}

}  // namespace

int kv_refine(const kv_baseband* baseband, const kv_spec* spec, const kv_cand* cand, kv_hyp* out,
              double drift_max, double edge)
{
    if (!spec || !cand || !out)
        return -1;
    const frame_dims fd = dims_of(spec);
    const int min_chips = min_chips_for(fd.chips, edge);
    const int step = spec->step;
    const double df = spec->df;
    const int l = step > 3 ? step / 4 : 1;
    kv_hyp best{};
    best.score = EMPTY_SCORE;

    // 1: +-one position in steps of l samples, 9 frequencies a quarter bin apart.
    // Without spread the scores come from running sums, and the best
    // hypothesis (the first of the highest, in the order start, frequency)
    // is measured again as every other one is.
    const int64_t s0 = cand->pos * step;
    const bool direct_sums = spec->spread <= 0 && baseband && baseband->iq && !baseband->fold &&
                             spec->spc > 0 && baseband->rate > 0;
    if (direct_sums) {
        const int nstarts = 2 * step / l + 1;
        std::vector<double> scores(static_cast<size_t>(9 * nstarts));
        std::vector<std::complex<double>> run;
        for (int i = -4; i <= 4; ++i)
            undrifted_scores(baseband, spec, s0 - step, l, nstarts, min_chips,
                             cand->f + i * df / 4.0, scores.data() + (i + 4) * nstarts, run);
        double top = EMPTY_SCORE;
        int top_j = -1, top_i = 0;
        for (int j = 0; j < nstarts; ++j)
            for (int i = 0; i < 9; ++i)
                if (scores[static_cast<size_t>(i * nstarts + j)] > top) {
                    top = scores[static_cast<size_t>(i * nstarts + j)];
                    top_j = j;
                    top_i = i;
                }
        if (top_j >= 0)
            try_hyp(baseband, spec, s0 - step + static_cast<int64_t>(top_j) * l, min_chips, &best,
                    cand->f + (top_i - 4) * df / 4.0, 0.0);
    } else {
        for (int h = -step; h <= step; h += l)
            for (int i = -4; i <= 4; ++i)
                try_hyp(baseband, spec, s0 + h, min_chips, &best, cand->f + i * df / 4.0, 0.0);
    }
    if (best.score <= -1e299)
        return -1;

    // 2: drift in units of half a bin over the frame, at most 12 steps each way.
    if (drift_max > 0 && std::isfinite(drift_max) && fd.chips > 0) {
        double r = (df / 2.0) / (fd.chips * spec->chip);
        double u_d = std::ceil(drift_max / r);
        if (u_d > 12) {
            u_d = 12;
            r = drift_max / 12.0;
        }
        const int u = static_cast<int>(u_d);
        const int64_t sb = best.start;
        const double fb = best.freq;
        if (direct_sums) {
            const offset_turns turns(spec->spc, df / 4.0, baseband->rate);
            for (int d = -u; d <= u; ++d)
                if (d != 0)
                    try_five(baseband, spec, sb, min_chips, &best, fb, df / 4.0, d * r, turns);
        } else {
            for (int d = -u; d <= u; ++d) {
                if (d == 0)
                    continue;
                for (int i = -2; i <= 2; ++i)
                    try_hyp(baseband, spec, sb, min_chips, &best, fb + i * df / 4.0, d * r);
            }
        }
    }

    // 3: finer time and a sixteenth of a bin.
    const int64_t s1 = best.start;
    const double f1 = best.freq, d1 = best.drift;
    const int l2 = l > 3 ? l / 4 : 1;
    if (direct_sums) {
        const offset_turns turns(spec->spc, df / 16.0, baseband->rate);
        for (int t = -l; t <= l; t += l2)
            try_five(baseband, spec, s1 + t, min_chips, &best, f1, df / 16.0, d1, turns);
    } else {
        for (int t = -l; t <= l; t += l2)
            for (int i = -2; i <= 2; ++i)
                try_hyp(baseband, spec, s1 + t, min_chips, &best, f1 + i * df / 16.0, d1);
    }

    *out = best;
    return 0;
}

int kv_fit_shift(const kv_baseband* baseband, const kv_spec* spec, const kv_hyp* hyp, int shift,
                 kv_hyp* out, double edge)
{
    if (!spec || !hyp || !out)
        return -1;
    if (out != hyp)
        *out = *hyp;
    const frame_dims fd = dims_of(spec);
    out->start = hyp->start + static_cast<int64_t>(shift) * spec->spc;
    out->frame_chips = fd.chips;
    out->chips =
        kv_chip_energies_sp(baseband, spec, out->start, out->energies, out->freq, out->drift);
    if (out->chips < min_chips_for(fd.chips, edge))
        return -1;
    energies_to_soft(out->energies, fd.pairs, out->soft, out->noise, spec->rescale);
    out->score = frame_score(spec, out->soft, fd.pairs);
    return 0;
}

// ---- SNR ------------------------------------------------------------------------

double kv_estimate_snr(const kv_hyp* hyp, const uint8_t* pattern, double chip_s)
{
    if (!hyp || !pattern || hyp->frame_chips <= 0 || !(chip_s > 0))
        return SNR_NONE;
    const int chips = std::min(hyp->frame_chips, KV_MAX_CHIPS);
    double on = 0.0, off = 0.0;
    int n_on = 0, n_off = 0;
    for (int k = 0; k < chips; ++k) {
        const float e = hyp->energies[k];
        if (!(e >= 0.0f))
            continue;
        if (pattern[k]) {
            on += e;
            ++n_on;
        } else {
            off += e;
            ++n_off;
        }
    }
    if (n_on == 0 || n_off == 0)
        return SNR_NONE;
    const double mean_off = off / n_off;
    if (!(mean_off > 0.0))
        return SNR_NONE;  // no noise reference at all
    double ratio = (on / n_on - mean_off) / mean_off;
    if (hyp->spread_factor > 0)
        ratio *= hyp->spread_factor;
    return ratio_to_db(ratio, chip_s);
}

double kv_estimate_snr_bb(const kv_baseband* baseband, const kv_spec* spec, const kv_hyp* hyp,
                          const uint8_t* pattern, double chip_s)
{
    const double fallback = kv_estimate_snr(hyp, pattern, chip_s);
    if (!spec || spec->spread != 0 || spec->spc <= 15)
        return fallback;
    if (!hyp || !pattern || hyp->frame_chips <= 0 || !(chip_s > 0))
        return SNR_NONE;
    if (!baseband || !baseband->iq || !(baseband->rate > 0) || baseband->fold)
        return fallback;  // a fold has no one stretch of samples beside the carrier
    const int chips = std::min(hyp->frame_chips, KV_MAX_CHIPS);
    const int n = spec->spc;
    const double rate = baseband->rate;

    double e_on = 0.0;
    int n_on = 0;
    for (int k = 0; k < chips; ++k)
        if (pattern[k] && hyp->energies[k] >= 0.0f) {
            e_on += hyp->energies[k];
            ++n_on;
        }
    if (n_on == 0)
        return SNR_NONE;

    std::vector<double> values;
    try {
        values.reserve(static_cast<size_t>(n_on) * n);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return fallback;
    }
    kv_fftw_buf<fftw_complex> in = kv_fftw_alloc<fftw_complex>(n);
    kv_fftw_buf<fftw_complex> out = kv_fftw_alloc<fftw_complex>(n);
    if (!in || !out)
        return fallback;
    {
        kv_plan plan = kv_plan_dft_1d(n, in.get(), out.get(), FFTW_FORWARD);
        if (!plan)
            return fallback;
        const double t_mid = (chips * n / 2.0 + static_cast<double>(hyp->start)) / rate;
        for (int j = 1; j < chips; ++j) {
            if (!pattern[j] || !pattern[j - 1] || !(hyp->energies[j] >= 0.0f) ||
                !(hyp->energies[j - 1] >= 0.0f))
                continue;
            // One chip that runs from the middle of chip j-1 to the middle of chip j:
            // the carrier stays on throughout, no keying edge inside.
            const int64_t ws = hyp->start + static_cast<int64_t>(j - 1) * n + n / 2;
            if (ws < 0 || ws > baseband->count - n)
                continue;
            const double h =
                hyp->freq + hyp->drift * ((static_cast<double>(ws) + n / 2.0) / rate - t_mid);
            const double w = -TWO_PI * h / rate;
            const double wr = std::cos(w), wi = std::sin(w);
            const fftw_complex* x = baseband->iq + ws;
            double ar, ai;
            tone_sum(x, n, w, ar, ai);
            ar /= n;
            ai /= n;
            // Residual x - A e^(+jwk): the conjugate phasor of the same recursion.
            double pr = 1.0, pi = 0.0;
            for (int k = 0; k < n; ++k) {
                in[k][0] = x[k][0] - (ar * pr + ai * pi);
                in[k][1] = x[k][1] - (ai * pr - ar * pi);
                const double t = pr * wr - pi * wi;
                pi = pr * wi + pi * wr;
                pr = t;
            }
            fftw_execute(plan.get());
            const int64_t u = static_cast<int64_t>(std::llround(h * n / rate));
            const int64_t um = ((u % n) + n) % n;
            for (int k = 0; k < n; ++k) {
                const int64_t d = ((k - um) % n + n) % n;
                if (std::min<int64_t>(d, n - d) > SNR_GUARD_BINS)
                    values.push_back(sq_mag(out[k]));
            }
        }
    }  // plan destroyed under the lock
    const int64_t count = static_cast<int64_t>(values.size());
    if (count < SNR_MIN_VALUES)
        return fallback;
    auto mid = values.begin() + count / 2;
    std::nth_element(values.begin(), mid, values.end());
    const double noise = *mid / LN2;
    if (!(noise > 0.0))
        return fallback;
    return ratio_to_db((e_on / n_on - noise) / noise, chip_s);
}
