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
#include "core/kvoom.h"
#include "core/kvpipe.h"
#include "core/kvwork.h"
#include "keyed/kvkphase.h"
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
constexpr int OSD_PER_SHIFT = 16;  // ordered-statistics frames kept per chip shift
constexpr int TWIN_GROUPS = 4;     // a CRC twin differs in at most this many groups

// One pooled list entry: the frame, the kept shift it came from and its rank there.
struct pooled {
    kvc_frame frame;
    int shift_index;  // into the kept shifted hypotheses
    int rank;
};

// Chips of a held OPERA spot's frame (the deep phase's copy test).
int opera_chips(const char* call, uint8_t* chips) { return kvc_encode(call, chips, nullptr); }

// In Op05 a KVS frame keys the carrier with the OPERA chip: the KVS frames
// of the known callsigns (from the table's KVS row) are rivals of every deep
// hit (the KAVRO frames of a station that sends both, or a KAVRO station
// nearby).
std::vector<kvk_known> kvs_rivals(const kv_params* p, const kv_protocol_table* table)
{
    std::vector<kvk_known> v;
    if (std::fabs(p->mode - 0.5) > 1e-9 || !(p->opera.deep_form != 0 || p->opera.deep_coherent))
        return v;  // (the own-scale form has no rival test)
    const kv_protocol* kvs = kv_protocol_find(table, KV_PROTO_KVS);
    if (!kvs || !kvs->frame_chips)
        return v;
    for (int k = 0; k < p->opera.known_count; ++k) {
        uint8_t chips[KVC_CHIPS];
        kvk_known r;
        if (kvs->frame_chips(p->opera.known[k].bare, chips, nullptr) == 0 &&
            kvk_known_from_chips(p->opera.known[k].bare, chips, &r) == 0)
            v.push_back(r);
    }
    return v;
}

bool is_known(const kv_params* p, const char* bare)
{
    for (int k = 0; k < p->known_names_count && p->known_names; ++k)
        if (std::strncmp(p->known_names[k], bare, 12) == 0)
            return true;
    for (int k = 0; k < p->opera.known_count && p->opera.known; ++k)
        if (std::strcmp(p->opera.known[k].bare, bare) == 0)
            return true;
    return false;
}

// Why a valid frame was refused (the line before "no valid frame", if any).
enum blind_refusal {
    REFUSED_NONE,
    REFUSED_TWIN,       // a CRC twin too close behind
    REFUSED_AMBIGUOUS,  // two valid callsigns
    REFUSED_OFF,        // OFF chips not empty
    REFUSED_UNEVEN,     // OFF chips uneven (a decode beyond the list)
};

// What the blind decode of one candidate decided: its outcome, its spot, and
// what its diagnostic lines tell (print_verdict).
struct blind_verdict {
    int outcome = KVC_BLIND_NO_REFINE;
    int refusal = REFUSED_NONE;
    char call[7] = "";   // twin: the refused entry's callsign; ambiguous: the accepted one
    char other[7] = "";  // the twin, or the other valid callsign
    double lead = 0.0;   // twin lead
    double var = 0.0;    // OFF-chip variance (REFUSED_UNEVEN)
    kv_spot spot{};      // the spot (decoded, or refused for its OFF chips)
    // The "no valid frame" line: the hypothesis it shows and the entries tried.
    bool no_frame = false;
    int64_t ref_start = 0;
    double ref_freq = 0.0, ref_score = 0.0;
    int tried = 0;
};

// The verdict's "no valid frame" line, shown with hypothesis ref.
void no_valid_frame(blind_verdict& v, const kv_hyp& ref, int tried)
{
    v.no_frame = true;
    v.ref_start = ref.start;
    v.ref_freq = ref.freq;
    v.ref_score = ref.score;
    v.tried = tried;
}

