#include "core/kvpipe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/kvcombine.h"
#include "core/kvoom.h"
#include "core/kvscan.h"
#include "core/kvturns.h"

namespace {

constexpr double CHIP_PER_MODE = 0.256;  // s of chip per unit of sub-mode
constexpr int FRAME_CHIPS = 239;         // frame length used for windows and merging
constexpr double SCAN_SEPARATION_HZ = 30.0;
// Tiles around two carriers 30 Hz apart overlap by 10 Hz at this half-width, so one frame can be
// decoded in both; kv_merge_spot removes such twins.
constexpr double TILE_TOL_HZ = 20.0;  // tile half-width before the spread share

// Null means standard error. A new thread starts with null, so a caller's sink has to be handed to
// workers explicitly.
thread_local std::string* tl_diag = nullptr;

// Writes text where kv_diag of thread-local sink `sink` would.
void diag_put(std::string* sink, const std::string& text)
{
    if (sink)
        sink->append(text);
    else
        std::fputs(text.c_str(), stderr);
}

// The three owners free their record on every way out, a failed build included, which is why the
// record starts zeroed.
struct spectrogram_owner {
    kv_spec spec{};
    ~spectrogram_owner() { kv_spectrogram_free(&spec); }
};

struct baseband_owner {
    kv_baseband bb{};
    ~baseband_owner() { kv_baseband_free(&bb); }
};

struct spectrum_owner {
    kv_spectrum sp{};
    ~spectrum_owner() { kv_spectrum_free(&sp); }
};

void sort_spots(kv_spot* spots, int n)
{
    // Stable, so spots with equal dt keep the order in which they were written or merged.
    std::stable_sort(spots, spots + n,
                     [](const kv_spot& a, const kv_spot& b) { return cmp_spot_dt(&a, &b) < 0; });
}

// Width and the baseband around params->freq for the narrowband entries;
// false when no width fits.
bool narrow_width(const kv_params* params, int* width)
{
    *width = kv_baseband_width(CHIP_PER_MODE * params->mode, params->tol, params->spread_width);
    return *width > 0;
}

bool bad_block(const void* x, int64_t count, int rate)
{
    // A null pointer passes only with a count of zero.
    return count < 0 || rate <= 0 || (count > 0 && !x);
}

// The passes of the rows that table decodes, each once in row order: the
// keyed ones (raw false) or the raw ones. A pass tests params->protocols
// itself. Returns their number (at most 8).
constexpr int MAX_PASSES = 8;
int passes_of(const kv_protocol_table* table, bool raw, const kv_pass* (&out)[MAX_PASSES])
{
    int n = 0;
    for (int r = 0; table && r < table->count; ++r) {
        const kv_protocol* row = table->rows[r];
        if (!row || !row->pass || !(row->bit & table->decode))
            continue;
        if (raw ? !row->pass->decode_real : !row->pass->step)
            continue;
        if (std::find(out, out + n, row->pass) == out + n && n < MAX_PASSES)
            out[n++] = row->pass;
    }
    return n;
}

// The bits of table's keyed passes (those that run on a baseband).
int keyed_bits(const kv_protocol_table* table)
{
    int bits = 0;
    for (int r = 0; table && r < table->count; ++r) {
        const kv_protocol* row = table->rows[r];
        if (row && row->pass && row->pass->step)
            bits |= row->bit & table->decode;
    }
    return bits;
}

// The raw passes on the samples, their spots after the n held ones; the new
// number, or -1.
int raw_passes(const kv_protocol_table* table, const double* samples, int64_t count, int rate,
               const kv_params* params, kv_spot* spots, int n, int max_spots)
{
    const kv_pass* passes[MAX_PASSES];
    const int np = passes_of(table, true, passes);
    for (int k = 0; k < np && n < max_spots; ++k) {
        const int m =
            passes[k]->decode_real(samples, count, rate, params, spots + n, max_spots - n);
        if (m < 0)
            return -1;
        n += m;
    }
    return n;
}

// Drift searched, Hz/s: params->drift_max, or two bins over one frame.
double drift_range_of(const kv_params* params, const kv_spec* spec)
{
    const double chip = CHIP_PER_MODE * params->mode;
    const double frame_s = FRAME_CHIPS * chip;
    return params->drift_max >= 0.0 ? params->drift_max : 2.0 * spec->df / frame_s;
}

// The chip spectrogram of a block for the keyed passes, with its lines.
int block_spectrogram(const kv_baseband* baseband, const kv_params* params, kv_spec* spec)
{
    const double chip = CHIP_PER_MODE * params->mode;
    if (kv_spectrogram_threads(baseband, spec, chip, params->tol, params->spread_width,
                               params->threads) != 0) {
        if (params->diag)
            kv_diag("kavrod: recording too short or invalid for Op%g\n", params->mode);
        return -1;
    }
    if (params->diag) {
        kv_diag(
            "Baseband: %.0f Hz around %.2f Hz, chip %.3f s = %d samples, bins %.3f Hz, "
            "%ld positions x %d bins, drift search +/-%.3f Hz/s%s\n",
            baseband->rate, baseband->center, chip, spec->spc, spec->df,
            static_cast<long>(spec->npos), spec->nbins, drift_range_of(params, spec), "");
        if (spec->spread != 0)
            kv_diag("Spread mode: energy summed over %d bins = %.1f Hz, noise rescale %.2f\n",
                    2 * spec->spread + 1, (2 * spec->spread + 1) * spec->df, spec->rescale);
    }
    return 0;
}

// The keyed passes of table on a block's baseband and spectrogram; the spots
// sorted by dt, their number, or -1.
int run_keyed(const kv_protocol_table* table, const kv_baseband* baseband, const kv_spec* spec,
              const kv_params* params, kv_spot* spots, int max_spots)
{
    // Each pass writes after the spots of the passes before it; it sees
    // only its own.
    const kv_block block{baseband, spec, params, drift_range_of(params, spec), table};
    int n = kv_run_passes(&block, spots, max_spots);
    if (n < 0)
        return -1;
    n = kv_drop_straddling(&block, spots, n);
    n = kv_combine(&block, spots, n, max_spots);
    sort_spots(spots, n);
    return n;
}

// One tile of the wideband path, computed in whichever thread picks it up.
struct tile_result {
    std::string diag;  // the tile's diagnostic text, printed in tile order
    kv_spot spots[KV_TILE_SPOTS];
    // run() may leave -1 here; the merge loop then simply does not execute.
    int n = 0;  // spots of the tile; <= 0: nothing to merge
    bool done = false;
};

struct wide_job {
    const kv_protocol_table* table;
    const kv_spectrum* spectrum;
    const kv_params* tile;  // tile parameters; freq set per tile
    const kv_hit* hits;
    int nhits;
    kv_spot* held;
    int held_count;
    int max_spots;
    double half_frame;
    std::string* outer_diag;  // the caller's diagnostic sink (null: stderr)

