#include "opera/kvcpass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/kvcall.h"
#include "opera/kvcdec.h"
#include "opera/kvcdeep.h"
#include "opera/kvcenc.h"

namespace {

constexpr double CHIP_PER_MODE = 0.256;    // s of chip per unit of sub-mode
constexpr double FRAME_PER_MODE = 61.184;  // s of frame (239 chips) per unit of sub-mode
constexpr double SNR_AVERAGE_DB = -2.9921665490051286;  // 10 log10(120 / 239): ON 120 of 239 chips
constexpr int CAND_PER_REFINE = 50;
constexpr int NSHIFTS = 7;
constexpr int SHIFTS[NSHIFTS] = {-6, -4, -2, 0, 2, 4, 6};  // chips, whole pairs either way
constexpr int MAX_LIST = 285;                              // longest list kvc_list_frames writes
constexpr int DEEP_HITS = 64;
constexpr int COPY_MIN_CHIPS = 119;
constexpr int OSD_PER_SHIFT = 16;  // ordered-statistics frames kept per chip shift
constexpr int TWIN_GROUPS = 4;     // a CRC twin differs in at most this many groups

// One pooled list entry: the frame, the kept shift it came from and its rank there.
struct pooled {
    kvc_frame frame;
    int shift_index;  // into the kept shifted hypotheses
    int rank;
};

// Quantities of one pass.
struct pass_ctx {
    const kv_baseband* bb;
    const kv_spec* spec;  // the pass's copy with the OPERA frame description
    const kv_params* p;
    kv_spot* spots;
    int held = 0;
    double chip = 0.0;
    double frame_s = 0.0;  // L
    double near_hz = 0.0;  // 3 / chip: frames closer than this are at one frequency
    double snr_corr = 0.0;
    double drift_range = 0.0;
};

bool is_known(const kv_params* p, const char* bare)
{
    for (int k = 0; k < p->known_names_count && p->known_names; ++k)
        if (std::strncmp(p->known_names[k], bare, 12) == 0)
            return true;
    for (int k = 0; k < p->known_count && p->known; ++k)
        if (std::strcmp(p->known[k].bare, bare) == 0)
            return true;
    return false;
}

// A held spot near (t, freq) as one frame (3 / chip and 0.9 L).
bool held_near(const pass_ctx& c, double t, double freq)
{
    for (int k = 0; k < c.held; ++k)
        if (std::fabs(freq - c.spots[k].freq) < c.near_hz &&
            std::fabs(t - c.spots[k].dt) < 0.9 * c.frame_s)
            return true;
    return false;
}

// A held spot of the same callsign within half a frame.
bool held_same_call(const pass_ctx& c, const char* call, double t)
{
    for (int k = 0; k < c.held; ++k)
        if (std::strcmp(c.spots[k].call, call) == 0 &&
            std::fabs(t - c.spots[k].dt) < 0.5 * c.frame_s)
            return true;
    return false;
}

// SNR, contrast and OFF excess of a hypothesis against its chips; the pass
// correction is applied to a real estimate only (-99 stays "no estimate").
void measure(const kv_baseband* bb, const kv_spec* spec, double chip, double snr_corr,
             const kv_hyp& hyp, const uint8_t* chips, kv_spot& s)
{
    const double snr = kv_estimate_snr_bb(bb, spec, &hyp, chips, chip);
    s.snr = snr == -99.0 ? -99.0 : snr + snr_corr;
    frame_consistency(&hyp, chips, &s.contrast, &s.excess);
}

void copy_call(char* dst, const char* src)
{
    std::strncpy(dst, src, 15);
    dst[15] = '\0';
}

// The "no valid frame" line of a candidate.
void no_valid_frame(const kv_baseband* bb, const kv_params* p, int num, const kv_cand& cand,
                    const kv_hyp& ref, int tried)
{
    if (!p->diag)
        return;
    kv_diag(
        "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz score=%.1f : "
        "no valid frame (%d tried)\n",
        num, cand.z, cand.t, cand.f + bb->center, ref.start / bb->rate, ref.freq + bb->center,
        ref.score, tried);
}

// A pooled frame that decodes to a callsign the settings keep (into call).
bool valid_entry(const kv_params* p, const kvc_frame& f, char* call)
{
    uint32_t value = 0;
    if (kvc_check_frame(&f, call, &value) != 0)
        return false;
    if (p->plausible_only && !kv_call_plausible(call))
        return false;
    if (p->known_only) {
        char bare[7];
        trim_call(call, bare);
        if (!is_known(p, bare))
            return false;
    }
    return true;
}

bool same_symbols(const kvc_frame& f, const uint8_t* truth)
{
    return std::memcmp(f.symbols, truth, KVC_GROUPS) == 0;
}

// Where the sent frame lies in the pool of the longest lists of every kept shift.
int truth_rank_full(const kv_hyp* shifted, int kept, const uint8_t* truth)
{
    std::vector<double> metrics;
    double truth_metric = 0.0;
    bool found = false;
    kvc_frame list[MAX_LIST];
    for (int k = 0; k < kept; ++k) {
        const int n = kvc_list_frames(shifted[k].soft, MAX_LIST, list);
        for (int r = 0; r < n; ++r) {
            metrics.push_back(list[r].metric);
            if (!found && same_symbols(list[r], truth)) {
                found = true;
                truth_metric = list[r].metric;
            }
        }
    }
    if (!found)
        return -1;
    int above = 0;
    for (double m : metrics)
        above += m > truth_metric;
    return above;
}

// Blind decode of one candidate that passed the skip tests, into spot.
int blind_decode(const kv_baseband* bb, const kv_spec* spec, const kv_params* p, double drift_range,
                 const kv_cand& cand, int num, bool first_here, kv_spot& s, kv_hyp* shifted,
                 kvc_blind_trace* trace)
{
    const double chip = CHIP_PER_MODE * p->mode;
    kv_hyp refined;
    if (kv_refine(bb, spec, &cand, &refined, drift_range, p->outside_max) != 0)
        return KVC_BLIND_NO_REFINE;
    if (trace)
        trace->refined = refined;

    int shift_of[NSHIFTS];
    int kept = 0;
    for (int sh : SHIFTS)
        if (kv_fit_shift(bb, spec, &refined, sh, &shifted[kept], p->outside_max) == 0)
            shift_of[kept++] = sh;
    if (trace) {
        trace->kept = kept;
        for (int k = 0; k < kept; ++k) {
            trace->shift_of[k] = shift_of[k];
            trace->shift_start[k] = shifted[k].start;
        }
    }
    if (kept == 0) {
        no_valid_frame(bb, p, num, cand, refined, 0);
        return KVC_BLIND_NO_SHIFT;
    }
    if (p->soft_llr && spec->spread == 0)
        for (int k = 0; k < kept; ++k)
            kvc_soft_llr(shifted[k].energies, KVC_SYMBOLS, shifted[k].noise, spec->rescale,
                         shifted[k].soft);

    // Pool of the lists of every kept shift, best metric first.
    const int depth = std::max(p->list_depth, 1);
    const int per_list = std::min(depth, MAX_LIST);
    std::unique_ptr<pooled[]> pool(new (std::nothrow) pooled[static_cast<size_t>(kept) * per_list]);
    std::unique_ptr<kvc_frame[]> list(new (std::nothrow) kvc_frame[per_list]);
    if (!pool || !list)
        return KVC_BLIND_NO_MEMORY;  // this candidate is dropped; the pass goes on
    int npool = 0;
    for (int k = 0; k < kept; ++k) {
        const int n = kvc_list_frames(shifted[k].soft, depth, list.get());
        for (int r = 0; r < n; ++r)
            pool[npool++] = {list[r], k, r};
    }
    std::stable_sort(pool.get(), pool.get() + npool, [](const pooled& a, const pooled& b) {
        return a.frame.metric > b.frame.metric;
    });

    const kv_hyp* ref = &refined;
    char accepted[7] = "";
    int acc_index = -1;  // pool index of the accepted entry
    int tried = 0;
    int outcome = KVC_BLIND_NONE_VALID;
    const int examine = std::min(npool, depth);
    if (trace && trace->truth) {
        trace->truth_rank_full = truth_rank_full(shifted, kept, trace->truth);
        for (int e = 0; e < npool; ++e)
            if (same_symbols(pool[e].frame, trace->truth)) {
                trace->truth_shift = shift_of[pool[e].shift_index];
                if (e < examine)
                    trace->truth_index = e;
                break;
            }
    }
    for (int e = 0; e < examine && outcome == KVC_BLIND_NONE_VALID; ++e) {
        ++tried;
        const pooled& entry = pool[e];
        char call[7];
        if (!valid_entry(p, entry.frame, call))
            continue;
        if (acc_index < 0) {
            char other[7];
            const double lead = kvc_twin_margin(shifted[entry.shift_index].soft, &entry.frame,
                                                p->plausible_only, other);
            if (trace) {
                std::memcpy(trace->call, call, 7);
                std::memcpy(trace->other, other, 7);
                trace->lead = lead;
            }
            if (p->lead_min > lead) {
                if (p->diag)
                    kv_diag("Candidate %d: %s rejected, CRC twin %s only %.1f behind\n", num, call,
                            other, lead);
                outcome = KVC_BLIND_TWIN;
                break;
            }
            std::memcpy(accepted, call, sizeof accepted);
            acc_index = e;
            ref = &shifted[entry.shift_index];
        } else if (std::strcmp(call, accepted) != 0) {
            if (p->diag)
                kv_diag("Candidate %d: ambiguous (%s / %s both valid), rejected\n", num, accepted,
                        call);
            if (trace)
                std::memcpy(trace->other, call, 7);
            outcome = KVC_BLIND_AMBIGUOUS;
        }
    }
    if (trace)
        trace->tried = tried;
    if (outcome != KVC_BLIND_NONE_VALID) {
        no_valid_frame(bb, p, num, cand, *ref, tried);
        return outcome;
    }
    double acc_metric = acc_index >= 0 ? pool[acc_index].frame.metric : 0.0;
    int rank = acc_index;
    int acc_shift = acc_index >= 0 ? pool[acc_index].shift_index : -1;
    kvc_frame acc_frame = acc_index >= 0 ? pool[acc_index].frame : kvc_frame{};

    // Ordered-statistics frames of every shift: valid frames far beyond the
    // list. The best valid one may decode when the list held none; either way
    // the decode must lead by osd_margin the valid frames of other callsigns
    // that differ from it in more groups than a CRC twin does (the twin test
    // takes the nearer ones).
    if (p->blind_osd >= 0) {
        pooled osd[NSHIFTS * OSD_PER_SHIFT];
        size_t nosd = 0;
        kvc_frame buf[OSD_PER_SHIFT];
        for (int k = 0; k < kept; ++k) {
            const int n = kvc_osd_frames(shifted[k].soft, p->blind_osd, OSD_PER_SHIFT, buf);
            for (int r = 0; r < n; ++r)
                osd[nosd++] = {buf[r], k, r};
        }
        std::stable_sort(osd, osd + nosd, [](const pooled& a, const pooled& b) {
            return a.frame.metric > b.frame.metric;
        });
        // A decode beyond the list may give up this much against the best
        // pooled frame: more when the candidate stands out more.
        const double loss_max = p->osd_loss_per_z * (cand.z - p->osd_z0);
        double other_metric = -1e300, far_metric = -1e300;
        char far_call[7] = "";
        for (size_t e = 0; e < nosd && far_metric <= -1e300; ++e) {
            char call[7];
            if (!valid_entry(p, osd[e].frame, call))
                continue;
            if (!accepted[0]) {
                if (trace && trace->truth && same_symbols(osd[e].frame, trace->truth)) {
                    trace->truth_index = examine + static_cast<int>(e);
                    trace->truth_shift = shift_of[osd[e].shift_index];
                }
                // Beside an earlier candidate: part of its frame, misaligned.
                // Far below the best pooled frame: the checks forced onto noise.
                const bool forced = !first_here || !(p->osd_loss_per_z > 0.0) ||
                                    pool[0].frame.metric - osd[e].frame.metric > loss_max;
                if (forced) {
                    if (trace)
                        std::memcpy(trace->refused, call, 7);
                    break;
                }
                char twin[7];
                const double lead = kvc_twin_margin(shifted[osd[e].shift_index].soft, &osd[e].frame,
                                                    p->plausible_only, twin);
                if (trace) {
                    std::memcpy(trace->call, call, 7);
                    std::memcpy(trace->other, twin, 7);
                    trace->lead = lead;
                }
                if (p->lead_min > lead) {
                    if (p->diag)
                        kv_diag("Candidate %d: %s rejected, CRC twin %s only %.1f behind\n", num,
                                call, twin, lead);
                    no_valid_frame(bb, p, num, cand, *ref, tried);
                    return KVC_BLIND_TWIN;
                }
                std::memcpy(accepted, call, sizeof accepted);
                acc_metric = osd[e].frame.metric;
                acc_shift = osd[e].shift_index;
                acc_frame = osd[e].frame;
                rank = examine + static_cast<int>(e);
                ref = &shifted[acc_shift];
            } else if (std::strcmp(call, accepted) != 0) {
                int differ = 0;
                for (int g = 0; g < KVC_GROUPS; ++g)
                    differ += osd[e].frame.symbols[g] != acc_frame.symbols[g];
                if (other_metric <= -1e300)
                    other_metric = osd[e].frame.metric;
                if (differ > TWIN_GROUPS) {
                    far_metric = osd[e].frame.metric;
                    std::memcpy(far_call, call, sizeof far_call);
                }
            }
        }
        if (trace && accepted[0]) {
            trace->osd_lead = acc_metric - other_metric;
            trace->osd_far_lead = acc_metric - far_metric;
        }
        if (accepted[0] && acc_metric - far_metric < p->osd_margin) {
            if (p->diag)
                kv_diag("Candidate %d: ambiguous (%s / %s both valid), rejected\n", num, accepted,
                        far_call);
            if (trace)
                std::memcpy(trace->other, far_call, 7);
            no_valid_frame(bb, p, num, cand, *ref, tried);
            return KVC_BLIND_AMBIGUOUS;
        }
    }
    if (!accepted[0]) {
        no_valid_frame(bb, p, num, cand, *ref, tried);
        return outcome;
    }

    const kv_hyp& hyp = *ref;
    s = kv_spot{};
    trim_call(accepted, s.call);
    s.dt = hyp.start / bb->rate;
    s.freq = hyp.freq + bb->center;
    s.drift = hyp.drift;
    s.z = cand.z;
    s.score = hyp.score;
    s.rank = rank;
    s.lead = pool[0].frame.metric - acc_metric;
    s.shift = shift_of[acc_shift];
    s.chips = hyp.chips;
    s.deep = 0;
    s.protocol = KV_PROTO_OPERA;
    uint8_t chips[KVC_CHIPS];
    if (kvc_encode(accepted, chips, nullptr) != 0) {
        s.snr = -99.0;
        s.contrast = s.excess = 0.0;
    } else {
        measure(bb, spec, chip, p->snr_average ? SNR_AVERAGE_DB : 0.0, hyp, chips, s);
    }
    if (p->off_limit > 0.0 && s.excess > 0.05 * s.contrast + p->off_limit) {
        if (p->diag)
            kv_diag(
                "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, "
                "SNR %.1f dB): another signal\n",
                num, s.call, s.excess, s.contrast, s.snr);
        return KVC_BLIND_OFF;
    }
    return KVC_BLIND_DECODED;
}

// Blind decode of one candidate that passed the skip tests; the spot is
// held unless it repeats one.
void blind_candidate(pass_ctx& c, int num, const kv_cand& cand, bool first_here, kv_hyp* shifted)
{
    kv_spot s;
    if (blind_decode(c.bb, c.spec, c.p, c.drift_range, cand, num, first_here, s, shifted,
                     nullptr) != KVC_BLIND_DECODED)
        return;
    const bool duplicate = held_same_call(c, s.call, s.dt);
    if (c.p->diag)
        kv_diag(
            "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz "
            "drift=%+.4f Hz/s score=%.1f chips=%d/239 : %s (rank %d, SNR %.1f dB, "
            "contrast %.2f, OFF excess %.2f)%s\n",
            num, cand.z, cand.t, cand.f + c.bb->center, s.dt, s.freq, s.drift, s.score, s.chips,
            s.call, s.rank, s.snr, s.contrast, s.excess, duplicate ? " [duplicate]" : "");
    if (!duplicate)
        c.spots[c.held++] = s;
}

void blind_phase(pass_ctx& c, kv_cand* cands, kv_cand* refined_list, int capacity, int max_spots,
                 double lo, double hi)
{
    const kv_params* p = c.p;
    double median = 0.0, sigma = 0.0;
    const int found = kv_find_candidates_threads(c.spec, capacity, cands, &median, &sigma, lo, hi,
                                                 p->tol, p->outside_max, p->cand_sigma, p->threads);
    if (p->diag)
        kv_diag("Classic score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
                median, sigma, std::max(found, 0), p->cand_sigma);
    if (found <= 0 || max_spots <= 0)
        return;
    std::unique_ptr<kv_hyp[]> shifted(new (std::nothrow) kv_hyp[NSHIFTS]);
    if (!shifted)
        return;

    int nrefined = 0;
    for (int j = 0; j < found && c.held < max_spots; ++j) {
        if (nrefined >= p->refine_max)
            break;
        const int num = j + 1;
        const kv_cand& cand = cands[j];
        if (held_near(c, cand.t, cand.f + c.bb->center))
            continue;  // already decoded
        bool shadowed = false, first_here = true;
        for (int k = 0; k < nrefined && !shadowed; ++k) {
            const bool overlap = std::fabs(cand.f - refined_list[k].f) < c.near_hz &&
                                 std::fabs(cand.t - refined_list[k].t) < c.frame_s;
            first_here = first_here && !overlap;
            shadowed = overlap && cand.z < 0.75 * refined_list[k].z;
        }
        if (shadowed)
            continue;
        refined_list[nrefined++] = cand;
        blind_candidate(c, num, cand, first_here, shifted.get());
    }
}

// Is the deep spot s (refined as hyp) a weaker copy of held spot h?
bool is_copy(const pass_ctx& c, const kv_spot& s, const kv_hyp& hyp, const kv_spot& h)
{
    if (h.protocol != KV_PROTO_OPERA)
        return false;
    const double df = std::fabs(s.freq - h.freq);
    const double a = M_PI * df * c.chip;
    const double atten = a > 1.0 ? -20.0 * std::log10(a) : 0.0;
    const double overlap = std::min(s.dt + c.frame_s, h.dt + c.frame_s) - std::max(s.dt, h.dt);
    if (overlap < 0.5 * c.frame_s || df > 20.0 / c.chip || s.snr > atten + h.snr + 3.0)
        return false;
    uint8_t chips[KVC_CHIPS];
    if (kvc_encode(h.call, chips, nullptr) != 0)
        return false;
    // The hit's frequency and drift, but the held frame's start and pattern.
    std::unique_ptr<kv_hyp> at(new (std::nothrow) kv_hyp(hyp));
    if (!at)
        return false;
    at->frame_chips = KVC_CHIPS;
    const int64_t start = std::llround(h.dt * c.bb->rate);
    if (kv_chip_energies_sp(c.bb, c.spec, start, at->energies, hyp.freq, hyp.drift) <
        COPY_MIN_CHIPS)
        return false;
    double contrast = 0.0, excess = 0.0;
    frame_consistency(at.get(), chips, &contrast, &excess);
    return 3.0 * contrast > s.contrast;
}

void coherent_phase(pass_ctx& c, int max_spots, double lo, double hi);

// Neighbour test for the deep spots of the noise-scale and coherent forms: a
// beacon's chips hold the most energy at its own frequency; the sidelobes of
// a stronger signal nearby (a KVS frame, a carrier, CW) hold less than that
// signal does a few Hz away. The mean energy of all chips of the hit's frame
// (in noise units above 1) is measured at 1/2, 1, 3/2 and 2 / chip to either
// side; a hit is dropped when one of them exceeds twice its own plus 0.3
// (the scatter of a mean over 239 chips is 0.065).
bool neighbour_busy(const pass_ctx& c, const kv_hyp& r, const kv_spot& s, const char* kind)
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
        for (int k = 0; k < KVC_CHIPS; ++k)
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
bool contrast_unexplained(const pass_ctx& c, const kvc_known& known, const kv_hyp& r,
                          const kv_spot& s, const char* kind)
{
    int n = 0;
    const double z = kvc_deep_weighted_z(c.spec, &known, &r, &n);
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
bool off_chips_busy(const pass_ctx& c, const kv_spot& s, const char* kind)
{
    const kv_params* p = c.p;
    if (!(p->off_limit > 0.0) || !(s.excess > 0.05 * s.contrast + 0.5 * p->off_limit))
        return false;
    if (p->diag)
        kv_diag(
            "%s hit %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR %.1f dB): "
            "another signal\n",
            kind, s.call, s.excess, s.contrast, s.snr);
    return true;
}

void deep_phase(pass_ctx& c, int max_spots, double lo, double hi)
{
    const kv_params* p = c.p;
    std::unique_ptr<kvc_hit[]> hits(new (std::nothrow) kvc_hit[DEEP_HITS]);
    double threshold = 0.0;
    kvc_deep_opts opts;
    opts.form = p->deep_form == 0 ? KVC_DEEP_OWN_SCALE : KVC_DEEP_NOISE_SCALE;
    opts.guard = opts.form == KVC_DEEP_NOISE_SCALE ? KVC_DEEP_GUARD : 0.0;
    opts.threads = p->threads;
    const int nhits =
        hits ? kvc_deep_search_opts(c.spec, p->known, p->known_count, DEEP_HITS, hits.get(),
                                    &threshold, lo, hi, p->tol, p->outside_max, p->deep_fa, &opts)
             : -1;
    if (p->diag)
        kv_diag("Deep search: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n", p->known_count,
                threshold, std::max(nhits, 0));
    std::unique_ptr<kv_hyp> refined(new (std::nothrow) kv_hyp);
    if (!refined)
        return;
    for (int h = 0; h < nhits && c.held < max_spots; ++h) {
        const kvc_hit& hit = hits[h];
        const kvc_known& known = p->known[hit.known];
        const double hit_freq = hit.f + c.bb->center;
        if (held_near(c, hit.t, hit_freq) || held_same_call(c, known.bare, hit.t)) {
            if (p->diag)
                kv_diag("Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
                        known.bare, hit.z, hit.t, hit_freq);
            continue;
        }
        bool consistent = false;
        if (kvc_deep_refine_opts(c.bb, c.spec, &known, &hit, refined.get(), c.drift_range,
                                 p->outside_max, &opts, &consistent) != 0)
            continue;
        const kv_hyp& r = *refined;
        if (!consistent) {
            // The refined frame's energy differences are not those of this
            // callsign's keyed carrier: another signal or impulsive noise.
            if (p->diag)
                kv_diag(
                    "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: energy not explained by its "
                    "frame, rejected\n",
                    known.bare, hit.z, r.start / c.bb->rate, r.freq + c.bb->center);
            continue;
        }
        kv_spot s{};
        copy_call(s.call, known.bare);
        s.dt = r.start / c.bb->rate;
        s.freq = r.freq + c.bb->center;
        s.drift = r.drift;
        s.z = hit.z;
        s.score = r.score;
        s.rank = -1;
        s.lead = 0.0;
        s.shift = 0;
        s.chips = r.chips;
        s.deep = 1;
        s.protocol = KV_PROTO_OPERA;
        measure(c.bb, c.spec, c.chip, c.snr_corr, r, known.chips, s);
        if (opts.form == KVC_DEEP_NOISE_SCALE &&
            (off_chips_busy(c, s, "Deep") || neighbour_busy(c, r, s, "Deep") ||
             contrast_unexplained(c, known, r, s, "Deep")))
            continue;
        const kv_spot* original = nullptr;
        for (int k = 0; k < c.held && !original; ++k)
            if (is_copy(c, s, r, c.spots[k]))
                original = &c.spots[k];
        if (original) {
            if (p->diag)
                kv_diag("Deep hit %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n",
                        s.call, s.freq, s.snr, original->call, original->freq, original->snr);
            continue;
        }
        if (p->diag)
            kv_diag(
                "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s "
                "Z=%.1f chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
                s.call, hit.z, s.dt, s.freq, s.drift, r.score, s.chips, s.snr, s.contrast,
                s.excess);
        c.spots[c.held++] = s;
    }
    if (p->deep_coherent && c.held < max_spots)
        coherent_phase(c, max_spots, lo, hi);
}

// Coherent mode: the best weak map maxima, tested coherently over the frame.
void coherent_phase(pass_ctx& c, int max_spots, double lo, double hi)
{
    const kv_params* p = c.p;
    std::unique_ptr<kvc_hit[]> cands(new (std::nothrow) kvc_hit[KVC_COHERENT_CANDS]);
    if (!cands)
        return;
    kvc_deep_opts pre;
    pre.pre_z = KVC_COHERENT_PRE_Z;
    pre.threads = p->threads;
    const int n =
        kvc_deep_search_opts(c.spec, p->known, p->known_count, KVC_COHERENT_CANDS, cands.get(),
                             nullptr, lo, hi, p->tol, p->outside_max, p->deep_fa, &pre);
    const double trials = double(KVC_COHERENT_CANDS) * kvc_coherent_cells(c.spec, c.drift_range);
    const double threshold = kvc_coherent_threshold(trials, p->deep_fa);
    if (p->diag)
        kv_diag("Coherent deep search: %d candidate(s) above Z=%.1f, threshold C=%.1f\n",
                std::max(n, 0), KVC_COHERENT_PRE_Z, threshold);
    std::unique_ptr<kv_hyp> hyp(new (std::nothrow) kv_hyp);
    if (!hyp)
        return;
    kvc_coherent_work work;
    // Every candidate is tested before any is taken, and they are taken by C,
    // highest first: a wrong template that shares part of a real frame's ON
    // chips scores less than the frame's own and is then already decoded.
    struct tested {
        kvc_coherent coh;
        int cand;
    };
    std::vector<tested> passed;
    for (int h = 0; h < n; ++h) {
        const kvc_hit& hit = cands[h];
        kvc_coherent coh;
        if (kvc_coherent_test(c.bb, c.spec, &p->known[hit.known], &hit, c.drift_range,
                              p->outside_max, &coh, &work) == 0 &&
            coh.z >= threshold) {
            try {
                passed.push_back({coh, h});
            } catch (const std::bad_alloc&) {
                return;
            }
        }
    }
    std::stable_sort(passed.begin(), passed.end(),
                     [](const tested& a, const tested& b) { return a.coh.z > b.coh.z; });
    for (const tested& tst : passed) {
        if (c.held >= max_spots)
            break;
        const kvc_hit& hit = cands[tst.cand];
        const kvc_known& known = p->known[hit.known];
        const kvc_coherent& coh = tst.coh;
        if (held_near(c, coh.start / c.bb->rate, coh.freq + c.bb->center) ||
            held_same_call(c, known.bare, coh.start / c.bb->rate))
            continue;
        if (coh.quiet < KVC_COHERENT_QUIET) {
            if (p->diag)
                kv_diag(
                    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: band not quiet (weight %.2f), "
                    "rejected\n",
                    known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, coh.quiet);
            continue;
        }
        // Narrow band: 2 / chip to either side (the second null of a chip's
        // spectrum) a beacon leaves noise; key clicks are wide and coherent.
        double side = 0.0;
        for (const int sgn : {-1, 1}) {
            kvc_hit at = hit;
            at.f = coh.freq + sgn * 2.0 / c.chip;
            kvc_coherent other;
            if (kvc_coherent_test(c.bb, c.spec, &known, &at, 0.0, p->outside_max, &other, &work) ==
                0)
                side = std::max(side, other.z);
        }
        if (side > std::max(KVC_COHERENT_SIDE, 0.5 * coh.z)) {
            if (p->diag)
                kv_diag(
                    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: as strong 2 / chip away (C=%.1f), "
                    "rejected\n",
                    known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, side);
            continue;
        }
        if (coh.off > std::max(KVC_COHERENT_OFF, 0.1 * coh.z)) {
            if (p->diag)
                kv_diag(
                    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: OFF chips hold a carrier "
                    "(C=%.1f), rejected\n",
                    known.bare, coh.z, coh.start / c.bb->rate, coh.freq + c.bb->center, coh.off);
            continue;
        }
        kv_hyp& r = *hyp;
        r = kv_hyp{};
        r.start = coh.start;
        r.freq = coh.freq;
        r.drift = coh.drift;
        r.score = coh.z;
        r.noise = kv_noise_at(c.spec, coh.freq);
        r.rescale = c.spec->rescale;
        r.spread_factor = c.spec->spread_factor;
        r.frame_chips = KVC_CHIPS;
        r.chips = kv_chip_energies_sp(c.bb, c.spec, r.start, r.energies, r.freq, r.drift);
        energies_to_soft(r.energies, KVC_CODED, r.soft, r.noise, r.rescale);
        kv_spot s{};
        copy_call(s.call, known.bare);
        s.dt = r.start / c.bb->rate;
        s.freq = r.freq + c.bb->center;
        s.drift = r.drift;
        s.z = hit.z;
        s.score = coh.z;
        s.rank = -1;
        s.chips = r.chips;
        s.deep = 1;
        s.protocol = KV_PROTO_OPERA;
        measure(c.bb, c.spec, c.chip, c.snr_corr, r, known.chips, s);
        if (off_chips_busy(c, s, "Coherent") || neighbour_busy(c, r, s, "Coherent") ||
            contrast_unexplained(c, known, r, s, "Coherent"))
            continue;
        const kv_spot* original = nullptr;
        for (int k = 0; k < c.held && !original; ++k)
            if (is_copy(c, s, r, c.spots[k]))
                original = &c.spots[k];
        if (original) {
            if (p->diag)
                kv_diag("Deep hit %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n",
                        s.call, s.freq, s.snr, original->call, original->freq, original->snr);
            continue;
        }
        if (p->diag)
            kv_diag(
                "Coherent hit %s: Z=%.1f (map) -> t=%.3f s f=%.2f Hz drift=%+.4f Hz/s C=%.1f "
                "(OFF %.1f) chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
                s.call, hit.z, s.dt, s.freq, s.drift, coh.z, coh.off, s.chips, s.snr, s.contrast,
                s.excess);
        c.spots[c.held++] = s;
    }
}

// Protocol step of the pipeline in the OPERA deliverables.
int opera_step(const kv_baseband* baseband, const kv_spec* spec, const kv_params* params,
               kv_spot* spots, int max_spots, double drift_range)
{
    if (!(params->protocols & KV_PROTO_OPERA))
        return 0;
    double lo = 0.0, hi = 0.0;
    kv_start_window(params, FRAME_PER_MODE * params->mode, &lo, &hi);
    return run_classic(baseband, spec, params, spots, max_spots, drift_range, lo, hi);
}

}  // namespace

extern const kv_pipe_variant_ops kv_pipe_variant = {opera_step, nullptr};

int kvc_blind_candidate(const kv_baseband* baseband, const kv_spec* spec, const kv_params* params,
                        double drift_range, const kv_cand* cand, int num, int first_here,
                        kv_spot* spot, kvc_blind_trace* trace)
{
    if (trace) {
        const uint8_t* truth = trace->truth;
        std::memset(trace, 0, sizeof *trace);
        trace->truth = truth;
        trace->truth_index = trace->truth_rank_full = -1;
        trace->lead = 1e30;
    }
    std::unique_ptr<kv_hyp[]> shifted(new (std::nothrow) kv_hyp[NSHIFTS]);
    kv_spot s{};
    const int outcome = shifted ? blind_decode(baseband, spec, params, drift_range, *cand, num,
                                               first_here != 0, s, shifted.get(), trace)
                                : KVC_BLIND_NO_MEMORY;
    if (trace)
        trace->outcome = outcome;
    if (outcome == KVC_BLIND_DECODED && spot)
        *spot = s;
    return outcome;
}

int run_classic(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
                kv_spot* spots, int max_spots, double drift_range, double start_lo, double start_hi)
{
    // The pass's own view of the spectrogram: same maps, OPERA frame description.
    kv_spec spec = *spectrogram;
    kv_spec_frame(&spec, KVC_SYMBOLS, &kvc_code_ops);

    pass_ctx c;
    c.bb = baseband;
    c.spec = &spec;
    c.p = params;
    c.spots = spots;
    c.chip = CHIP_PER_MODE * params->mode;
    c.frame_s = FRAME_PER_MODE * params->mode;
    c.near_hz = 3.0 / c.chip;
    c.snr_corr = params->snr_average ? SNR_AVERAGE_DB : 0.0;
    c.drift_range = drift_range;

    // 64-bit product: refine_max near the int range would overflow; a capacity
    // beyond it cannot be counted by the candidate search and is refused.
    const int64_t capacity64 = int64_t{std::max(params->refine_max, 1)} * CAND_PER_REFINE;
    if (capacity64 > INT_MAX)
        return -1;
    const int capacity = static_cast<int>(capacity64);
    std::unique_ptr<kv_cand[]> cands(new (std::nothrow) kv_cand[capacity]);
    std::unique_ptr<kv_cand[]> refined_list(new (std::nothrow) kv_cand[capacity]);
    if (!cands || !refined_list)
        return -1;

    if (!(params->protocols & KV_PROTO_OPERA))
        return 0;
    blind_phase(c, cands.get(), refined_list.get(), capacity, max_spots, start_lo, start_hi);
    if (params->deep_search && c.held < max_spots && params->known_count > 0 && params->known)
        deep_phase(c, max_spots, start_lo, start_hi);
    return c.held;
}
