#include "pi4/pi4known.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "core/kvbb.h"
#include "core/kvoom.h"
#include "pi4/pi4demod.h"
#include "pi4/pi4sync.h"

namespace {

constexpr int STEP = 200;                     // grid step, samples (1/60 s)
constexpr int Q = PI4_SYMBOL_SAMPLES / STEP;  // grid steps per symbol
constexpr int TONES = 4;
// Each symbol's energy is compared against the other tones and the bins a
// quarter and a half tone spacing away: 16 lines 40 bins (58.6 Hz) apart,
// far enough to be independent in noise and to hold none of the frame's power.
constexpr int LINE_BINS = PI4_TONE_BINS / 4;
constexpr int LINES = 4 * TONES;
constexpr int SPAN_BINS = (LINES - 1) * LINE_BINS;     // 600: the highest line above tone 0
constexpr int MAX_BIN = PI4_SYNC_FFT / 2 - SPAN_BINS;  // tone-0 bins searched: up to 3496
constexpr int SENT = PI4_SYMBOLS;                      // powers on the sent tones
constexpr int OTHERS = (LINES - 1) * PI4_SYMBOLS;      // powers on the other lines
constexpr double FRAME_S = PI4_SYMBOLS / 6.0;
constexpr double NEAR_HZ = 6.0;  // one tone's width: hits closer are one place
constexpr double DEFAULT_FA = 1e-6;
// Bins either side of a tone where a symbol's own spectrum has its first null
// (6 Hz): energy there is another signal's, such as a strong frame a few
// hertz away that leaks into the tones.
constexpr int NEAR_BINS = 4;

// acc[b] += row[b] for b < n; the column loops of the search must vectorise.
void add_row(float* __restrict acc, const float* __restrict row, int n)
{
    for (int b = 0; b < n; ++b)
        acc[b] += row[b];
}

// Upper tail of Beta(SENT, OTHERS) at r: P(Binomial(SENT + OTHERS - 1, r) <= SENT - 1).
double beta_tail(double r)
{
    if (r <= 0)
        return 1.0;
    if (r >= 1)
        return 0.0;
    // log of the Binomial(n, r) probability of k, with log C(n, k) summed up
    // term by term (std::lgamma writes the global signgam: not thread-safe).
    const int n = SENT + OTHERS - 1;
    double top = -1e300, log_choose = 0.0;
    std::vector<double> terms(SENT);
    for (int k = 0; k < SENT; ++k) {
        if (k > 0)
            log_choose +=
                std::log(static_cast<double>(n - k + 1)) - std::log(static_cast<double>(k));
        terms[k] = log_choose + k * std::log(r) + (n - k) * std::log1p(-r);
        top = std::max(top, terms[k]);
    }
    double sum = 0.0;
    for (double t : terms)
        sum += std::exp(t - top);
    return std::exp(top + std::log(sum));
}

// Mean and standard deviation of Beta(SENT, OTHERS).
constexpr double R_MEAN = static_cast<double>(SENT) / (SENT + OTHERS);
const double R_SIGMA =
    std::sqrt(static_cast<double>(SENT) * OTHERS /
              ((SENT + OTHERS) * static_cast<double>(SENT + OTHERS) * (SENT + OTHERS + 1)));

struct measure {
    double r = 0;   // share on the sent tones
    double zd = 0;  // data tones: sent against the other tone of its sync bit
    double zs = 0;  // sync tones: sent against the other tone of its data bit
    double zi = 0;  // the two tones of the other sync bit against the lines between tones
    double zt = 0;  // the busiest tone where the message sends another, likewise
    double zw = 0;  // the other tone of each sent sync bit, likewise
    double zn = 0;  // NEAR_BINS either side of every tone, likewise
};

// The statistics of a known frame starting at sample s0 with tone 0 at f0;
// with_lines also measures the lines between the tones (zi).
measure measure_frame(const float* xf, int64_t s0, double f0, const uint8_t* symbols,
                      bool with_lines)
{
    double sent = 0, total = 0, data = 0, sync = 0, idle = 0, wrong = 0, near = 0;
    double between[LINES - TONES] = {};  // each line between the tones
    double tone_idle[TONES] = {};        // each tone in the symbols that send another
    int tone_count[TONES] = {};
    for (int j = 0; j < PI4_SYMBOLS; ++j) {
        const float* x = xf + s0 + static_cast<int64_t>(j) * PI4_SYMBOL_SAMPLES;
        double e[TONES];
        pi4_tone_energies(x, f0, e);
        const int s = symbols[j] & 3;
        sent += e[s];
        total += e[0] + e[1] + e[2] + e[3];
        data += e[s] - e[s ^ 2];
        sync += e[s] - e[s ^ 1];
        idle += e[s ^ 1] + e[s ^ 3];  // a frame of this message has no energy there
        wrong += e[s ^ 2];
        for (int k = 0; k < TONES; ++k)
            if (k != s) {
                tone_idle[k] += e[k];
                ++tone_count[k];
            }
        for (int side = -1; with_lines && side <= 1; side += 2) {
            pi4_tone_energies(x, f0 + side * NEAR_BINS * PI4_BIN_HZ, e);
            near += e[0] + e[1] + e[2] + e[3];
        }
        for (int l = 1; with_lines && l < LINES / TONES; ++l) {
            pi4_tone_energies(x, f0 + l * LINE_BINS * PI4_BIN_HZ, e);
            for (int k = 0; k < TONES; ++k)
                between[(l - 1) * TONES + k] += e[k];
        }
    }
    measure m;
    m.r = total > 0 ? sent / total : 0.0;
    const double mu = idle / (2.0 * PI4_SYMBOLS);
    const double unit = std::sqrt(2.0 * PI4_SYMBOLS) * mu;
    m.zd = mu > 0 ? data / unit : 0.0;
    m.zs = mu > 0 ? sync / unit : 0.0;
    // The noise per symbol: the median line, so that a carrier or another
    // signal on a few of the lines does not raise the noise the tests use.
    std::sort(between, between + (LINES - TONES));
    const double mu_between =
        0.5 * (between[(LINES - TONES) / 2 - 1] + between[(LINES - TONES) / 2]) / PI4_SYMBOLS;
    m.zi = mu_between > 0 ? (mu - mu_between) / mu_between * std::sqrt(2.0 * PI4_SYMBOLS) : 0.0;
    // The busiest tone where the message leaves it empty, less the leakage of
    // the frame's own symbols (a share of its sent tones' excess).
    const double sent_excess = sent / PI4_SYMBOLS - mu_between;
    // The other tone of each sent sync bit, less the same leakage.
    m.zw = mu_between > 0
               ? (wrong / PI4_SYMBOLS - mu_between - PI4_TONE_LEAK * std::max(sent_excess, 0.0)) /
                     mu_between * std::sqrt(1.0 * PI4_SYMBOLS)
               : 0.0;
    // Beside the tones, where the frame's own symbols have their first null.
    m.zn = mu_between > 0 ? (near / (2 * TONES * PI4_SYMBOLS) - mu_between -
                             PI4_TONE_LEAK * std::max(sent_excess, 0.0)) /
                                mu_between * std::sqrt(2.0 * TONES * PI4_SYMBOLS)
                          : 0.0;
    m.zt = 0.0;
    for (int k = 0; k < TONES && mu_between > 0; ++k) {
        if (tone_count[k] == 0)
            continue;
        const double excess =
            tone_idle[k] / tone_count[k] - mu_between - PI4_TONE_LEAK * std::max(sent_excess, 0.0);
        m.zt = std::max(m.zt, excess / mu_between * std::sqrt(static_cast<double>(tone_count[k])));
    }
    return m;
}

// Messages of other stations, for the data test against other frames at a
// hit's place: callsign-like texts (one or two letters, a digit, one to
// three letters), made once from a fixed seed.
constexpr int DECOYS = 256;

struct decoy_set {
    uint8_t symbols[DECOYS][PI4_SYMBOLS];
    decoy_set()
    {
        uint64_t state = 0x5049344b4e4f574eull;
        auto next = [&state](int n) {
            state += 0x9e3779b97f4a7c15ull;  // splitmix64
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return static_cast<int>((z ^ (z >> 31)) % static_cast<uint64_t>(n));
        };
        for (auto& d : symbols) {
            char text[PI4_MESSAGE_LEN + 1] = {};
            int len = 0;
            for (int k = 1 + next(2); k > 0; --k)
                text[len++] = static_cast<char>('A' + next(26));
            text[len++] = static_cast<char>('0' + next(10));
            for (int k = 1 + next(3); k > 0; --k)
                text[len++] = static_cast<char>('A' + next(26));
            pi4_make_symbols(text, d);
        }
    }
};

// The data tones of the known message at s0, f0 against those of the decoys
// there, in standard deviations of the decoys: every frame shares the sync
// bits, so a frame of another message (or the leakage of one) lifts the
// known message's sync tones and half its data tones; its data bits differ
// in part from any one message's, which the decoys measure at that place.
double data_rival_z(const float* xf, int64_t s0, double f0, const uint8_t* symbols)
{
    static const decoy_set decoys;
    double v[PI4_SYMBOLS];  // the sent data tone against the other of its sync bit
    double own = 0;
    for (int j = 0; j < PI4_SYMBOLS; ++j) {
        double e[TONES];
        pi4_tone_energies(xf + s0 + static_cast<int64_t>(j) * PI4_SYMBOL_SAMPLES, f0, e);
        const int s = symbols[j] & 3;
        v[j] = e[s] - e[s ^ 2];
        own += v[j];
    }
    double sum = 0, sum2 = 0;
    for (const auto& d : decoys.symbols) {
        double z = 0;
        for (int j = 0; j < PI4_SYMBOLS; ++j)
            z += ((d[j] ^ symbols[j]) & 2) ? -v[j] : v[j];
        sum += z;
        sum2 += z * z;
    }
    const double mean = sum / DECOYS;
    const double sd = std::sqrt(std::max(sum2 / DECOYS - mean * mean, 0.0));
    return sd > 0 ? (own - mean) / sd : 0.0;
}

struct cell {
    float r;
    int32_t known;
    int32_t t;  // grid position
    int32_t b;  // bin from the lowest searched
};

}  // namespace