    std::vector<tile_result> results;
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex commit_lock;
    int committed = 0;  // tiles merged (or passed over) in order

    void compute(int t)
    {
        tile_result& r = results[t];
        kv_params p = *tile;
        p.freq = hits[t].freq;
        kv_diag_capture capture(&r.diag);
        if (p.diag)
            kv_diag("--- tile %d/%d: %.1f Hz (scan z=%.1f)\n", t + 1, nhits, hits[t].freq,
                    hits[t].z);
        baseband_owner bb;
        if (kv_baseband_extract(spectrum, &bb.bb, p.freq) != 0)
            return;
        r.n = run(table, &bb.bb, &p, r.spots, KV_TILE_SPOTS);
    }

    // Merges the finished tiles that are next in order, as the sequential
    // loop would: a tile is looked at only while fewer than max_spots are held.
    void commit_ready()
    {
        // Stops at the first unfinished tile. If tiles 1 and 2 finish before tile 0, nothing is
        // merged until tile 0 is done; that call then merges all three.
        while (committed < nhits && results[committed].done) {
            tile_result& r = results[committed++];
            // With the list full, later tiles are passed over together with their text, because a
            // sequential loop would not have decoded them.
            if (held_count >= max_spots) {
                stop.store(true);
                continue;
            }
            if (!r.diag.empty())
                diag_put(outer_diag, r.diag);
            for (int k = 0; k < r.n && held_count < max_spots; ++k)
                kv_merge_spot(held, &held_count, max_spots, &r.spots[k], half_frame);
            if (held_count >= max_spots)
                stop.store(true);
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(r.diag);  // release the text early
        }
    }

