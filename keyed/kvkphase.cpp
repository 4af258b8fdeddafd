#include "keyed/kvkphase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/kvoom.h"
#include "keyed/kvkcoh.h"

namespace {

constexpr int DEEP_HITS = 64;
constexpr int COPY_MIN_CHIPS = 119;
constexpr int MAX_RETARGET = 3;  // rival frames one hit may pass to in turn
// Coherent hits need this many of their chips inside the recording: with
// fewer a wrong template's share of another station's frame grows (7 of the
// coherent mode's 9 false spots in the interference suite lay 7-20 % outside),
// and a frame cut off has lost the gain the coherent sum is searched for.
constexpr int COHERENT_MIN_CHIPS = 227;

void coherent_phase(kvk_phase& c, int max_spots, double lo, double hi);

}  // namespace

// A held spot near (t, freq) as one frame (3 / chip and 0.9 L).
bool kvk_held_near(const kvk_phase& c, double t, double freq)
{
    for (int k = 0; k < c.held; ++k)
        if (std::fabs(freq - c.spots[k].freq) < c.near_hz &&
            std::fabs(t - c.spots[k].dt) < 0.9 * c.frame_s)
            return true;
    return false;
}

// A held spot of the same callsign within half a frame.
bool kvk_held_same_call(const kvk_phase& c, const char* call, double t)
{
    for (int k = 0; k < c.held; ++k)
        if (std::strcmp(c.spots[k].call, call) == 0 &&
            std::fabs(t - c.spots[k].dt) < 0.5 * c.frame_s)
            return true;
    return false;
}

// SNR, contrast and OFF excess of a hypothesis against its chips; the pass
// correction is applied to a real estimate only (-99 stays "no estimate").
void kvk_measure(const kv_baseband* bb, const kv_spec* spec, double chip, double snr_corr,
                 const kv_hyp& hyp, const uint8_t* chips, kv_spot& s)
{
    const double snr = kv_estimate_snr_bb(bb, spec, &hyp, chips, chip);
    s.snr = snr == -99.0 ? -99.0 : snr + snr_corr;
    frame_consistency(&hyp, chips, &s.contrast, &s.excess);
}

void kvk_copy_call(char* dst, const char* src)
{
    std::strncpy(dst, src, 15);
    dst[15] = '\0';
}

namespace {

// Is the deep spot s (refined as hyp) a weaker copy of held spot h?
bool is_copy(const kvk_phase& c, const kv_spot& s, const kv_hyp& hyp, const kv_spot& h)
{
    if (h.protocol != c.protocol || !c.encode)
        return false;
    const double df = std::fabs(s.freq - h.freq);
    const double a = M_PI * df * c.chip;
    const double atten = a > 1.0 ? -20.0 * std::log10(a) : 0.0;
    const double overlap = std::min(s.dt + c.frame_s, h.dt + c.frame_s) - std::max(s.dt, h.dt);
    if (overlap < 0.5 * c.frame_s || df > 20.0 / c.chip || s.snr > atten + h.snr + 3.0)
        return false;
    uint8_t chips[KVK_CHIPS];
    if (c.encode(h.call, chips) != 0)
        return false;
    // The hit's frequency and drift, but the held frame's start and pattern.
    std::unique_ptr<kv_hyp> at(new (kv_nothrow) kv_hyp(hyp));
    if (!at)
        return false;
    at->frame_chips = KVK_CHIPS;
    const int64_t start = std::llround(h.dt * c.bb->rate);
    if (kv_chip_energies_sp(c.bb, c.spec, start, at->energies, hyp.freq, hyp.drift) <
        COPY_MIN_CHIPS)
        return false;
    double contrast = 0.0, excess = 0.0;
    frame_consistency(at.get(), chips, &contrast, &excess);
    return 3.0 * contrast > s.contrast;
}

// Neighbour test for the deep spots of the noise-scale and coherent forms: a
// beacon's chips hold the most energy at its own frequency; the sidelobes of
// a stronger signal nearby (a KVS frame, a carrier, CW) hold less than that
// signal does a few Hz away. The mean energy of all chips of the hit's frame
// (in noise units above 1) is measured at 1/2, 1, 3/2 and 2 / chip to either
// side; a hit is dropped when one of them exceeds twice its own plus 0.3
// (the scatter of a mean over 239 chips is 0.065).
bool neighbour_busy(const kvk_phase& c, const kv_hyp& r, const kv_spot& s, const char* kind)
{
    auto mean_excess = [&](double freq, const float* given) {
        float e[KV_MAX_CHIPS];
        const float* en = given;
        if (!en) {
            kv_chip_energies_sp(c.bb, c.spec, r.start, e, freq, r.drift);
            en = e;
        }
        const double noise = kv_noise_at(c.spec, freq);
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < KVK_CHIPS; ++k)
            if (en[k] >= 0) {
                sum += en[k];
                ++n;
            }
        return n > 0 ? sum / n / (noise > 0 ? noise : 1e-30) - 1.0 : 0.0;
    };
    const double own = mean_excess(r.freq, r.energies);
    for (int i = -4; i <= 4; ++i) {
        if (i == 0)
            continue;
        const double f = r.freq + i * 0.5 / c.chip;
        const double other = mean_excess(f, nullptr);
        if (other > 2.0 * own + 0.3) {
            if (c.p->diag)
                kv_diag(
                    "%s hit %s at %.2f Hz rejected: %.2f Hz holds more energy (%.2f against "
                    "%.2f)\n",
                    kind, s.call, s.freq, f + c.bb->center, other, own);
            return true;
        }
    }
    return false;
}