// The diagnostic lines of a verdict on candidate num (none for a decode: its
// line follows the duplicate test).
void print_verdict(const kv_baseband* bb, const kv_params* p, int num, const kv_cand& cand,
                   const blind_verdict& v)
{
    if (!p->diag)
        return;
    const kv_spot& s = v.spot;
    switch (v.refusal) {
    case REFUSED_TWIN:
        kv_diag("Candidate %d: %s rejected, CRC twin %s only %.1f behind\n", num, v.call, v.other,
                v.lead);
        break;
    case REFUSED_AMBIGUOUS:
        kv_diag("Candidate %d: ambiguous (%s / %s both valid), rejected\n", num, v.call, v.other);
        break;
    case REFUSED_OFF:
        kv_diag(
            "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, "
            "SNR %.1f dB): another signal\n",
            num, s.call, s.excess, s.contrast, s.snr);
        break;
    case REFUSED_UNEVEN:
        kv_diag(
            "Candidate %d: %s rejected, OFF chips uneven (variance %.2f, contrast %.2f, "
            "SNR %.1f dB): keying of another signal\n",
            num, s.call, v.var, s.contrast, s.snr);
        break;
    default: break;
    }
    if (v.no_frame)
        kv_diag(
            "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz score=%.1f : "
            "no valid frame (%d tried)\n",
            num, cand.z, cand.t, cand.f + bb->center, v.ref_start / bb->rate,
            v.ref_freq + bb->center, v.ref_score, v.tried);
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

// Variance of the OFF-chip energies of hyp under the chip pattern, in noise
// units squared; 0 with fewer than two measured OFF chips.
double off_variance(const kv_hyp& hyp, const uint8_t* chips)
{
    const double noise = hyp.noise > 0.0 ? hyp.noise : 1e-30;
    const int n = std::clamp(hyp.frame_chips, 0, KV_MAX_CHIPS);
    double sum = 0.0, sum2 = 0.0;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        if (chips[k] || hyp.energies[k] < 0.0f)
            continue;
        const double e = hyp.energies[k] / noise;
        sum += e;
        sum2 += e * e;
        ++count;
    }
    if (count < 2)
        return 0.0;
    const double mean = sum / count;
    return std::max(sum2 / count - mean * mean, 0.0);
}

constexpr int BLIND_GO_ON = -1;  // a stage of blind_decode passed: the next one follows
constexpr int OSD_REFUSED = -2;  // the best valid frame beyond the list may not decode

// One candidate's blind decode as it goes: the refined and shifted
// hypotheses, the pooled lists and the entry accepted so far.
// What the refinement and the chip shifts of a candidate gave.
struct blind_fit {
    kv_hyp refined;
    kv_hyp* shifted = nullptr;  // the kept chip shifts (the caller's work records)
    int shift_of[NSHIFTS];      // chips, of each kept shift
    int kept = 0;
};

// The pooled lists of the kept shifts.
struct blind_lists {
    int depth = 1;                   // list depth of every shift
    std::unique_ptr<pooled[]> pool;  // the lists of every kept shift, best metric first
    int npool = 0;
    int examine = 0;  // pool entries that may be examined
};

// What list decoding chose: the entry accepted so far.
struct blind_choice {
    int tried = 0;
    const kv_hyp* ref = nullptr;  // the accepted entry's hypothesis, refined until then
    char accepted[7] = "";
    double acc_metric = 0.0;
    int rank = -1;  // pool index of the accepted entry, examine + index beyond the list
    int acc_shift = -1;
    kvc_frame acc_frame{};
};

// One candidate's blind decode as it goes: the record of each stage.
struct blind_state {
    blind_state(const kv_baseband* bb_, const kv_spec* spec_, const kv_params* p_,
                const kv_cand& cand_, bool first_here_, kv_hyp* shifted_, kvc_blind_trace* trace_,
                blind_verdict& verdict_)
        : bb(bb_),
          spec(spec_),
          p(p_),
          cand(cand_),
          first_here(first_here_),
          trace(trace_),
          verdict(verdict_)
    {
        fit.shifted = shifted_;
    }
    const kv_baseband* bb;
    const kv_spec* spec;
    const kv_params* p;
    const kv_cand& cand;
    bool first_here;
    kvc_blind_trace* trace;  // may be null
    blind_fit fit;           // refinement and chip shifts
    blind_lists lists;       // list decoding
    blind_choice choice;     // the entry chosen
    blind_verdict& verdict;  // what is decided, told by its lines
};