    void work()
    {
        for (;;) {
            // Setting stop loses nothing: it happens only when the list is full, and the merge has
            // by then passed every lower tile. Tiles already being computed run to their end.
            if (stop.load())
                return;
            const int t = next.fetch_add(1);
            if (t >= nhits)
                return;
            try {
                compute(t);
            } catch (const std::exception&) {
                // An exception leaving a thread function would end the process. The tile must
                // still be marked done below, or the in-order merge would stall at it for good.
                results[t].n = 0;  // out of memory in a tile: the tile is skipped
            }
            // Taken only after compute(), so decoding runs in parallel and just the merge is
            // serialised.
            std::lock_guard<std::mutex> lock(commit_lock);
            results[t].done = true;
            commit_ready();
        }
    }
};

}  // namespace

void kv_opera_options_default(kv_opera_options* options)
{
    if (!options)
        return;
    *options = kv_opera_options{};
    options->list_depth = 32;
    options->lead_min = 10.0;
    options->off_limit = 0.6;
    options->known = nullptr;
    options->known_count = 0;
    options->blind_osd = -1;
    options->osd_margin = 10.0;
    options->osd_loss_per_z = 2.0;
    options->osd_z0 = 8.0;
    options->osd_off_var = 3.0;
    options->soft_llr = 0;
    options->deep_form = 0;
    options->deep_coherent = 0;
}

void kv_kavro_options_default(kv_kavro_options* options)
{
    if (!options)
        return;
    *options = kv_kavro_options{};
    options->limit = 2.0;
    options->llr = 0;
    options->triples = 24;
    options->flip_tail = 1e-3;
    options->edge_share = 0.1;
}

void kv_pi4_options_default(kv_pi4_options* options)
{
    if (!options)
        return;
    *options = kv_pi4_options{};
    options->freq = 800.0;
    options->tol = 150.0;
    options->sync_z = 6.0;
    options->sync_share = 0.45;
}

void kv_params_default(kv_params* params)
{
    if (!params)
        return;
    std::memset(params, 0, sizeof *params);
    params->mode = 0.5;
    params->freq = 1500.0;
    params->tol = 200.0;
    params->start_min = -1e9;
    params->start_max = -1.0;
    params->end_min = -1e9;
    params->end_max = -1.0;
    params->drift_max = -1.0;
    params->spread_width = 0.0;
    params->outside_max = 0.2;
    params->cand_sigma = 7.0;
    params->refine_max = 30;
    params->plausible_only = 1;
    params->known_names = nullptr;
    params->known_names_count = 0;
    params->known_only = 0;
    params->deep_search = 1;
    params->deep_fa = 1e-4;
    params->snr_average = 1;
    params->diag = 0;
    params->protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL;
    params->threads = 1;
    params->combine = 0;
    params->combine_coherent = 0;
    kv_opera_options_default(&params->opera);
    kv_kavro_options_default(&params->kavro);
    kv_pi4_options_default(&params->pi4);
}

// With chip 0.128 s, tol 200 and no spread, need is 2 x (23.4375 + 200) + 40 = 486.875, so 125 and
// 250 fail and 500 is returned, giving 64 samples per chip. A tile with tol 20 needs 126.875 and
// gets 250.
int kv_baseband_width(double chip, double tol, double spread_width)
{
    // Written as !(chip > 0.0) so that NaN is refused along with zero and negative chips.
    if (!(chip > 0.0) || !std::isfinite(chip) || !std::isfinite(tol) ||
        !std::isfinite(spread_width))
        return 0;
    const double need = 2.0 * (3.0 / chip + tol + spread_width / 2.0) + 40.0;
    // 125 x 2^k up to 125 x 2^24 (about 2.1 GHz), the last that fits an int32.
    for (int64_t b = 125; b <= 125LL << 24; b *= 2)
        if (b >= need && b * chip >= 15.999999999)
            return static_cast<int>(b);
    return 0;
}