int pi4_known_messages(const char (*names)[12], int count, pi4_known_msg* out)
{
    int n = 0;
    for (int i = 0; i < count && names; ++i) {
        const size_t len = strnlen(names[i], 12);
        bool ok = len >= 1 && len <= PI4_MESSAGE_LEN;
        for (size_t c = 0; ok && c < len; ++c)
            ok = pi4_char_value(names[i][c]) >= 0;
        if (!ok)
            continue;
        pi4_known_msg& m = out[n++];
        std::memset(m.text, 0, sizeof m.text);
        std::memcpy(m.text, names[i], len);
        pi4_make_symbols(m.text, m.symbols);
    }
    return n;
}

double pi4_known_threshold(double trials, double false_alarms)
{
    const double p = (false_alarms > 0 ? false_alarms : DEFAULT_FA) / std::max(trials, 1.0);
    double lo = R_MEAN, hi = 1.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (beta_tail(mid) > p)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

int pi4_known_search(const double* x, const float* xf, int64_t n, double lo, double hi,
                     double f_center, double f_range, const pi4_known_msg* known, int count,
                     double false_alarms, pi4_known_hit* hits, int max_hits, double* threshold_out)
{
    if (threshold_out)
        *threshold_out = 0;
    if (!x || !xf || !known || count <= 0 || max_hits <= 0 || !hits || n <= 0 || !(lo >= 0) ||
        !(hi >= lo))
        return 0;
    const double first_d = std::round(lo * PI4_RATE);
    if (!(first_d < static_cast<double>(n)))
        return 0;
    const int64_t first = static_cast<int64_t>(first_d);
    // Starts: the grid from lo up to hi, while the frame fits.
    const double span = std::min((hi - lo) * PI4_RATE, static_cast<double>(n));
    int64_t starts = static_cast<int64_t>(span) / STEP + 1;
    starts = std::min(starts, (n - first - PI4_FRAME_SAMPLES) / STEP + 1);
    if (starts < 1)
        return 0;
    const double want_lo = std::round((f_center - f_range) / PI4_BIN_HZ);
    const double want_hi = std::round((f_center + f_range) / PI4_BIN_HZ);
    if (std::isnan(want_lo) || std::isnan(want_hi))
        return 0;
    const double blo_d = std::max(0.0, want_lo),
                 bhi_d = std::min(static_cast<double>(PI4_MAX_BIN), want_hi);
    if (bhi_d < blo_d)
        return 0;
    const int blo = static_cast<int>(blo_d);
    const int nb = static_cast<int>(bhi_d) - blo + 1;
    const int width = nb + SPAN_BINS;  // stored bins from blo
    const int64_t positions = starts + static_cast<int64_t>(PI4_SYMBOLS - 1) * Q;

    // Every cell counts as a trial: neighbouring cells are correlated, but
    // so deep in the tail the exceedances of a search come close to that
    // count (measured: 0.7 of it on noise), and the sum bounds the chance of any.
    const double trials = static_cast<double>(starts) * nb * count;
    const double r0 = pi4_known_threshold(trials, false_alarms);
    if (threshold_out)
        *threshold_out = r0;

    // Powers of every grid position, and their sum over the 16 lines.
    std::unique_ptr<float[]> pw(new (kv_nothrow) float[static_cast<size_t>(positions) * width]);
    std::unique_ptr<float[]> all(new (kv_nothrow) float[static_cast<size_t>(positions) * nb]);
    if (!pw || !all)
        return -1;
    pi4_symbol_fft fft;
    if (!fft.ok())
        return -1;
    for (int64_t g = 0; g < positions; ++g) {
        const fftw_complex* out = fft.run(x + first + g * STEP);
        float* row = pw.get() + g * width;
        for (int c = 0; c < width; ++c)
            row[c] = static_cast<float>(pi4_power(out[blo + c]));
        float* a = all.get() + g * nb;
        std::fill(a, a + nb, 0.0f);
        for (int l = 0; l < LINES; ++l)
            add_row(a, row + l * LINE_BINS, nb);
    }

    // Every cell above the threshold is a candidate.
    std::vector<cell> cells;
    std::vector<float> total(static_cast<size_t>(nb)), sent(static_cast<size_t>(nb));
    try {
        for (int64_t t = 0; t < starts; ++t) {
            std::fill(total.begin(), total.end(), 0.0f);
            for (int j = 0; j < PI4_SYMBOLS; ++j) {
                add_row(total.data(), all.get() + (t + j * Q) * nb, nb);
            }
            for (int m = 0; m < count; ++m) {
                std::fill(sent.begin(), sent.end(), 0.0f);
                for (int j = 0; j < PI4_SYMBOLS; ++j) {
                    add_row(sent.data(),
                            pw.get() + (t + j * Q) * width + known[m].symbols[j] * PI4_TONE_BINS,
                            nb);
                }
                for (int b = 0; b < nb; ++b) {
                    if (!(total[b] > 0))
                        continue;
                    const float r = sent[b] / total[b];
                    if (r >= r0)
                        cells.push_back({r, m, static_cast<int32_t>(t), b});
                }
            }
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    std::sort(cells.begin(), cells.end(), [](const cell& a, const cell& b) {
        if (a.r != b.r)
            return a.r > b.r;
        if (a.known != b.known)
            return a.known < b.known;
        if (a.t != b.t)
            return a.t < b.t;
        return a.b < b.b;
    });

    // One hit per place: frames that overlap in time within one tone's width.
    int held = 0;
    for (const cell& c : cells) {
        if (held == max_hits)
            break;
        const double t = static_cast<double>(first + static_cast<int64_t>(c.t) * STEP) / PI4_RATE;
        const double f0 = (blo + c.b) * PI4_BIN_HZ;
        bool near = false;
        for (int k = 0; k < held && !near; ++k)
            near = std::fabs(hits[k].t - t) < FRAME_S && std::fabs(hits[k].f0 - f0) < NEAR_HZ;
        if (near)
            continue;
        pi4_known_hit& h = hits[held++];
        h.known = c.known;
        h.t = t;
        h.f0 = f0;
        h.r = c.r;
        h.z = (c.r - R_MEAN) / R_SIGMA;
        h.zd = 0;
        h.zs = 0;
        h.zi = 0;
        h.zt = 0;
        h.zw = 0;
        h.zr = 0;
        h.zn = 0;
    }
    return held;
}

int pi4_known_refine(const float* xf, int64_t n, const pi4_known_msg& known, pi4_known_hit* hit)
{
    const int64_t s = std::llround(hit->t * PI4_RATE);
    measure best;
    best.r = -1;
    int64_t best_s = s;
    double best_f = hit->f0;
    // Time in tenths of a grid step, then frequency in fifths of a bin.
    auto consider = [&](int64_t s0, double f0) {
        if (s0 < 0 || s0 + PI4_FRAME_SAMPLES > n)
            return;
        const measure m = measure_frame(xf, s0, f0, known.symbols, false);
        if (m.r > best.r) {
            best = m;
            best_s = s0;
            best_f = f0;
        }
    };
    for (int dt = -STEP / 2; dt <= STEP / 2; dt += STEP / 10)
        consider(s + dt, hit->f0);
    for (int df = -2; df <= 2; ++df)
        if (df != 0)
            consider(best_s, hit->f0 + df * PI4_BIN_HZ / 5.0);
    if (best.r < 0)
        return -1;
    best = measure_frame(xf, best_s, best_f, known.symbols, true);
    hit->t = static_cast<double>(best_s) / PI4_RATE;
    hit->f0 = best_f;
    hit->zd = best.zd;
    hit->zs = best.zs;
    hit->zi = best.zi;
    hit->zt = best.zt;
    hit->zw = best.zw;
    hit->zn = best.zn;
    hit->zr = data_rival_z(xf, best_s, best_f, known.symbols);
    return 0;
}