// Contrast test for the deep spots of the noise-scale and coherent forms: a
// frame of chip energy g gives a contrast of g and a statistic of about
// g sqrt(n / 2); static crashes in a few ON chips give a large contrast that
// the weighted statistic does not share. Dropped below half of that.
bool contrast_unexplained(const kvk_phase& c, const kvk_known& known, const kv_hyp& r,
                          const kv_spot& s, const char* kind)
{
    int n = 0;
    const double z = kvk_deep_weighted_z(c.spec, &known, &r, &n);
    if (n == 0 || !(z < 0.5 * s.contrast * std::sqrt(n / 2.0)))
        return false;
    if (c.p->diag)
        kv_diag("%s hit %s at %.2f Hz rejected: Z %.1f explains little of its contrast %.2f\n",
                kind, s.call, s.freq, z, s.contrast);
    return true;
}

// The blind phase's OFF test for the deep spots of the noise-scale and
// coherent forms, at half the limit: energy in the OFF chips belongs to
// another signal, which the known-noise statistics would otherwise take for
// this frame. On noise the excess of 119 OFF chips scatters by 0.09.
bool off_chips_busy(const kvk_phase& c, const kv_spot& s, const char* kind)
{
    const kv_params* p = c.p;
    if (!(p->opera.off_limit > 0.0) || !(s.excess > 0.05 * s.contrast + 0.5 * p->opera.off_limit))
        return false;
    if (p->diag)
        kv_diag(
            "%s hit %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR %.1f dB): "
            "another signal\n",
            kind, s.call, s.excess, s.contrast, s.snr);
    return true;
}

// The spot of a deep hit of known refined as r (map statistic z, score),
// measured against its frame.
kv_spot deep_spot(const kvk_phase& c, const kvk_known& known, const kv_hyp& r, double z,
                  double score)
{
    kv_spot s{};
    kvk_copy_call(s.call, known.bare);
    s.dt = r.start / c.bb->rate;
    s.freq = r.freq + c.bb->center;
    s.drift = r.drift;
    s.z = z;
    s.score = score;
    s.rank = -1;
    s.chips = r.chips;
    s.deep = 1;
    s.protocol = c.protocol;
    kvk_measure(c.bb, c.spec, c.chip, c.snr_corr, r, known.chips, s);
    return s;
}

// Unexplained-energy test of the noise-scale and coherent forms (kvkdeep.h):
// energy in the OFF chips over the known noise, or a statistic that no longer
// reaches the threshold once its noise is widened by the scatter the frame
// leaves unexplained (the energy-like coherent C by the whole widening, the
// amplitude-like Z by its square root), belongs to a rival signal.
bool energy_unexplained(const kvk_phase& c, const kvk_known& known, const kv_hyp& r,
                        const kv_spot& s, double stat, double threshold, bool energy_like,
                        const char* kind)
{
    kvk_unexplained u;
    if (kvk_unexplained_of(&known, &r, &u) != 0)
        return false;
    if (u.off_z > KVK_RIVAL_OFF_Z) {
        if (c.p->diag)
            kv_diag(
                "%s hit %s at %.2f Hz rejected: OFF chips %.1f sigma over the noise: another "
                "signal\n",
                kind, s.call, s.freq, u.off_z);
        return true;
    }
    const double widened = energy_like ? stat / u.scale : stat / std::sqrt(u.scale);
    if (!(widened < threshold))
        return false;
    if (c.p->diag)
        kv_diag(
            "%s hit %s at %.2f Hz rejected: scatter %.2f x the noise's, %.1f below %.2f there\n",
            kind, s.call, s.freq, u.scale, widened, threshold);
    return true;
}