bool kv_keyed_width(const kv_protocol_table* table, const kv_params* params, int* width)
{
    *width = 0;
    return table && params && (params->protocols & keyed_bits(table)) &&
           narrow_width(params, width);
}

int kv_rate_needed(const kv_protocol_table* table, const kv_params* params, bool iq, bool wide)
{
    if (!table || !params)
        return 0;
    double need = 0.0;
    if (params->protocols & keyed_bits(table)) {
        // The wideband path cuts tiles of its own width out of the band.
        const double tol = wide ? TILE_TOL_HZ + params->spread_width / 2.0 : params->tol;
        const int width =
            kv_baseband_width(CHIP_PER_MODE * params->mode, tol, params->spread_width);
        const double edge = iq ? std::fabs(params->freq) - params->tol : params->freq - params->tol;
        need = std::max<double>(width, std::floor(2.0 * edge) + 1.0);
    }
    for (int r = 0; !iq && r < table->count; ++r) {
        const kv_protocol* row = table->rows[r];
        if (row && row->pass && row->pass->rate_needed &&
            (row->bit & table->decode & params->protocols))
            need = std::max<double>(need, row->pass->rate_needed(params));
    }
    return std::isfinite(need) ? static_cast<int>(std::min<double>(need, INT_MAX)) : INT_MAX;
}

// With end_max 60 and 30.592 s frames, no start after 29.408 s is allowed. lo can come out above
// hi, which means an empty window; that is not checked here.
void kv_start_window(const kv_params* params, double frame_s, double* lo, double* hi)
{
    const double start_max = params->start_max < 0.0 ? 1e9 : params->start_max;
    const double end_max = params->end_max < 0.0 ? 1e9 : params->end_max;
    *lo = std::max(params->start_min, params->end_min - frame_s);
    *hi = std::min(start_max, end_max - frame_s);
}

int cmp_spot_dt(const void* a, const void* b)
{
    const double da = static_cast<const kv_spot*>(a)->dt;
    const double db = static_cast<const kv_spot*>(b)->dt;
    // Comparing instead of subtracting matters: a difference of 0.2 s converted to int would be 0
    // and read as equal.
    return (da > db) - (da < db);
}

// Inner spaces stay. " AB1C " gives first = 1, last = 5 and four characters copied; six spaces
// give an empty string.
void trim_call(const char* call6, char* out)
{
    int first = 0, last = 0;  // [first, last) of the non-space text
    int len = 0;
    while (len < 6 && call6[len] != '\0')
        ++len;
    while (first < len && call6[first] == ' ')
        ++first;
    last = len;
    // Bounded by first, so text made only of spaces ends with length 0, not a negative one.
    while (last > first && call6[last - 1] == ' ')
        --last;
    const int n = last - first;
    std::memcpy(out, call6 + first, static_cast<size_t>(n));
    out[n] = '\0';
}

void frame_consistency(const kv_hyp* refined, const uint8_t* chips, double* contrast_out,
                       double* excess_out)
{
    // The tiny substitute avoids a division by zero; contrast and excess may then become huge.
    const double noise = refined->noise > 0.0 ? refined->noise : 1e-30;
    // Keeps the loop inside energies; chips must hold at least this many entries.
    const int n = std::clamp(refined->frame_chips, 0, KV_MAX_CHIPS);
    double on = 0.0, off = 0.0;
    int n_on = 0, n_off = 0;
    for (int k = 0; k < n; ++k) {
        const float e = refined->energies[k];
        if (e < 0.0f)
            continue;  // not measured
        if (chips[k]) {
            on += e;
            ++n_on;
        } else {
            off += e;
            ++n_off;
        }
    }
    double contrast = 0.0, excess = 0.0;
    // For mean ON 5, mean OFF 1.2 and noise 1, contrast is 3.8 and excess 0.2.
    if (n_on > 0 && n_off > 0) {
        const double mean_on = on / n_on, mean_off = off / n_off;
        contrast = (mean_on - mean_off) / noise;
        excess = mean_off / noise - 1.0;
    }
    if (contrast_out)
        *contrast_out = contrast;
    if (excess_out)
        *excess_out = excess;
}

