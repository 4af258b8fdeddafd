/*
 * Finds how often a keyed frame repeats in a block and merges the repeats into something that
 * looks like one stronger frame. The period search works on chip contrast in a spectrogram, first
 * on a coarse grid by FFT and then position by position. A period it returns, with its bin group,
 * is the input for weighing the frames, and those weights drive both merges, of spectrogram rows
 * and of chip energies. Both merges take the noise level off before weighting and divide by the
 * root of the summed squared weights of the frames that contributed, so the noise spread stays
 * that of one frame. Nothing is kept between calls.
 */
#include "core/kvfold.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr int GROUP_BINS = 4;            // bins summed: a keyed chip spreads over a few
constexpr double CHI1_MEDIAN = 0.45494;  // median of a chi-square of one degree
// For a true period the odd multiples hold about half of the products or more, so their z is near
// 0.71 of the whole or above; for two beacons taking turns it is near 0.
constexpr double ODD_SHARE = 0.35;       // z of the odd multiples a period needs, of its z

// Contrast of neighbouring chips at position x, bin b: p(x + 1 chip) - p(x).
inline float contrast(const kv_spec* spec, int64_t x, int b)
{
    // The caller keeps x below contrast_count(), otherwise the row one chip later lies past the
    // map.
    const float* p = spec->power;
    return p[(x + spec->ppc) * spec->nbins + b] - p[x * spec->nbins + b];
}

// Positions where the contrast is defined.
int64_t contrast_count(const kv_spec* spec) { return std::max<int64_t>(spec->npos - spec->ppc, 0); }

// Autocorrelation of the contrast at one lag, summed over the group of bins
// from b (full resolution).
double lag_sum(const kv_spec* spec, int b, int64_t lag)
{
    // Counts positions, not quarter chips as in the FFT search, so refined() can compare lags one
    // position apart.
    const int64_t n = contrast_count(spec);
    const int hi = std::min(b + GROUP_BINS, spec->nbins);
    double s = 0.0;
    for (int64_t x = 0; x + lag < n; ++x)
        for (int c = b; c < hi; ++c)
            s += static_cast<double>(contrast(spec, x, c)) * contrast(spec, x + lag, c);
    return s;
}

}  // namespace

