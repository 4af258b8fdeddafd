#include "core/kvwideraw.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/kvbb.h"
#include "core/kvscan.h"

namespace {

// The raw pass (PI4) works at this rate; a tile of it needs no resampling.
constexpr int TILE_RATE = 12000;
// Where a tile's centre lands in its audio: a quarter of the rate, so that the
// tile's band (+- a quarter) lies between 0 Hz and Nyquist.
constexpr double TILE_AUDIO_HZ = TILE_RATE / 4.0;
// Tones of a frame around its nominal frequency (PI4: -117.2 .. +585.9 Hz),
// with a margin: a hit on any tone puts the nominal frequency in
// [hit - TONES_ABOVE, hit + TONES_BELOW].
constexpr double TONES_BELOW = 117.1875 + 15.0;
constexpr double TONES_ABOVE = 585.9375 + 15.0;
// Largest half-width of a tile's search: its tones stay inside the tile.
constexpr double TILE_TOL_MAX = 1500.0;
constexpr double SYMBOL_S = 1.0 / 6.0;
constexpr double SEPARATION_HZ = 30.0;

struct range {
    double lo, hi;
};

// The nominal-frequency ranges the hits allow, merged where they overlap and
// cut to tiles of at most 2 TILE_TOL_MAX.
std::vector<range> tiles_of(const kv_hit* hits, int n, double f_lo, double f_hi)
{
    std::vector<range> r;
    for (int k = 0; k < n; ++k)
        r.push_back({std::max(hits[k].freq - TONES_ABOVE, f_lo),
                     std::min(hits[k].freq + TONES_BELOW, f_hi)});
    std::sort(r.begin(), r.end(), [](const range& a, const range& b) { return a.lo < b.lo; });
    std::vector<range> merged;
    for (const range& x : r) {
        if (!merged.empty() && x.lo <= merged.back().hi)
            merged.back().hi = std::max(merged.back().hi, x.hi);
        else
            merged.push_back(x);
    }
    std::vector<range> out;
    for (const range& m : merged) {
        const int pieces =
            std::max(1, static_cast<int>(std::ceil((m.hi - m.lo) / (2 * TILE_TOL_MAX))));
        const double w = (m.hi - m.lo) / pieces;
        for (int p = 0; p < pieces && static_cast<int>(out.size()) < KV_RAW_TILES_MAX; ++p)
            out.push_back({m.lo + p * w, m.lo + (p + 1) * w});
    }
    return out;
}

// The tile around centre_hz as real audio at TILE_RATE: the spectrum's bins
// of centre +- a quarter rate put at TILE_AUDIO_HZ +- a quarter rate, nothing
// at negative frequencies, so no image folds in. 0, or -1.
int tile_audio(const kv_spectrum& s, double centre_hz, std::vector<double>& out)
{
    const int64_t n = s.n, m = s.n_out;
    if (n <= 0 || m <= 0 || m > INT32_MAX)
        return -1;
    const int64_t k0 = std::llround(centre_hz * static_cast<double>(n) / s.rate_in);
    auto buf = kv_fftw_alloc<fftw_complex>(m, true);
    if (!buf)
        return -1;
    fftw_complex* y = buf.get();
    // Twice the bins of the analytic signal: its real part is the tile.
    const double scale = 2.0 / static_cast<double>(n);
    const int64_t quarter = m / 4;
    for (int64_t b = 1; b < m / 2; ++b) {
        int64_t j = (k0 + b - quarter) % n;
        if (j < 0)
            j += n;
        y[b][0] = s.bins[j][0] * scale;
        y[b][1] = s.bins[j][1] * scale;
    }
    {
        kv_plan plan = kv_plan_dft_1d(static_cast<int>(m), y, y, FFTW_BACKWARD);
        if (!plan)
            return -1;
        fftw_execute(plan.get());
    }
    const int64_t count = std::min(m, s.count_out);
    try {
        out.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (int64_t t = 0; t < count; ++t)
        out[static_cast<size_t>(t)] = y[t][0];
    return 0;
}

}  // namespace

int kv_decode_wide_raw(const kv_protocol_table* table, const double* i, const double* q,
                       int64_t count, int rate, const kv_params* params, int scan_max,
                       double scan_sigma, kv_spot* spots, int max_spots, int threads)
{
    if (!params || !table || !i || !q || count <= 0 || rate <= 0 || (max_spots > 0 && !spots))
        return -1;
    std::vector<kv_hit> hits(static_cast<size_t>(std::max(scan_max, 1)));
    const int workers =
        threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    kv_scan_options scan;
    kv_scan_options_default(&scan);
    scan.chip_s = SYMBOL_S;
    scan.f_lo = params->freq - params->tol;
    scan.f_hi = params->freq + params->tol;
    scan.z_min = scan_sigma;
    scan.sep_hz = SEPARATION_HZ;
    scan.jumps = 145;  // the symbol changes of one frame
    scan.verbose = params->diag;
    scan.threads = workers;
    const int nhits = kv_scan_run(i, q, count, rate, &scan, hits.data(), scan_max, nullptr);
    if (nhits < 0)
        return -1;
    if (nhits == 0 || max_spots <= 0)
        return 0;
    const std::vector<range> tiles = tiles_of(hits.data(), nhits, scan.f_lo, scan.f_hi);

    kv_spectrum sp{};
    if (kv_spectrum_iq(i, q, count, rate, TILE_RATE, &sp) != 0)
        return -1;
    const std::unique_ptr<kv_spectrum, void (*)(kv_spectrum*)> own(&sp, kv_spectrum_free);

    kv_params tile = *params;
    tile.threads = 1;
    tile.deep_fa = params->deep_fa / static_cast<double>(tiles.size());
    const double half_frame = 0.5 * 146.0 * SYMBOL_S;
    int held = 0;
    std::vector<double> audio;
    for (const range& r : tiles) {
        const double centre = 0.5 * (r.lo + r.hi);
        if (tile_audio(sp, centre, audio) != 0)
            return -1;
        tile.pi4.freq = TILE_AUDIO_HZ;
        tile.pi4.tol = 0.5 * (r.hi - r.lo);
        kv_spot found[KV_TILE_SPOTS];
        const int n = kv_decode_real(table, audio.data(), static_cast<int64_t>(audio.size()),
                                     TILE_RATE, &tile, found, KV_TILE_SPOTS);
        if (n < 0)
            return -1;
        for (int k = 0; k < n; ++k) {
            found[k].freq = centre + (found[k].freq - TILE_AUDIO_HZ);
            kv_merge_spot(spots, &held, max_spots, &found[k], half_frame);
        }
    }
    std::stable_sort(spots, spots + held,
                     [](const kv_spot& a, const kv_spot& b) { return cmp_spot_dt(&a, &b) < 0; });
    return held;
}