// The first held twin decides and ends the search. At Op0.5 half a frame is 15.296 s, so the same
// call at 10 s and 12 s is one frame, while 10 s and 30 s stay two.
int kv_merge_spot(kv_spot* held, int* count, int max_spots, const kv_spot* spot,
                  double half_frame_s)
{
    for (int k = 0; k < *count; ++k) {
        kv_spot& h = held[k];
        if (std::strcmp(h.call, spot->call) != 0 || !(std::fabs(h.dt - spot->dt) < half_frame_s))
            continue;
        // On equal snr the held spot stays, so the earlier tile wins. A deep spot never replaces
        // anything.
        if (!spot->deep && (h.deep || spot->snr > h.snr)) {
            h = *spot;
            return 1;
        }
        return 0;
    }
    // Checked after the twin search, so a full list can still have an entry improved.
    if (*count >= max_spots)
        return 0;
    held[(*count)++] = *spot;
    return 1;
}

const kv_protocol* kv_protocol_find(const kv_protocol_table* table, int bit)
{
    for (int r = 0; table && r < table->count; ++r)
        if (table->rows[r] && table->rows[r]->bit == bit)
            return table->rows[r];
    return nullptr;
}

int run(const kv_protocol_table* table, const kv_baseband* baseband, const kv_params* params,
        kv_spot* spots, int max_spots)
{
    spectrogram_owner owner;
    if (block_spectrogram(baseband, params, &owner.spec) != 0)
        return -1;
    return run_keyed(table, baseband, &owner.spec, params, spots, max_spots);
}

int kv_run_passes(const kv_block* block, kv_spot* spots, int max_spots)
{
    // Each pass writes after the spots of the passes before it; it sees
    // only its own.
    const kv_pass* passes[MAX_PASSES];
    const int np = passes_of(block->table, false, passes);
    int n = 0;
    for (int k = 0; k < np; ++k) {
        const int m = passes[k]->step(block, spots + n, std::max(max_spots - n, 0));
        if (m < 0)
            return -1;
        n += m;
    }
    return n;
}

int kv_decode_real(const kv_protocol_table* table, const double* samples, int64_t count, int rate,
                   const kv_params* params, kv_spot* spots, int max_spots)
{
    if (!params || !table)
        return -1;
    if (rate < kv_rate_needed(table, params, false, false))
        return -1;
    if (!(params->protocols & keyed_bits(table)))
        return raw_passes(table, samples, count, rate, params, spots, 0, max_spots);
    if (bad_block(samples, count, rate) || (max_spots > 0 && !spots))
        return -1;
    int width = 0;
    if (!narrow_width(params, &width))
        return -1;
    int n = 0;
    {
        baseband_owner bb;
        if (kv_baseband_real(samples, count, rate, width, &bb.bb, params->freq) != 0)
            return -1;
        n = run(table, &bb.bb, params, spots, max_spots);
    }
    const int keyed = n;
    if (n >= 0)
        n = raw_passes(table, samples, count, rate, params, spots, n, max_spots);
    if (n > keyed)
        sort_spots(spots, n);
    return n;
}

int kv_decode_iq(const kv_protocol_table* table, const double* i, const double* q, int64_t count,
                 int rate, const kv_params* params, kv_spot* spots, int max_spots)
{
    if (!params || !table)
        return -1;
    if (!keyed_bits(table))
        return 0;  // no raw pass takes I/Q
    if (bad_block(i, count, rate) || bad_block(q, count, rate) || (max_spots > 0 && !spots) ||
        rate < kv_rate_needed(table, params, true, false))
        return -1;
    int width = 0;
    if (!narrow_width(params, &width))
        return -1;
    baseband_owner bb;
    if (kv_baseband_iq(i, q, count, rate, width, &bb.bb, params->freq) != 0)
        return -1;
    return run(table, &bb.bb, params, spots, max_spots);
}

int kv_decode_wide(const kv_protocol_table* table, const double* i, const double* q_or_null,
                   int64_t count, int rate, const kv_params* params, int scan_max,
                   double scan_sigma, kv_spot* spots, int max_spots)
{
    return kv_decode_wide_threads(table, i, q_or_null, count, rate, params, scan_max, scan_sigma,
                                  spots, max_spots, 0);
}