int kv_fold_periods(const kv_spec* spec, int64_t min_period, const int64_t* priors, int npriors,
                    double z_min, int max_out, kv_period* out)
{
    if (!spec || !spec->power || max_out <= 0 || !out || spec->ppc <= 0 || spec->nbins < 2)
        return 0;
    // All lags of the coarse search are in steps of q positions; refined() goes back to single
    // positions.
    const int q = std::max(1, spec->ppc / 4);  // a quarter chip
    const int64_t n = contrast_count(spec) / q;
    // Rounded up so that p * q never falls below min_period: with q = 4, a min_period of 4001
    // gives p_min = 1001, which is 4004 positions.
    const int64_t p_min = std::max<int64_t>(1, (min_period + q - 1) / q);
    // Ensures that at least the shortest period has its second multiple inside the map, and that
    // the noise estimate below has lags to work on.
    if (n < 2 * p_min + 2)
        return 0;
    // Padding to at least 2 n keeps the circular correlation from wrapping, so each lag below n is
    // a plain sum of n - l products.
    int64_t nfft = 1;
    while (nfft < 2 * n)
        nfft *= 2;
    // The next power of two would no longer fit the int length given to the plans.
    if (nfft > (1 << 30))
        return 0;
    // With an odd number of bins the last one takes no part in the coarse search.
    const int pairs = spec->nbins / 2;
    try {
        // r[g][l]: autocorrelation of bins 2g and 2g + 1 at lag l quarter chips,
        // from one complex transform of the pair (its real part is their sum).
        std::vector<std::vector<float>> r(static_cast<size_t>(pairs));
        kv_fftw_buf<fftw_complex> buf = kv_fftw_alloc<fftw_complex>(nfft);
        if (!buf)
            return -1;
        // Both plans work in place and are made before buf is filled, since FFTW planning may
        // overwrite its arrays; they are then reused for every pair.
        kv_plan fwd = kv_plan_dft_1d(static_cast<int>(nfft), buf.get(), buf.get(), FFTW_FORWARD);
        kv_plan bwd = kv_plan_dft_1d(static_cast<int>(nfft), buf.get(), buf.get(), FFTW_BACKWARD);
        if (!fwd || !bwd)
            return -1;
        for (int g = 0; g < pairs; ++g) {
            for (int64_t i = 0; i < nfft; ++i) {
                buf[i][0] = i < n ? contrast(spec, i * q, 2 * g) : 0.0;
                buf[i][1] = i < n ? contrast(spec, i * q, 2 * g + 1) : 0.0;
            }
            fftw_execute(fwd.get());
            // The squared magnitude of the spectrum transforms back to the autocorrelation; FFTW
            // does not normalise, hence the division by nfft below.
            for (int64_t i = 0; i < nfft; ++i) {
                buf[i][0] = buf[i][0] * buf[i][0] + buf[i][1] * buf[i][1];
                buf[i][1] = 0.0;
            }
            fftw_execute(bwd.get());
            r[g].resize(static_cast<size_t>(n));
            for (int64_t l = 0; l < n; ++l)
                r[g][l] = static_cast<float>(buf[l][0] / static_cast<double>(nfft));
        }
        // Per group of two pairs: the noise scale of a lag, then z per period.
        const int groups = std::max(1, pairs - 1);
        std::vector<double> best_z(static_cast<size_t>(n), -1e300), odd_z(static_cast<size_t>(n));
        std::vector<int> best_g(static_cast<size_t>(n), 0);
        std::vector<float> rg(static_cast<size_t>(n)), tmp;
        for (int g = 0; g < groups; ++g) {
            for (int64_t l = 0; l < n; ++l)
                rg[l] = r[g][l] + (g + 1 < pairs ? r[g + 1][l] : 0.0f);
            tmp.clear();
            // A noise lag sum has a variance proportional to its n - l products, so dividing its
            // square by that makes all lags comparable.
            for (int64_t l = p_min; l < n / 2; ++l)
                tmp.push_back(rg[l] * rg[l] / static_cast<float>(n - l));
            if (tmp.empty())
                continue;
            // The median is hardly moved by the few lags where a real repetition stands out, as a
            // mean would be; dividing by the chi-square median turns it into the variance per
            // product.
            std::nth_element(tmp.begin(), tmp.begin() + tmp.size() / 2, tmp.end());
            const double var = tmp[tmp.size() / 2] / CHI1_MEDIAN;
            // A flat group has no noise scale and would divide by zero below.
            if (!(var > 0.0))
                continue;
            for (int64_t p = p_min; p < n; ++p) {
                double s = 0.0, v = 0.0, so = 0.0, vo = 0.0;
                // Sums all multiples inside the map. With n = 1000 and p = 300 these are 300, 600
                // and 900, so v = 700 + 400 + 100 = 1200 and, for the odd ones, vo = 800.
                for (int64_t k = 1; k * p < n; ++k) {
                    s += rg[k * p];
                    v += static_cast<double>(n - k * p);
                    if (k % 2) {
                        so += rg[k * p];
                        vo += static_cast<double>(n - k * p);
                    }
                }
                const double z = s / std::sqrt(var * v);
                // The group with the best z represents the period, and odd_z must come from that
                // same group to be comparable with it.
                if (z > best_z[p]) {
                    best_z[p] = z;
                    best_g[p] = g;
                    odd_z[p] = so / std::sqrt(var * vo);
                }
            }
        }
        // Local maxima, best first; not a multiple of a better one, and with
        // evidence in its odd multiples when it has even ones.
        std::vector<int64_t> peaks;
        for (int64_t p = p_min; p < n; ++p) {
            if (!(best_z[p] >= z_min))
                continue;
            bool top = true;
            for (int64_t d = -2; d <= 2 && top; ++d)
                if (d && p + d >= p_min && p + d < n && best_z[p + d] > best_z[p])
                    top = false;
            // The odd-multiples test applies only when the third multiple lies in the map (3 p <
            // n); with fewer, the odd sum is the first lag alone.
            if (top && (3 * p >= n || odd_z[p] >= ODD_SHARE * best_z[p]))
                peaks.push_back(p);
        }
        std::stable_sort(peaks.begin(), peaks.end(),
                         [&](int64_t a, int64_t b) { return best_z[a] > best_z[b]; });
        // To one position: the lag sums of the multiples at full resolution.
        const int64_t n_full = contrast_count(spec);
        // Tries every position within one coarse step of p; d = 0 always satisfies min_period
        // because p is at least p_min. The z returned remains that of the coarse grid.
        auto refined = [&](int64_t p) {
            const int b = 2 * best_g[p];
            double best = -1e300;
            int64_t best_p = p * q;
            for (int64_t d = -q; d <= q; ++d) {
                const int64_t pp = p * q + d;
                if (pp < min_period)
                    continue;
                double s = 0.0;
                for (int64_t k = 1; k * pp < n_full; ++k)
                    s += lag_sum(spec, b, k * pp);
                if (s > best) {
                    best = s;
                    best_p = pp;
                }
            }
            return kv_period{best_p, b, best_z[p]};
        };
        auto near_kept = [&](int64_t pp, int count, bool multiples) {
            for (int i = 0; i < count; ++i) {
                const double k =
                    std::round(static_cast<double>(pp) / static_cast<double>(out[i].period));
                // The tolerance grows with k because an error in the kept period is multiplied
                // too. With q = 2 and a kept period of 100, 204 is dropped (4 <= 6) while 208 is
                // not (8 > 6).
                if (multiples && k >= 2 && std::fabs(pp - k * out[i].period) <= (k + 1) * q)
                    return true;
                if (std::fabs(static_cast<double>(pp - out[i].period)) <= 2 * q)
                    return true;
            }
            return false;
        };
        // Slots are held back for the priors: max_out 4 with 2 priors leaves at most 2 for the
        // periods found by z.
        const int room = std::max(0, max_out - std::max(npriors, 0));
        int count = 0;
        for (const int64_t p : peaks) {
            if (count >= room)
                break;
            if (!near_kept(p * q, count, true))
                out[count++] = refined(p);
        }
        // Frames back to back: tried whatever their z, unless the odd
        // multiples show one to be half the period of beacons taking turns.
        for (int k = 0; k < npriors && priors; ++k) {
            // A prior is dropped when it is close to a kept period, but not for being a multiple
            // of one. Those accepted follow the found periods, so the output is not sorted by z as
            // a whole.
            const int64_t prior = priors[k];
            const int64_t pr = prior / q;
            if (prior <= 0 || count >= max_out || pr < p_min || pr >= n ||
                near_kept(prior, count, false))
                continue;
            const bool turns =
                best_z[pr] >= z_min && 3 * pr < n && odd_z[pr] < ODD_SHARE * best_z[pr];
            if (!turns)
                out[count++] = refined(pr);
        }
        return count;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void kv_fold_weights(const kv_spec* spec, const kv_period* p, int frames, double* weights)
{
    if (!weights || frames <= 0)
        return;
    // Every early return from here leaves all weights at 0, which the folds treat as no frame to
    // add.
    std::fill(weights, weights + frames, 0.0);
    if (!spec || !spec->power || !p || p->period <= 0)
        return;
    const int64_t n = contrast_count(spec);
    const int64_t w = p->period;
    const int hi = std::min(p->bin + GROUP_BINS, spec->nbins);
    const int bins = hi - p->bin;
    if (bins <= 0)
        return;
    // The contrast summed over the frames, then each frame against the rest.
    std::vector<double> sum(static_cast<size_t>(w * bins), 0.0);
    // A last frame cut off by the end of the map adds only the part that is there.
    for (int k = 0; k < frames; ++k)
        for (int64_t x = 0; x < w && k * w + x < n; ++x)
            for (int c = 0; c < bins; ++c)
                sum[x * bins + c] += contrast(spec, k * w + x, p->bin + c);
    double top = 0.0;
    for (int k = 0; k < frames; ++k) {
        double e = 0.0;
        for (int64_t x = 0; x < w && k * w + x < n; ++x)
            for (int c = 0; c < bins; ++c) {
                const double v = contrast(spec, k * w + x, p->bin + c);
                // Taking v out of the sum stops a frame from agreeing with itself. Contrasts 3, 3
                // and -1 in one cell sum to 5 and give 6, 6 and -6, hence weights 1, 1 and 0; a
                // single frame gets 0.
                e += v * (sum[x * bins + c] - v);
            }
        weights[k] = std::max(e, 0.0);
        top = std::max(top, weights[k]);
    }
    if (top > 0.0)
        for (int k = 0; k < frames; ++k)
            weights[k] /= top;
}

int kv_fold_spectrogram(const kv_spec* spec, int64_t period, int frames, const double* weights,
                        kv_spec* out)
{
    // out must be a different object from spec, because it is zeroed before spec is read.
    if (!out)
        return -1;
    *out = kv_spec{};
    if (!spec || !spec->power || !spec->noise || period <= 0 || frames <= 0 || !weights)
        return -1;
    // One period plus the longest frame, so that a frame starting anywhere in the first period is
    // complete in the fold where the map reaches that far.
    const int64_t rows =
        std::min<int64_t>(spec->npos, period + static_cast<int64_t>(KV_MAX_CHIPS) * spec->ppc);
    const int nb = spec->nbins;
    float* power = new (std::nothrow) float[static_cast<size_t>(rows * nb)];
    float* noise = new (std::nothrow) float[static_cast<size_t>(nb)];
    if (!power || !noise) {
        delete[] power;
        delete[] noise;
        return -1;
    }
    std::copy(spec->noise, spec->noise + nb, noise);
    for (int64_t x = 0; x < rows; ++x) {
        float* row = power + x * nb;
        std::fill(row, row + nb, 0.0f);
        // Counted per row, because later frames may run past the end of the map and then add
        // neither signal nor noise there.
        double w2 = 0.0;
        for (int k = 0; k < frames; ++k) {
            const int64_t y = x + k * period;
            if (weights[k] <= 0.0 || y >= spec->npos)
                continue;
            const float* src = spec->power + y * nb;
            // The map's noise mean is 1, so only the excess over it is weighted. Two frames of
            // power 4 with weight 1 give 1 + 6 / sqrt(2) = 5.24; a row without any frame becomes
            // 1.
            for (int b = 0; b < nb; ++b)
                row[b] += static_cast<float>(weights[k] * (src[b] - 1.0f));
            w2 += weights[k] * weights[k];
        }
        const double scale = w2 > 0.0 ? 1.0 / std::sqrt(w2) : 0.0;
        for (int b = 0; b < nb; ++b)
            row[b] = std::max(0.0f, static_cast<float>(1.0 + row[b] * scale));
    }
    *out = *spec;
    // The other fields are copied from spec, but both arrays are new, so out owns them
    // independently of spec.
    out->npos = rows;
    out->power = power;
    out->noise = noise;
    return 0;
}

int kv_fold_energies(const kv_baseband* baseband, int spc, int nchips, int64_t start, float* out,
                     double freq, double drift)
{
    const kv_fold* fold = baseband->fold;
    // With the fold cleared in this copy, kv_chip_energies measures the samples themselves instead
    // of coming back here.
    kv_baseband plain = *baseband;
    plain.fold = nullptr;
    nchips = std::min(nchips, KV_MAX_CHIPS);
    // Nearest bin to freq, with bin half at 0 Hz, clamped to the table; its noise floor serves all
    // chips and frames.
    const int64_t b = std::clamp<int64_t>(
        static_cast<int64_t>(std::llround(freq / fold->df)) + fold->half, 0, fold->nbins - 1);
    const double n = fold->noise ? fold->noise[b] : 0.0;
    double acc[KV_MAX_CHIPS] = {}, w2[KV_MAX_CHIPS] = {};
    float e[KV_MAX_CHIPS];
    for (int j = 0; j < fold->frames && j < KV_FOLD_MAX; ++j) {
        const double w = fold->weight[j];
        if (!(w > 0.0))
            continue;
        const int64_t off = fold->offset[j];
        // A later frame has drifted further: at 0.01 Hz/s, an offset of 6000 samples at 100 Hz is
        // 60 s and adds 0.6 Hz.
        const double f = freq + drift * static_cast<double>(off) / baseband->rate;
        if (kv_chip_energies(&plain, spc, nchips, start + off, e, f, drift) <= 0)
            continue;
        for (int k = 0; k < nchips; ++k)
            if (e[k] >= 0.0f) {
                acc[k] += w * (e[k] - n);
                w2[k] += w * w;
            }
    }
    int measured = 0;
    for (int k = 0; k < nchips; ++k) {
        if (w2[k] > 0.0) {
            // Clipped at 0 so that a measured chip cannot be mistaken for the -1 of an unmeasured
            // one. Two energies of 5 with weight 1 over a floor of 1 give 1 + 8 / sqrt(2) = 6.66.
            out[k] = static_cast<float>(std::max(0.0, n + acc[k] / std::sqrt(w2[k])));
            ++measured;
        } else {
            out[k] = -1.0f;
        }
    }
    return measured;
}