// Refinement and chip shifts (soft values as the settings ask).
int blind_shifts(blind_state& b, double drift_range)
{
    const kv_params* p = b.p;
    if (kv_refine(b.bb, b.spec, &b.cand, &b.fit.refined, drift_range, p->outside_max) != 0)
        return KVC_BLIND_NO_REFINE;
    if (b.trace)
        b.trace->refined = b.fit.refined;

    for (int sh : SHIFTS)
        if (kv_fit_shift(b.bb, b.spec, &b.fit.refined, sh, &b.fit.shifted[b.fit.kept],
                         p->outside_max) == 0)
            b.fit.shift_of[b.fit.kept++] = sh;
    if (b.trace) {
        b.trace->kept = b.fit.kept;
        for (int k = 0; k < b.fit.kept; ++k) {
            b.trace->shift_of[k] = b.fit.shift_of[k];
            b.trace->shift_start[k] = b.fit.shifted[k].start;
        }
    }
    if (b.fit.kept == 0) {
        no_valid_frame(b.verdict, b.fit.refined, 0);
        return KVC_BLIND_NO_SHIFT;
    }
    if (p->opera.soft_llr && b.spec->spread == 0)
        for (int k = 0; k < b.fit.kept; ++k)
            kvc_soft_llr(b.fit.shifted[k].energies, KVC_SYMBOLS, b.fit.shifted[k].noise,
                         b.spec->rescale, b.fit.shifted[k].soft);
    b.choice.ref = &b.fit.refined;
    return BLIND_GO_ON;
}

// Pool of the lists of every kept shift, best metric first.
int blind_pool(blind_state& b)
{
    b.lists.depth = std::max(b.p->opera.list_depth, 1);
    const int per_list = std::min(b.lists.depth, MAX_LIST);
    b.lists.pool.reset(new (kv_nothrow) pooled[static_cast<size_t>(b.fit.kept) * per_list]);
    std::unique_ptr<kvc_frame[]> list(new (kv_nothrow) kvc_frame[per_list]);
    if (!b.lists.pool || !list)
        return KVC_BLIND_NO_MEMORY;  // this candidate is dropped; the pass goes on
    for (int k = 0; k < b.fit.kept; ++k) {
        const int n = kvc_list_frames(b.fit.shifted[k].soft, b.lists.depth, list.get());
        for (int r = 0; r < n; ++r)
            b.lists.pool[b.lists.npool++] = {list[r], k, r};
    }
    std::stable_sort(
        b.lists.pool.get(), b.lists.pool.get() + b.lists.npool,
        [](const pooled& x, const pooled& y) { return x.frame.metric > y.frame.metric; });
    b.lists.examine = std::min(b.lists.npool, b.lists.depth);
    kvc_blind_trace* trace = b.trace;
    if (trace && trace->truth) {
        trace->truth_rank_full = truth_rank_full(b.fit.shifted, b.fit.kept, trace->truth);
        for (int e = 0; e < b.lists.npool; ++e)
            if (same_symbols(b.lists.pool[e].frame, trace->truth)) {
                trace->truth_shift = b.fit.shift_of[b.lists.pool[e].shift_index];
                if (e < b.lists.examine)
                    trace->truth_index = e;
                break;
            }
    }
    return BLIND_GO_ON;
}

// The lead of a valid entry (callsign call) over its CRC twins, recorded in
// the trace; true (with the refusal in the verdict) when the twin is too
// close behind.
bool twin_too_close(blind_state& b, const pooled& entry, const char* call)
{
    char twin[7];
    const double lead = kvc_twin_margin(b.fit.shifted[entry.shift_index].soft, &entry.frame,
                                        b.p->plausible_only, twin);
    if (b.trace) {
        std::memcpy(b.trace->call, call, 7);
        std::memcpy(b.trace->other, twin, 7);
        b.trace->lead = lead;
    }
    if (!(b.p->opera.lead_min > lead))
        return false;
    blind_verdict& v = b.verdict;
    v.refusal = REFUSED_TWIN;
    std::memcpy(v.call, call, sizeof v.call);
    std::memcpy(v.other, twin, sizeof v.other);
    v.lead = lead;
    return true;
}