int kv_decode_wide_threads(const kv_protocol_table* table, const double* i, const double* q_or_null,
                           int64_t count, int rate, const kv_params* params, int scan_max,
                           double scan_sigma, kv_spot* spots, int max_spots, int threads)
{
    if (!params || !table)
        return -1;
    if (!keyed_bits(table))
        return 0;
    if (bad_block(i, count, rate) || (max_spots > 0 && !spots) ||
        rate < kv_rate_needed(table, params, q_or_null != nullptr, true))
        return -1;
    const double chip = CHIP_PER_MODE * params->mode;
    std::unique_ptr<kv_hit[]> hits(new (kv_nothrow) kv_hit[std::max(scan_max, 1)]);
    if (!hits)
        return -1;
    const int workers_max =
        threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));

    kv_params tile = *params;
    tile.tol = TILE_TOL_HZ + params->spread_width / 2.0;
    tile.threads = 1;  // the tiles are the pieces of work
    const int width = kv_baseband_width(chip, tile.tol, tile.spread_width);

    // The spectrum does not depend on the scan: with threads to spare it is
    // computed while the scan runs (and discarded if no carrier is found).
    spectrum_owner spectrum;
    int spectrum_rc = -1;
    auto make_spectrum = [&] {
        spectrum_rc = q_or_null ? kv_spectrum_iq(i, q_or_null, count, rate, width, &spectrum.sp)
                                : kv_spectrum_real(i, count, rate, width, &spectrum.sp);
    };
    std::thread spectrum_thread;
    if (workers_max > 1 && width > 0) {
        try {
            spectrum_thread = std::thread(make_spectrum);
        } catch (const std::exception&) {
        }
    }
    const bool spectrum_async = spectrum_thread.joinable();
    // The scan takes all workers too: one more thread than asked while the
    // spectrum runs beside it, which keeps every core busy until the later
    // of the two ends.
    kv_scan_options scan;
    kv_scan_options_default(&scan);
    scan.chip_s = chip;
    scan.f_lo = params->freq - params->tol;
    scan.f_hi = params->freq + params->tol;
    scan.z_min = scan_sigma;
    scan.sep_hz = SCAN_SEPARATION_HZ;
    scan.verbose = params->diag;
    scan.threads = workers_max;
    const int nhits = kv_scan_run(i, q_or_null, count, rate, &scan, hits.get(), scan_max, nullptr);
    if (spectrum_async)
        spectrum_thread.join();
    if (nhits < 0)
        return -1;
    if (params->diag)
        kv_diag("Scan: %d frequenc%s above %.1f sigma\n", nhits, nhits == 1 ? "y" : "ies",
                scan_sigma);
    if (nhits == 0)
        return 0;

    tile.deep_fa = params->deep_fa / nhits;  // the false-alarm budget is shared by the tiles
    if (width <= 0)
        return -1;
    if (!spectrum_async)
        make_spectrum();
    if (spectrum_rc != 0)
        return -1;

    int held = 0;
    if (max_spots > 0) {
        wide_job job;
        job.table = table;
        job.spectrum = &spectrum.sp;
        job.tile = &tile;
        job.hits = hits.get();
        job.nhits = nhits;
        job.held = spots;
        job.held_count = 0;
        job.max_spots = max_spots;
        job.half_frame = 0.5 * FRAME_CHIPS * chip;
        job.outer_diag = tl_diag;
        try {
            job.results.resize(static_cast<size_t>(nhits));
        } catch (const std::exception&) {
            return -1;
        }
        const int workers = std::min(workers_max, nhits);
        std::vector<std::thread> pool;
        for (int w = 1; w < workers; ++w) {
            try {
                pool.emplace_back([&job] { job.work(); });
            } catch (const std::exception&) {
                break;  // fewer threads; the calling thread still works
            }
        }
        job.work();
        for (std::thread& t : pool)
            t.join();
        held = job.held_count;
    }
    sort_spots(spots, held);
    return held;
}