// Every frame a hit is compared with: the searched ones, then the extra ones.
std::vector<const kvk_known*> rival_list(const kvk_phase& c)
{
    std::vector<const kvk_known*> v;
    for (int k = 0; k < c.known_count; ++k)
        v.push_back(&c.known[k]);
    for (int k = 0; k < c.extra_count; ++k)
        v.push_back(&c.extra[k]);
    return v;
}

// A hit of known[index] at a baseband sample and frequency (from the centre).
kvk_hit hit_at(const kvk_phase& c, int index, int64_t sample, double freq, double z)
{
    kvk_hit h{};
    h.known = index;
    h.pos = static_cast<int64_t>(std::floor(static_cast<double>(sample) / c.spec->step + 0.5));
    h.bin = std::llround(freq / c.spec->df) + c.spec->half;
    h.t = static_cast<double>(h.pos) * c.spec->step / c.bb->rate;
    h.f = freq;
    h.z = z;
    return h;
}

// Start of a rival frame in baseband samples from the hit's.
int64_t rival_samples(const kvk_phase& c, const kvk_rival& rv)
{
    return int64_t{rv.offset} * c.spec->spc + int64_t{rv.sub} * c.spec->spc / KVK_RIVAL_SUB;
}

// Rival test of the noise-scale and coherent forms: dropped when another
// frame, or this one elsewhere, explains the hit's energy better.
bool rival_better(const kvk_phase& c, const std::vector<const kvk_known*>& rivals,
                  const kvk_rival& rv, const kv_spot& s, const char* kind)
{
    if (rv.index < 0 || !(rv.best > rv.own))
        return false;
    if (c.p->diag)
        kv_diag(
            "%s hit %s at %.2f Hz rejected: %s %+.2f chips explains it better (%.1f against "
            "%.1f)\n",
            kind, s.call, s.freq, rivals[static_cast<size_t>(rv.index)]->bare,
            rv.offset + double(rv.sub) / KVK_RIVAL_SUB, rv.best, rv.own);
    return true;
}

// Blind rival test of the noise-scale and coherent forms: dropped when a
// valid frame of any other callsign at that place explains the hit's energy
// better by the margin its number of codewords asks (kvkdeep.h).
bool blind_better(const kvk_phase& c, const kvk_known& known, const kv_hyp& r, const kv_spot& s,
                  const char* kind)
{
    kvk_blind b;
    if (!c.blind || kvk_rival_blind(c.bb, c.spec, &known, &r, c.known_count, c.blind, &b) != 0 ||
        !kvk_blind_better(&b))
        return false;
    if (c.p->diag)
        kv_diag(
            "%s hit %s at %.2f Hz rejected: blind frame %s %+.2f chips explains it better (Z "
            "%.1f against %.1f, margin %.1f in Z^2)\n",
            kind, s.call, s.freq, b.call, b.offset + double(b.sub) / KVK_RIVAL_SUB, b.best, b.own,
            b.margin);
    return true;
}

// The last test of a deep spot, then the spot is held: 1, or 0 when it is a
// weaker copy of a held spot.
bool hold_unless_copy(kvk_phase& c, const kv_spot& s, const kv_hyp& r)
{
    const kv_spot* original = nullptr;
    for (int k = 0; k < c.held && !original; ++k)
        if (is_copy(c, s, r, c.spots[k]))
            original = &c.spots[k];
    if (original) {
        if (c.p->diag)
            kv_diag("Deep hit %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n",
                    s.call, s.freq, s.snr, original->call, original->freq, original->snr);
        return false;
    }
    c.spots[c.held++] = s;
    return true;
}

}  // namespace

