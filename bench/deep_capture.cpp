// What the deep search's map makes of a frame (a plain program):
// deep_capture [SNR] [recordings] [drift Hz/s] [threads].
//
// Capture: the share of a frame's nominal chip energy g (carrier power x
// chip / N0, the SNR convention) that the map holds, as sum T d / n at the
// map cell nearest the sent start and frequency and at the best cell within
// a chip and three columns of it (noise adds no bias to the first; the
// second is lifted by the largest of the noise around it). The transmitter's
// 5 ms rises account for part of it.
//
// Reference: how often that neighbourhood passes the threshold of the
// noise-scale statistic (16 known callsigns, +-200 Hz, 1e-4 false alarms per
// search), and how often it would pass with a statistic that also takes the
// column's energy outside the frame as its noise reference:
//     S = sum of the 120 ON chips - (120 / (119 + M)) x (119 OFF chips + M outside),
// scaled to unit variance on noise, its threshold from the Lugannani-Rice
// tail of that difference of gamma variables with the same count of noise
// maxima. Its threshold is not checked against noise-only searches here.
//
// Bound: the chip energy at which a frame whose map cell held all of it would
// pass the noise-scale threshold half of the time (the median of sum T d
// from its first three cumulants), for the trial counts of a 45 s search.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

using namespace kvtest;

namespace {

// Independent cells of a 45 s Op05 search (frames up to kEdge outside) over
// +-tol Hz for `known` callsigns, counted as kvk_deep_search_opts does.
double trials_45s(double tol, int known)
{
    const double df = kOpRate / 256.0, chips = 45.0 / kOpChip;
    const int columns = 2 * static_cast<int>(std::floor(tol / df)) + 1;
    return (3.0 * (chips - 238 + 2 * kEdge * 239) + 1) * (3.0 * columns * df * kOpChip + 1) * known;
}
const double kTrials16 = trials_45s(kOpTol, 16);

// Chip energy (noise units) at which the median of sum T d over 119 pairs is
// z0 sqrt(238): mean 119 g, variance 238 (1 + g), third cumulant 714 g.
double median_bound(double z0)
{
    double lo = 0.1, hi = 5.0;
    for (int i = 0; i < 60; i++) {
        const double g = 0.5 * (lo + hi);
        const double median = 119 * g - 714 * g / (6 * 238 * (1 + g));
        (median < z0 * std::sqrt(238.0) ? lo : hi) = g;
    }
    return 0.5 * (lo + hi);
}
double snr_of(double g) { return 10 * std::log10(g / (2500 * kOpChip * 239.0 / 120.0)); }

// P(X - c Y > t sd) for X ~ Gamma(a), Y ~ Gamma(b), c = a / b (mean 0).
double gamma_difference_tail(double a, double b, double z)
{
    const double c = a / b, sd = std::sqrt(a + c * c * b), t = z * sd;
    auto K = [&](double s) { return -a * std::log(1 - s) - b * std::log(1 + c * s); };
    auto K1 = [&](double s) { return a / (1 - s) - b * c / (1 + c * s); };
    auto K2 = [&](double s) {
        return a / ((1 - s) * (1 - s)) + b * c * c / ((1 + c * s) * (1 + c * s));
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 100; i++) {
        const double m = 0.5 * (lo + hi);
        (K1(m) < t ? lo : hi) = m;
    }
    const double s = 0.5 * (lo + hi);
    const double w = std::sqrt(2 * (s * t - K(s))), u = s * std::sqrt(K2(s));
    return 0.5 * std::erfc(w / std::sqrt(2.0)) +
           std::exp(-w * w / 2) / std::sqrt(2 * M_PI) * (1 / u - 1 / w);
}

// The reference statistic's threshold: trials x KVK_DEEP_PEAKS z^2 x tail = 1e-4.
double reference_threshold(double a, double b)
{
    double lo = 3, hi = 12;
    for (int i = 0; i < 60; i++) {
        const double z = 0.5 * (lo + hi);
        (kTrials16 * KVK_DEEP_PEAKS * z * z * gamma_difference_tail(a, b, z) > kFa ? lo : hi) = z;
    }
    return hi;
}

struct Cell {
    double capture_near = 0, capture_best = 0;
    bool pass_pairs = false, pass_reference = false;
};

}  // namespace