void refuse_ambiguous(blind_verdict& v, const char* accepted, const char* other)
{
    v.refusal = REFUSED_AMBIGUOUS;
    std::memcpy(v.call, accepted, sizeof v.call);
    std::memcpy(v.other, other, sizeof v.other);
}

// The pooled list: the first valid entry, unless a CRC twin is too close
// behind it or another valid callsign follows.
int blind_list(blind_state& b)
{
    const kv_params* p = b.p;
    kvc_blind_trace* trace = b.trace;
    int acc_index = -1;  // pool index of the accepted entry
    int outcome = KVC_BLIND_NONE_VALID;
    for (int e = 0; e < b.lists.examine && outcome == KVC_BLIND_NONE_VALID; ++e) {
        ++b.choice.tried;
        const pooled& entry = b.lists.pool[e];
        char call[7];
        if (!valid_entry(p, entry.frame, call))
            continue;
        if (acc_index < 0) {
            if (twin_too_close(b, entry, call)) {
                outcome = KVC_BLIND_TWIN;
                break;
            }
            std::memcpy(b.choice.accepted, call, sizeof b.choice.accepted);
            acc_index = e;
            b.choice.ref = &b.fit.shifted[entry.shift_index];
        } else if (std::strcmp(call, b.choice.accepted) != 0) {
            refuse_ambiguous(b.verdict, b.choice.accepted, call);
            if (trace)
                std::memcpy(trace->other, call, 7);
            outcome = KVC_BLIND_AMBIGUOUS;
        }
    }
    if (trace)
        trace->tried = b.choice.tried;
    if (outcome != KVC_BLIND_NONE_VALID) {
        no_valid_frame(b.verdict, *b.choice.ref, b.choice.tried);
        return outcome;
    }
    if (acc_index >= 0) {
        b.choice.acc_metric = b.lists.pool[acc_index].frame.metric;
        b.choice.acc_shift = b.lists.pool[acc_index].shift_index;
        b.choice.acc_frame = b.lists.pool[acc_index].frame;
    }
    b.choice.rank = acc_index;
    return BLIND_GO_ON;
}

// The ordered-statistics frames of every kept shift into osd, best metric
// first; their number.
size_t osd_pool(const blind_state& b, pooled* osd)
{
    size_t nosd = 0;
    kvc_frame buf[OSD_PER_SHIFT];
    for (int k = 0; k < b.fit.kept; ++k) {
        const int n =
            kvc_osd_frames(b.fit.shifted[k].soft, b.p->opera.blind_osd, OSD_PER_SHIFT, buf);
        for (int r = 0; r < n; ++r)
            osd[nosd++] = {buf[r], k, r};
    }
    std::stable_sort(osd, osd + nosd, [](const pooled& x, const pooled& y) {
        return x.frame.metric > y.frame.metric;
    });
    return nosd;
}

// The best valid ordered-statistics frame (index e, callsign call) when the
// list held none: accepted (BLIND_GO_ON), OSD_REFUSED, or KVC_BLIND_TWIN.
int osd_accept(blind_state& b, const pooled& entry, size_t e, const char* call, double loss_max)
{
    const kv_params* p = b.p;
    kvc_blind_trace* trace = b.trace;
    if (trace && trace->truth && same_symbols(entry.frame, trace->truth)) {
        trace->truth_index = b.lists.examine + static_cast<int>(e);
        trace->truth_shift = b.fit.shift_of[entry.shift_index];
    }
    // Beside an earlier candidate: part of its frame, misaligned.
    // Far below the best pooled frame: the checks forced onto noise.
    const bool forced = !b.first_here || !(p->opera.osd_loss_per_z > 0.0) ||
                        b.lists.pool[0].frame.metric - entry.frame.metric > loss_max;
    if (forced) {
        if (trace)
            std::memcpy(trace->refused, call, 7);
        return OSD_REFUSED;
    }
    if (twin_too_close(b, entry, call)) {
        no_valid_frame(b.verdict, *b.choice.ref, b.choice.tried);
        return KVC_BLIND_TWIN;
    }
    std::memcpy(b.choice.accepted, call, sizeof b.choice.accepted);
    b.choice.acc_metric = entry.frame.metric;
    b.choice.acc_shift = entry.shift_index;
    b.choice.acc_frame = entry.frame;
    b.choice.rank = b.lists.examine + static_cast<int>(e);
    b.choice.ref = &b.fit.shifted[b.choice.acc_shift];
    return BLIND_GO_ON;
}