namespace {

// True when b's block is a's: the same baseband and spectrogram.
bool same_block(const kv_params* a, const kv_params* b)
{
    return a->mode == b->mode && a->freq == b->freq && a->tol == b->tol &&
           a->spread_width == b->spread_width && a->drift_max == b->drift_max;
}

// The keyed passes of one decode on the shared block, then its raw passes,
// as kv_decode_real runs them.
void decode_on_block(const kv_baseband* bb, const kv_spec* spec, const double* samples,
                     int64_t count, int rate, kv_shared_decode& d)
{
    int n = run_keyed(d.table, bb, spec, d.params, d.spots, d.max_spots);
    const int keyed = n;
    if (n >= 0)
        n = raw_passes(d.table, samples, count, rate, d.params, d.spots, n, d.max_spots);
    if (n > keyed)
        sort_spots(d.spots, n);
    d.count = n;
}

}  // namespace

void kv_decode_real_shared(const double* samples, int64_t count, int rate,
                           kv_shared_decode* decodes, int n, bool side_by_side)
{
    // With diagnostics each decode is its own call, so that its lines come
    // out in decode order.
    bool diag = false;
    for (int k = 0; k < n; ++k)
        diag = diag || (decodes[k].params && decodes[k].params->diag);
    std::vector<kv_shared_decode*> keyed;
    for (int k = 0; k < n; ++k) {
        kv_shared_decode& d = decodes[k];
        d.count = -1;
        if (!d.params || !d.table)
            continue;
        const bool alone = diag || !(d.params->protocols & keyed_bits(d.table)) ||
                           (!keyed.empty() && !same_block(keyed[0]->params, d.params));
        if (alone)
            d.count = kv_decode_real(d.table, samples, count, rate, d.params, d.spots, d.max_spots);
        else if (!bad_block(samples, count, rate) && (d.max_spots <= 0 || d.spots))
            keyed.push_back(&d);
    }
    int width = 0;
    if (keyed.empty() || !narrow_width(keyed[0]->params, &width))
        return;
    const kv_params* first = keyed[0]->params;
    baseband_owner bb;
    spectrogram_owner spec;
    if (kv_baseband_real(samples, count, rate, width, &bb.bb, first->freq) != 0 ||
        block_spectrogram(&bb.bb, first, &spec.spec) != 0)
        return;
    // Side by side: one thread per decode after the first, which runs in the
    // calling thread; without threads to be had, the rest in turn.
    std::vector<std::thread> threads;
    size_t from = 1;
    if (side_by_side) {
        try {
            threads.reserve(keyed.size());  // no growth while a thread runs
            for (; from < keyed.size(); ++from)
                threads.emplace_back([&, d = keyed[from]] {
                    try {
                        decode_on_block(&bb.bb, &spec.spec, samples, count, rate, *d);
                    } catch (const std::exception&) {
                        d->count = -1;  // out of memory in a thread: that decode fails
                    }
                });
        } catch (const std::exception&) {  // no thread, or no room for one
        }
    }
    decode_on_block(&bb.bb, &spec.spec, samples, count, rate, *keyed[0]);
    for (size_t k = from; k < keyed.size(); ++k)
        decode_on_block(&bb.bb, &spec.spec, samples, count, rate, *keyed[k]);
    for (std::thread& t : threads)
        t.join();
}

void kv_diag(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (!tl_diag) {
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
        return;
    }
    char small[512];
    va_list again;
    // The first vsnprintf uses up ap; a long text has to be formatted a second time from this
    // copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        // n leaves out the terminator, so 511 characters still fit and 512 take the second path. A
        // negative n, a formatting error, drops the message.
        if (static_cast<size_t>(n) < sizeof small) {
            tl_diag->append(small, static_cast<size_t>(n));
        } else {
            // One extra byte for the terminator, which is not appended to the sink.
            std::string big(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(big.data(), big.size(), fmt, again);
            tl_diag->append(big.data(), static_cast<size_t>(n));
        }
    }
    va_end(again);
}

// Captures nest, as each restores the sink it found. They must end in reverse order in the thread
// that made them, and the buffer must outlive the capture.
kv_diag_capture::kv_diag_capture(std::string* buffer) : previous_(tl_diag) { tl_diag = buffer; }

kv_diag_capture::~kv_diag_capture() { tl_diag = previous_; }