void kvk_deep_phase(kvk_phase& c, int max_spots, double lo, double hi)
{
    const kv_params* p = c.p;
    std::unique_ptr<kvk_hit[]> hits(new (kv_nothrow) kvk_hit[DEEP_HITS]);
    double threshold = 0.0;
    kvk_deep_opts opts;
    opts.form = p->opera.deep_form == 0 ? KVK_DEEP_OWN_SCALE : KVK_DEEP_NOISE_SCALE;
    opts.guard = opts.form == KVK_DEEP_NOISE_SCALE ? KVK_DEEP_GUARD : 0.0;
    opts.threads = p->threads;
    const int nhits =
        hits ? kvk_deep_search_opts(c.spec, c.known, c.known_count, DEEP_HITS, hits.get(),
                                    &threshold, lo, hi, p->tol, p->outside_max, p->deep_fa, &opts)
             : -1;
    if (p->diag)
        kv_diag("Deep search: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n",
                p->opera.known_count, threshold, std::max(nhits, 0));
    std::unique_ptr<kv_hyp> refined(new (kv_nothrow) kv_hyp);
    std::vector<const kvk_known*> rivals;  // the rival test's, noise scale only
    try {
        if (opts.form == KVK_DEEP_NOISE_SCALE)
            rivals = rival_list(c);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return;
    }
    if (!refined)
        return;
    // One hit; true with *next when a rival frame takes it over.
    auto attempt = [&](const kvk_hit& hit, bool retarget, kvk_hit* next) -> bool {
        const kvk_known& known = c.known[hit.known];
        const double hit_freq = hit.f + c.bb->center;
        if (kvk_held_near(c, hit.t, hit_freq) || kvk_held_same_call(c, known.bare, hit.t)) {
            if (p->diag)
                kv_diag("Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
                        known.bare, hit.z, hit.t, hit_freq);
            return false;
        }
        bool consistent = false;
        if (kvk_deep_refine_opts(c.bb, c.spec, &known, &hit, refined.get(), c.drift_range,
                                 p->outside_max, &opts, &consistent) != 0)
            return false;
        const kv_hyp& r = *refined;
        if (retarget && r.score < threshold)
            return false;
        if (!consistent) {
            // The refined frame's energy differences are not those of this
            // callsign's keyed carrier: another signal or impulsive noise.
            if (p->diag)
                kv_diag(
                    "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: energy not explained by its "
                    "frame, rejected\n",
                    known.bare, hit.z, r.start / c.bb->rate, r.freq + c.bb->center);
            return false;
        }
        const kv_spot s = deep_spot(c, known, r, hit.z, r.score);
        if (opts.form == KVK_DEEP_NOISE_SCALE &&
            (off_chips_busy(c, s, "Deep") || neighbour_busy(c, r, s, "Deep") ||
             contrast_unexplained(c, known, r, s, "Deep") ||
             energy_unexplained(c, known, r, s, r.score, threshold, false, "Deep")))
            return false;
        if (opts.form == KVK_DEEP_NOISE_SCALE) {
            kvk_rival rv{};
            if (kvk_rival_noise(c.bb, c.spec, &known, &r, rivals.data(),
                                static_cast<int>(rivals.size()), &rv) == 0 &&
                rival_better(c, rivals, rv, s, "Deep")) {
                // A searched callsign there is tried in its stead, at the threshold.
                if (rv.index >= c.known_count || rv.best < threshold)
                    return false;
                *next = hit_at(c, rv.index, r.start + rival_samples(c, rv), r.freq, rv.best);
                return true;
            }
            if (blind_better(c, known, r, s, "Deep"))
                return false;
        }
        if (hold_unless_copy(c, s, r) && p->diag)
            kv_diag(
                "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s "
                "Z=%.1f chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
                s.call, hit.z, s.dt, s.freq, s.drift, r.score, s.chips, s.snr, s.contrast,
                s.excess);
        return false;
    };
    for (int h = 0; h < nhits && c.held < max_spots; ++h) {
        kvk_hit hit = hits[h], next{};
        for (int tries = 0; tries < MAX_RETARGET && attempt(hit, tries > 0, &next); ++tries)
            hit = next;
    }
    if (p->opera.deep_coherent && c.held < max_spots)
        coherent_phase(c, max_spots, lo, hi);
}