// Ordered-statistics frames of every shift: valid frames far beyond the
// list. The best valid one may decode when the list held none; either way
// the decode must lead by osd_margin the valid frames of other callsigns
// that differ from it in more groups than a CRC twin does (the twin test
// takes the nearer ones).
int blind_osd(blind_state& b)
{
    const kv_params* p = b.p;
    if (p->opera.blind_osd < 0)
        return BLIND_GO_ON;
    pooled osd[NSHIFTS * OSD_PER_SHIFT];
    const size_t nosd = osd_pool(b, osd);
    // A decode beyond the list may give up this much against the best
    // pooled frame: more when the candidate stands out more.
    const double loss_max = p->opera.osd_loss_per_z * (b.cand.z - p->opera.osd_z0);
    double other_metric = -1e300, far_metric = -1e300;
    char far_call[7] = "";
    for (size_t e = 0; e < nosd && far_metric <= -1e300; ++e) {
        char call[7];
        if (!valid_entry(p, osd[e].frame, call))
            continue;
        if (!b.choice.accepted[0]) {
            const int got = osd_accept(b, osd[e], e, call, loss_max);
            if (got == OSD_REFUSED)
                break;
            if (got != BLIND_GO_ON)
                return got;
        } else if (std::strcmp(call, b.choice.accepted) != 0) {
            int differ = 0;
            for (int g = 0; g < KVC_GROUPS; ++g)
                differ += osd[e].frame.symbols[g] != b.choice.acc_frame.symbols[g];
            if (other_metric <= -1e300)
                other_metric = osd[e].frame.metric;
            if (differ > TWIN_GROUPS) {
                far_metric = osd[e].frame.metric;
                std::memcpy(far_call, call, sizeof far_call);
            }
        }
    }
    if (b.trace && b.choice.accepted[0]) {
        b.trace->osd_lead = b.choice.acc_metric - other_metric;
        b.trace->osd_far_lead = b.choice.acc_metric - far_metric;
    }
    if (b.choice.accepted[0] && b.choice.acc_metric - far_metric < p->opera.osd_margin) {
        refuse_ambiguous(b.verdict, b.choice.accepted, far_call);
        if (b.trace)
            std::memcpy(b.trace->other, far_call, 7);
        no_valid_frame(b.verdict, *b.choice.ref, b.choice.tried);
        return KVC_BLIND_AMBIGUOUS;
    }
    return BLIND_GO_ON;
}

// The accepted frame's spot, unless its OFF chips hold another signal.
int blind_spot(const blind_state& b, kv_spot& s)
{
    const kv_params* p = b.p;
    const double chip = CHIP_PER_MODE * p->mode;
    const kv_hyp& hyp = *b.choice.ref;
    s = kv_spot{};
    trim_call(b.choice.accepted, s.call);
    s.dt = hyp.start / b.bb->rate;
    s.freq = hyp.freq + b.bb->center;
    s.drift = hyp.drift;
    s.z = b.cand.z;
    s.score = hyp.score;
    s.rank = b.choice.rank;
    s.lead = b.lists.pool[0].frame.metric - b.choice.acc_metric;
    s.shift = b.fit.shift_of[b.choice.acc_shift];
    s.chips = hyp.chips;
    s.deep = 0;
    s.protocol = KV_PROTO_OPERA;
    uint8_t chips[KVC_CHIPS];
    const bool encoded = kvc_encode(b.choice.accepted, chips, nullptr) == 0;
    if (!encoded) {
        s.snr = -99.0;
        s.contrast = s.excess = 0.0;
    } else {
        kvk_measure(b.bb, b.spec, chip, p->snr_average ? SNR_AVERAGE_DB : 0.0, hyp, chips, s);
    }
    if (p->opera.off_limit > 0.0 && s.excess > 0.05 * s.contrast + p->opera.off_limit) {
        b.verdict.refusal = REFUSED_OFF;
        return KVC_BLIND_OFF;
    }
    if (encoded && b.choice.rank >= b.lists.examine && p->opera.osd_off_var > 0.0) {
        const double var = off_variance(hyp, chips);
        if (var > p->opera.osd_off_var) {
            b.verdict.refusal = REFUSED_UNEVEN;
            b.verdict.var = var;
            return KVC_BLIND_OFF;
        }
    }
    return KVC_BLIND_DECODED;
}