int main(int argc, char** argv)
{
    const double snr = argc > 1 ? std::atof(argv[1]) : -28.5;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    const double drift_max = argc > 3 ? std::atof(argv[3]) : 0.0;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 8;
    kvk_known k;
    kvc_known_init("DL1ABC", &k);
    const double g = std::pow(10.0, snr / 10) * 2500 * kOpChip * 239.0 / 120.0;
    const double z_pairs = kvk_deep_threshold_noise(kTrials16, kFa, 119);

    std::vector<Cell> cells(runs);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i; (i = next++) < runs;) {
                std::mt19937 rng(17 + i);
                std::uniform_real_distribution<double> u(0, 1);
                const double f = 1450 + 100 * u(rng), t0 = 2 + 10 * u(rng);
                const double drift = drift_max * (2 * u(rng) - 1);
                OperaRec r({opera_signal("DL1ABC", snr, f, t0, drift)}, 45.0, 990000 + i);
                const kv_spec& s = r.spec;
                const int64_t P = s.ppc;
                auto at = [&](int64_t pos, int64_t b) {
                    return double(s.power[pos * s.nbins + b]);
                };
                const int64_t pos0 = std::lround(t0 * s.rate / s.step);
                // the drifting carrier at its frequency in the middle of the frame
                const int64_t bin0 = std::lround(
                    (f + drift * 0.5 * static_cast<double>(KVC_CHIPS) * kOpChip - kOpCentre) /
                        s.df +
                    s.half);
                Cell& c = cells[i];
                c.capture_best = -1e9;
                for (int64_t pos = pos0 - P; pos <= pos0 + P; pos++) {
                    // The outside chips, their count and the threshold depend on the start alone.
                    std::vector<int64_t> outside;
                    for (int64_t x = pos - P; x >= 0; x -= P)
                        outside.push_back(x);
                    for (int64_t x = pos + KVC_CHIPS * P; x < s.npos; x += P)
                        outside.push_back(x);
                    const double a = 120, bref = 119 + double(outside.size()), cc = a / bref;
                    const double z_ref_min = reference_threshold(a, bref);
                    for (int64_t b = bin0 - 3; b <= bin0 + 3; b++) {
                        double td = 0, on = at(pos, b), off = 0, out = 0;
                        for (int j = 0; j < 119; j++) {
                            const double e1 = at(pos + (2 * j + 1) * P, b);
                            const double e2 = at(pos + (2 * j + 2) * P, b);
                            td += k.tmpl[j] * (e2 - e1);
                            on += k.tmpl[j] > 0 ? e2 : e1;
                            off += k.tmpl[j] > 0 ? e1 : e2;
                        }
                        for (int64_t x : outside)
                            out += at(x, b);
                        const double z_ref =
                            (on - cc * (off + out)) / std::sqrt(a + cc * cc * bref);
                        if (td / 119 > c.capture_best)
                            c.capture_best = td / 119;
                        if (pos == pos0 && b == bin0)
                            c.capture_near = td / 119;
                        if (td / std::sqrt(238.0) >= z_pairs)
                            c.pass_pairs = true;
                        if (z_ref >= z_ref_min)
                            c.pass_reference = true;
                    }
                }
            }
        });
    for (auto& t : pool)
        t.join();

    double near = 0, best = 0;
    int pairs = 0, reference = 0;
    for (const Cell& c : cells) {
        near += c.capture_near / runs;
        best += c.capture_best / runs;
        pairs += c.pass_pairs;
        reference += c.pass_reference;
    }
    int starts = 0;  // a run of ON chips starts with a rise; the fall lies in the OFF chip after
    for (int c = 0; c < KVC_CHIPS; c++)
        starts += k.chips[c] && (c == 0 || !k.chips[c - 1]);
    const double a = 1.0 - 0.0025 / kOpChip;  // half of a 5 ms raised-cosine rise is missing
    std::printf("SNR %.1f dB, g %.3f, %d recordings, drift up to %.3f Hz/s\n", snr, g, runs,
                drift_max);
    std::printf(
        "capture: nearest cell %.4f (%.2f dB), best cell %.4f (%.2f dB); rises: %d of 120 ON "
        "chips, %.2f dB\n",
        near / g, 10 * std::log10(near / g), best / g, 10 * std::log10(best / g), starts,
        10 * std::log10(1.0 - starts / 120.0 * (1.0 - a * a)));
    std::printf(
        "above the threshold: pair differences (Z0 %.3f) %.1f %%, with the outside reference %.1f "
        "%%\n",
        z_pairs, 100.0 * pairs / runs, 100.0 * reference / runs);
    std::printf("bound (whole chip energy on the map), Z0 and SNR:\n");
    for (double tol : {200.0, 100.0, 50.0, 25.0}) {
        std::printf("  +-%3.0f Hz:", tol);
        for (int known : {1, 16, 256}) {
            const double z0 = kvk_deep_threshold_noise(trials_45s(tol, known), kFa, 119);
            std::printf("  %3d known Z0 %.2f %.2f dB", known, z0, snr_of(median_bound(z0)));
        }
        std::printf("\n");
    }
}