namespace {

// The coherent form's own tests of a hit: a quiet band, nothing as strong
// 2 / chip to either side, OFF chips neither in its phase nor carrying a
// carrier. true (after the diagnostic line) when one refuses it.
bool coherent_refused(kvk_phase& c, const kvk_known& known, const kvk_hit& hit,
                      const kvk_coherent& coh, kvk_coherent_work& work)
{
    const kv_params* p = c.p;
    if (coh.quiet < KVK_COHERENT_QUIET) {
        if (p->diag)
            kv_diag(
                "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: band not quiet (weight %.2f), "
                "rejected\n",
                known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, coh.quiet);
        return true;
    }
    // Narrow band: 2 / chip to either side (the second null of a chip's
    // spectrum) a beacon leaves noise; key clicks are wide and coherent.
    double side = 0.0;
    for (const int sgn : {-1, 1}) {
        kvk_hit at = hit;
        at.f = coh.freq + sgn * 2.0 / c.chip;
        kvk_coherent other;
        if (kvk_coherent_test(c.bb, c.spec, &known, &at, 0.0, p->outside_max, &other, &work) == 0)
            side = std::max(side, other.z);
    }
    if (side > std::max(KVK_COHERENT_SIDE, 0.5 * coh.z)) {
        if (p->diag)
            kv_diag(
                "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: as strong 2 / chip away (C=%.1f), "
                "rejected\n",
                known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, side);
        return true;
    }
    if (coh.off_along > KVK_COHERENT_ALONG) {
        if (p->diag)
            kv_diag(
                "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: OFF chips share its phase "
                "(%.1f sigma), rejected\n",
                known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, coh.off_along);
        return true;
    }
    if (coh.off > std::max(KVK_COHERENT_OFF, 0.1 * coh.z)) {
        if (p->diag)
            kv_diag(
                "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: OFF chips hold a carrier "
                "(C=%.1f), rejected\n",
                known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, coh.off);
        return true;
    }
    return false;
}

// The start of a coherent hit to a sixteenth of a chip: the map's maximum
// lies some positions off a weak frame's start, and the share of each ON
// chip then measured in its OFF neighbour keeps the carrier's phase, which
// the OFF-chip tests take for another signal. Starts within a quarter of a
// chip are tried and the best C kept, with its frequency and drift; the hit
// was detected before (the search's budget is that of the map's start), so
// this only changes what its tests see.
void refine_start(const kvk_phase& c, double span, kvk_hit& hit, kvk_coherent& coh,
                  kvk_coherent_work& work)
{
    const int64_t reach = std::max<int64_t>(c.spec->ppc / 4, 1);
    const kvk_hit first = hit;
    for (int64_t j = -reach; j <= reach; ++j) {
        if (j == 0)
            continue;
        kvk_hit at = first;
        at.pos += j;
        at.t = static_cast<double>(at.pos) * c.spec->step / c.bb->rate;
        kvk_coherent other;
        if (kvk_coherent_test_span(c.bb, c.spec, &c.known[at.known], &at, span, c.p->outside_max,
                                   &other, &work) == 0 &&
            other.z > coh.z) {
            coh = other;
            hit = at;
        }
    }
}

// Coherent mode: the best weak map maxima, tested coherently over the frame.
void coherent_phase(kvk_phase& c, int max_spots, double lo, double hi)
{
    const kv_params* p = c.p;
    std::unique_ptr<kvk_hit[]> cands(new (kv_nothrow) kvk_hit[KVK_COHERENT_CANDS]);
    if (!cands)
        return;
    kvk_deep_opts pre;
    pre.pre_z = KVK_COHERENT_PRE_Z;
    pre.threads = p->threads;
    double trials = 0.0;
    const int n = kvk_coherent_candidates(c.bb, c.spec, c.known, c.known_count, KVK_COHERENT_CANDS,
                                          cands.get(), lo, hi, p->tol, p->outside_max, p->deep_fa,
                                          &pre, c.drift_range, &trials);
    // Drifts to KVK_COHERENT_SPAN: a drifting carrier's quadratic phase
    // removed, every drift counted in the budget.
    const double span = kvk_coherent_span(c.drift_range);
    const double threshold = kvk_coherent_threshold(trials, p->deep_fa);
    if (p->diag)
        kv_diag("Coherent deep search: %d candidate(s) above Z=%.1f, threshold C=%.1f\n",
                std::max(n, 0), KVK_COHERENT_PRE_Z, threshold);
    std::unique_ptr<kv_hyp> hyp(new (kv_nothrow) kv_hyp);
    if (!hyp)
        return;
    kvk_coherent_work work;
    std::vector<const kvk_known*> rivals;
    try {
        rivals = rival_list(c);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return;
    }
    // Every candidate is tested before any is taken, and they are taken by C,
    // highest first: a wrong template that shares part of a real frame's ON
    // chips scores less than the frame's own and is then already decoded.
    struct tested {
        kvk_coherent coh;
        kvk_hit hit;  // the candidate at the start its frame fits best
    };
    std::vector<tested> passed;
    for (int h = 0; h < n; ++h) {
        kvk_hit hit = cands[h];
        kvk_coherent coh;
        if (kvk_coherent_test_span(c.bb, c.spec, &c.known[hit.known], &hit, span, p->outside_max,
                                   &coh, &work) == 0 &&
            coh.z >= threshold) {
            refine_start(c, span, hit, coh, work);
            try {
                passed.push_back({coh, hit});
            } catch (const std::bad_alloc&) {
                kv_note_oom();
                return;
            }
        }
    }
    std::stable_sort(passed.begin(), passed.end(),
                     [](const tested& a, const tested& b) { return a.coh.z > b.coh.z; });
    // One hit; true with *next when a rival frame takes it over.
    using tried = std::pair<kvk_hit, kvk_coherent>;
    auto attempt = [&](const kvk_hit& hit, const kvk_coherent& coh, tried* next) -> bool {
        const kvk_known& known = c.known[hit.known];
        if (kvk_held_near(c, coh.start / c.bb->rate, coh.freq + c.bb->center) ||
            kvk_held_same_call(c, known.bare, coh.start / c.bb->rate))
            return false;
        if (coherent_refused(c, known, hit, coh, work))
            return false;
        kv_hyp& r = *hyp;
        r = kv_hyp{};
        r.start = coh.start;
        r.freq = coh.freq;
        r.drift = coh.drift;
        r.score = coh.z;
        r.noise = kv_noise_at(c.spec, coh.freq);
        r.rescale = c.spec->rescale;
        r.spread_factor = c.spec->spread_factor;
        r.frame_chips = KVK_CHIPS;
        r.chips = kv_chip_energies_sp(c.bb, c.spec, r.start, r.energies, r.freq, r.drift);
        if (r.chips < COHERENT_MIN_CHIPS) {
            if (p->diag)
                kv_diag(
                    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: %d of 239 chips inside the "
                    "recording, rejected\n",
                    known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, r.chips);
            return false;
        }
        energies_to_soft(r.energies, KVK_PAIRS, r.soft, r.noise, r.rescale);
        kv_spot s = deep_spot(c, known, r, hit.z, coh.z);
        // On a fold the OFF chips' energy is the energy fold's, whose period
        // the coherent test has refined beyond (kvkcoh.h): its own OFF tests.
        s.coherent = c.bb->fold != nullptr;
        if ((!s.coherent && off_chips_busy(c, s, "Coherent")) ||
            neighbour_busy(c, r, s, "Coherent") ||
            contrast_unexplained(c, known, r, s, "Coherent") ||
            (!s.coherent && energy_unexplained(c, known, r, s, coh.z, threshold, true, "Coherent")))
            return false;
        kvk_rival rv{};
        if (kvk_rival_coherent(c.bb, c.spec, &known, &coh, rivals.data(),
                               static_cast<int>(rivals.size()), &rv) == 0 &&
            rival_better(c, rivals, rv, s, "Coherent")) {
            // A searched callsign there is tested in its stead, at the threshold.
            if (rv.index >= c.known_count)
                return false;
            const kvk_hit at =
                hit_at(c, rv.index, coh.start + rival_samples(c, rv), coh.freq, hit.z);
            kvk_coherent other;
            if (kvk_coherent_test_span(c.bb, c.spec, &c.known[rv.index], &at, span, p->outside_max,
                                       &other, &work) != 0 ||
                other.z < threshold)
                return false;
            next->first = at;
            next->second = other;
            return true;
        }
        if (blind_better(c, known, r, s, "Coherent"))
            return false;
        if (hold_unless_copy(c, s, r) && p->diag)
            kv_diag(
                "Coherent hit %s: Z=%.1f (map) -> t=%.3f s f=%.2f Hz drift=%+.4f Hz/s C=%.1f "
                "(OFF %.1f) chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
                s.call, hit.z, s.dt, s.freq, s.drift, coh.z, coh.off, s.chips, s.snr, s.contrast,
                s.excess);
        return false;
    };
    for (const tested& tst : passed) {
        if (c.held >= max_spots)
            break;
        tried now{tst.hit, tst.coh}, next{};
        for (int tries = 0; tries < MAX_RETARGET && attempt(now.first, now.second, &next); ++tries)
            now = next;
    }
}

}  // namespace