// Blind decode of one candidate that passed the skip tests: its verdict.
int blind_stages(blind_state& b, double drift_range)
{
    int outcome = blind_shifts(b, drift_range);
    if (outcome == BLIND_GO_ON)
        outcome = blind_pool(b);
    if (outcome == BLIND_GO_ON)
        outcome = blind_list(b);
    if (outcome == BLIND_GO_ON)
        outcome = blind_osd(b);
    if (outcome != BLIND_GO_ON)
        return outcome;
    if (!b.choice.accepted[0]) {
        no_valid_frame(b.verdict, *b.choice.ref, b.choice.tried);
        return KVC_BLIND_NONE_VALID;
    }
    return blind_spot(b, b.verdict.spot);
}

blind_verdict blind_decode(const kv_baseband* bb, const kv_spec* spec, const kv_params* p,
                           double drift_range, const kv_cand& cand, bool first_here,
                           kv_hyp* shifted, kvc_blind_trace* trace)
{
    blind_verdict v;
    blind_state b(bb, spec, p, cand, first_here, shifted, trace, v);
    v.outcome = blind_stages(b, drift_range);
    return v;
}

// A decoded candidate's spot, held unless it repeats one.
void hold_blind(kvk_phase& c, int num, const kv_cand& cand, const kv_spot& s)
{
    const bool duplicate = kvk_held_same_call(c, s.call, s.dt);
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

// What the verdict on candidate num tells, and its spot held unless it
// repeats one.
void take_verdict(kvk_phase& c, int num, const kv_cand& cand, const blind_verdict& v)
{
    print_verdict(c.bb, c.p, num, cand, v);
    if (v.outcome == KVC_BLIND_DECODED)
        hold_blind(c, num, cand, v.spot);
}

// True when candidate cand is not decoded: a held spot is near it, or one of
// the first n refined candidates overlaps it with a z of more than 4/3 of its
// own. first_here: none of them overlaps it.
bool skipped(const kvk_phase& c, const kv_cand& cand, const kv_cand* refined_list, int n,
             bool* first_here)
{
    *first_here = true;
    if (kvk_held_near(c, cand.t, cand.f + c.bb->center))
        return true;  // already decoded
    bool shadowed = false;
    for (int k = 0; k < n && !shadowed; ++k) {
        const bool overlap = std::fabs(cand.f - refined_list[k].f) < c.near_hz &&
                             std::fabs(cand.t - refined_list[k].t) < c.frame_s;
        *first_here = *first_here && !overlap;
        shadowed = overlap && cand.z < 0.75 * refined_list[k].z;
    }
    return shadowed;
}

// What the candidate search gave: the map's robust statistics and the
// candidates found (-1: out of memory).
struct blind_search {
    int found = 0;
    double median = 0.0, sigma = 0.0;
};

// The score-map candidates of frames starting in [lo, hi] s, best first,
// into cands (capacity of them).
blind_search search_candidates(const kvk_phase& c, kv_cand* cands, int capacity, double lo,
                               double hi)
{
    const kv_params* p = c.p;
    blind_search s;
    s.found = kv_find_candidates_threads(c.spec, capacity, cands, &s.median, &s.sigma, lo, hi,
                                         p->tol, p->outside_max, p->cand_sigma, p->threads);
    return s;
}

void print_search(const kv_params* p, const blind_search& s)
{
    if (p->diag)
        kv_diag("Classic score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
                s.median, s.sigma, std::max(s.found, 0), p->cand_sigma);
}

// One candidate decoded ahead of its turn: its verdict.
struct blind_ahead {
    int j = 0;                // candidate index
    bool first_here = false;  // as the skip tests then said
    blind_verdict verdict;
};

void blind_phase(kvk_phase& c, kv_cand* cands, kv_cand* refined_list, int capacity, int max_spots,
                 double lo, double hi)
{
    const kv_params* p = c.p;
    const blind_search search = search_candidates(c, cands, capacity, lo, hi);
    print_search(p, search);
    const int found = search.found;
    if (found <= 0 || max_spots <= 0)
        return;
    // The candidates are decoded in order, each unless it is skipped. With
    // several threads the next ones that would be decoded if none of them
    // decoded are decoded at once, and their verdicts taken in order: one
    // that a spot taken before it now skips is dropped, and one whose skip
    // tests now say otherwise is decoded then. The spots and the diagnostics
    // are those of one candidate at a time.
    // No more workers than candidates that may be refined.
    const int workers = std::clamp(kv_workers(p->threads), 1, std::max(p->refine_max, 1));
    std::unique_ptr<kv_hyp[]> shifted(new (kv_nothrow)
                                          kv_hyp[static_cast<size_t>(workers) * NSHIFTS]);
    std::vector<blind_ahead> ahead;
    try {
        ahead.reserve(static_cast<size_t>(workers));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return;
    }
    if (!shifted)
        return;

    int nrefined = 0;
    for (int j = 0; j < found && c.held < max_spots && nrefined < p->refine_max;) {
        ahead.clear();
        int k = j + 1;
        if (workers > 1) {
            int assumed = nrefined;  // refined_list[nrefined..assumed): those ahead
            for (k = j;
                 k < found && static_cast<int>(ahead.size()) < workers && assumed < p->refine_max;
                 ++k) {
                bool first_here = true;
                if (skipped(c, cands[k], refined_list, assumed, &first_here))
                    continue;
                refined_list[assumed++] = cands[k];
                ahead.emplace_back();
                ahead.back().j = k;
                ahead.back().first_here = first_here;
            }
            if (!kv_for_chunks(static_cast<int64_t>(ahead.size()), 1, workers,
                               [&](int64_t lo, int64_t hi, int w) {
                                   for (int64_t i = lo; i < hi; ++i) {
                                       blind_ahead& a = ahead[static_cast<size_t>(i)];
                                       a.verdict = blind_decode(
                                           c.bb, c.spec, p, c.drift_range, cands[a.j], a.first_here,
                                           shifted.get() + static_cast<size_t>(w) * NSHIFTS,
                                           nullptr);
                                   }
                               }))
                return;
        }
        for (size_t next = 0; j < k && c.held < max_spots && nrefined < p->refine_max; ++j) {
            const blind_ahead* a =
                next < ahead.size() && ahead[next].j == j ? &ahead[next++] : nullptr;
            const int num = j + 1;
            const kv_cand& cand = cands[j];
            bool first_here = true;
            if (skipped(c, cand, refined_list, nrefined, &first_here))
                continue;
            refined_list[nrefined++] = cand;
            take_verdict(c, num, cand,
                         a && a->first_here == first_here
                             ? a->verdict
                             : blind_decode(c.bb, c.spec, p, c.drift_range, cand, first_here,
                                            shifted.get(), nullptr));
        }
    }
}

// The OPERA pass of the pipeline. Known callsigns given as text (a decoder
// object's list) are encoded here for the deep search.
int opera_step(const kv_block* block, kv_spot* spots, int max_spots)
{
    const kv_params* params = block->params;
    if (!(params->protocols & KV_PROTO_OPERA))
        return 0;
    double lo = 0.0, hi = 0.0;
    kv_start_window(params, FRAME_PER_MODE * params->mode, &lo, &hi);
    if (params->opera.known || params->known_names_count <= 0 || !params->known_names)
        return run_classic(block->baseband, block->spec, params, spots, max_spots,
                           block->drift_range, lo, hi, block->table);
    std::vector<kvk_known> known;
    try {
        for (int k = 0; k < params->known_names_count; ++k) {
            kvk_known r;
            if (kvc_known_init(params->known_names[k], &r) == 0)
                known.push_back(r);
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    kv_params p = *params;
    p.opera.known = known.data();
    p.opera.known_count = static_cast<int32_t>(known.size());
    p.known_names = nullptr;
    p.known_names_count = 0;
    return run_classic(block->baseband, block->spec, &p, spots, max_spots, block->drift_range, lo,
                       hi, block->table);
}

// The callsign's OPERA frame, for the rival tests of the other passes.
int opera_frame_chips(const char* call, uint8_t* chips, char* call6_out)
{
    char call6[7];
    return kvc_encode(call, chips, call6_out ? call6_out : call6);
}

// A known callsign is kept in the bare form of its OPERA frame.
int opera_known_name(const char* name, char* out)
{
    kvk_known k;
    if (kvc_known_init(name, &k) != 0)
        return -1;
    std::snprintf(out, 12, "%s", k.bare);
    return 0;
}

constexpr kv_pass OPERA_PASS = {opera_step, nullptr, nullptr};

}  // namespace

extern const kv_protocol KVC_PROTOCOL = {KV_PROTO_OPERA, "OPERA",           239 * 0.128,
                                         &OPERA_PASS,    opera_frame_chips, opera_known_name};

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
    std::unique_ptr<kv_hyp[]> shifted(new (kv_nothrow) kv_hyp[NSHIFTS]);
    blind_verdict v;
    if (shifted) {
        v = blind_decode(baseband, spec, params, drift_range, *cand, first_here != 0, shifted.get(),
                         trace);
        print_verdict(baseband, params, num, *cand, v);
    } else {
        v.outcome = KVC_BLIND_NO_MEMORY;
    }
    if (trace)
        trace->outcome = v.outcome;
    if (v.outcome == KVC_BLIND_DECODED && spot)
        *spot = v.spot;
    return v.outcome;
}

int run_classic(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
                kv_spot* spots, int max_spots, double drift_range, double start_lo, double start_hi,
                const kv_protocol_table* table)
{
    // The pass's own view of the spectrogram: same maps, OPERA frame description.
    kv_spec spec = *spectrogram;
    kv_spec_frame(&spec, KVC_SYMBOLS, &kvc_code_ops);

    kvk_phase c;
    c.bb = baseband;
    c.spec = &spec;
    c.p = params;
    c.spots = spots;
    c.chip = CHIP_PER_MODE * params->mode;
    c.frame_s = FRAME_PER_MODE * params->mode;
    c.near_hz = 3.0 / c.chip;
    c.snr_corr = params->snr_average ? SNR_AVERAGE_DB : 0.0;
    c.drift_range = drift_range;
    c.known = params->opera.known;
    c.known_count = params->opera.known_count;
    c.protocol = KV_PROTO_OPERA;
    c.encode = opera_chips;

    // 64-bit product: refine_max near the int range would overflow; a capacity
    // beyond it cannot be counted by the candidate search and is refused.
    const int64_t capacity64 = int64_t{std::max(params->refine_max, 1)} * CAND_PER_REFINE;
    if (capacity64 > INT_MAX)
        return -1;
    const int capacity = static_cast<int>(capacity64);
    std::unique_ptr<kv_cand[]> cands(new (kv_nothrow) kv_cand[capacity]);
    std::unique_ptr<kv_cand[]> refined_list(new (kv_nothrow) kv_cand[capacity]);
    if (!cands || !refined_list)
        return -1;

    if (!(params->protocols & KV_PROTO_OPERA))
        return 0;
    blind_phase(c, cands.get(), refined_list.get(), capacity, max_spots, start_lo, start_hi);
    if (params->deep_search && c.held < max_spots && params->opera.known_count > 0 &&
        params->opera.known) {
        std::vector<kvk_known> kvs;
        try {
            kvs = kvs_rivals(params, table);
        } catch (const std::bad_alloc&) {
            kv_note_oom();
            return -1;
        }
        c.extra = kvs.data();
        c.extra_count = static_cast<int>(kvs.size());
        // Any other callsign's frame is a rival of the forms that test rivals.
        kvc_blind_ctx blind_ctx;
        blind_ctx.known = params->opera.known;
        blind_ctx.count = params->opera.known_count;
        const kvk_blind_source blind = kvc_blind_source(&blind_ctx);
        if (params->opera.deep_form != 0 || params->opera.deep_coherent)
            c.blind = &blind;
        kvk_deep_phase(c, max_spots, start_lo, start_hi);
    }
    return c.held;
}
