#include "kavro/kavropass.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/kvcall.h"
#include "core/kvoom.h"
#include "core/kvpipe.h"
#include "core/kvwork.h"
#include "kavro/kavro.h"
#include "keyed/kvkphase.h"

namespace {

constexpr double CHIP_PER_MODE = 0.256;  // s of chip per unit of sub-mode
constexpr int CAND_PER_REFINE = 50;
constexpr int NSHIFTS = 7;
constexpr int SHIFTS[NSHIFTS] = {-6, -4, -2, 0, 2, 4, 6};  // chips, whole pairs either way
constexpr int BP_ITERATIONS = 50;
constexpr int BP_STALL = 25;         // iterations without progress before BP gives up
constexpr int BATCH_PER_WORKER = 2;  // candidates examined at once per worker thread
constexpr int OSD_ORDER = 2;
constexpr int OSD_WINDOW = 0;     // all pairs of rows
constexpr int LLR_BESSEL = 0;     // amplitude by moments
constexpr int LLR_BESSEL_ML = 2;  // amplitude by maximum likelihood

// Noise units: an OFF chip that noise fills once in about 400.
constexpr double CONTRADICT_LEVEL = 6.0;
// ON-OFF contrast, in noise units, that a frame holding it throughout decodes
// by belief propagation: the rest of a frame with a silent end must have it.
constexpr double CONFINED_REST = 3.0;
constexpr int BEYOND_MIN = 8;  // chips measured beyond a frame to tell signal from noise

// Rejection codes of a hypothesis, mildest first; a failed candidate reports
// the smallest code met.
enum reject {
    NO_FRAME = -1,
    IMPLAUSIBLE = -2,
    OFF_NOT_EMPTY = -3,
    NOT_DISTINCT = -4,
};

const char* reason_text(int code)
{
    switch (code) {
    case IMPLAUSIBLE: return "valid CRC but implausible callsign";
    case OFF_NOT_EMPTY: return "valid CRC but OFF chips not empty (another signal)";
    case NOT_DISTINCT: return "valid CRC but OSD codeword not distinct (noise)";
    default: return "no valid frame";
    }
}

// Chips of a frame of protocol bit proto (KVL 321, anything else 239).
int frame_chips_of(int proto) { return proto == KV_PROTO_KVL ? 2 * 160 + 1 : 2 * 119 + 1; }

// A hypothesis that failed, by what fixes its chip energies and noise.
struct failed_hyp {
    int64_t start;
    double freq;
    double drift;
    int code;
};

// Quantities of one pass.
struct pass_ctx {
    const kv_baseband* bb;
    const kv_spec* spec;  // the pass's copy with this frame type's pairs, no table
    const kv_params* p;
    int type = 0;
    const ldpc_code* code = nullptr;
    const char* name = "";
    int proto = 0;
    int n = 0;                 // coded bits
    int chips = 0;             // 2n + 1
    double chip = 0.0;         // s
    double frame_s = 0.0;      // D
    double near_hz = 0.0;      // 3 / chip
    double snr_corr = 0.0;     // dB
    double drift_range = 0.0;  // Hz/s
    kv_spot* spots = nullptr;
    int held = 0;
    const kv_protocol_table* table = nullptr;  // the OPERA frames of the KVS deep hits' rivals
    // Hypotheses refused so far. Neighbouring candidates along a frame's
    // ridge (whole chip pairs apart) refine onto the same frequency and drift,
    // and their shifts meet at the same starts: the same energies, the same
    // refusal.
    std::vector<failed_hyp> failed;
};

// The code of an earlier refusal of the same hypothesis, or 0.
int refused_before(const pass_ctx& c, const kv_hyp& h)
{
    for (const failed_hyp& f : c.failed)
        if (f.start == h.start && f.freq == h.freq && f.drift == h.drift)
            return f.code;
    return 0;
}

// A decoded frame of one hypothesis.
struct decoded {
    char call[7];
    char locator[7];
    int method = 0;
    double margin = 0.0;
    uint8_t pattern[KV_MAX_CHIPS];
};

bool is_known(const kv_params* p, const char* call)
{
    if (!p->known_names)
        return false;
    for (int k = 0; k < p->known_names_count; ++k)
        if (std::strncmp(p->known_names[k], call, 12) == 0)
            return true;
    return false;
}

// A held spot of this protocol near the candidate frequency whose frame
// overlaps the candidate's by more than half the shorter of the two.
bool overlaps_decoded(const pass_ctx& c, const kv_cand& cand)
{
    const double f = cand.f + c.bb->center;
    for (int k = 0; k < c.held; ++k) {
        const kv_spot& s = c.spots[k];
        if (s.protocol != c.proto || !(std::fabs(f - s.freq) < c.near_hz))
            continue;
        const double spot_s = frame_chips_of(s.protocol) * c.chip;
        const double overlap = std::min(cand.t + c.frame_s, s.dt + spot_s) - std::max(cand.t, s.dt);
        if (overlap > 0.5 * std::min(c.frame_s, spot_s))
            return true;
    }
    return false;
}

bool dominated(const pass_ctx& c, const kv_cand& cand, const kv_cand* examined, int nexamined)
{
    for (int k = 0; k < nexamined; ++k) {
        const kv_cand& e = examined[k];
        if (std::fabs(cand.f - e.f) < c.near_hz && std::fabs(cand.t - e.t) < c.frame_s &&
            0.75 * e.z > cand.z)
            return true;
    }
    return false;
}

// Spots of one callsign less than half a frame of frame_s seconds apart.
bool same_call_and_time(const kv_spot& a, const kv_spot& b, double frame_s)
{
    return std::strcmp(a.call, b.call) == 0 && std::fabs(a.dt - b.dt) < 0.5 * frame_s;
}

bool duplicate_of_held(const pass_ctx& c, const kv_spot& s)
{
    for (int k = 0; k < c.held; ++k)
        if (same_call_and_time(c.spots[k], s, c.frame_s))
            return true;
    return false;
}

// Probability that a binomial count of n trials with probability q reaches k.
double binomial_tail(int n, double q, int k)
{
    if (k <= 0)
        return 1.0;
    if (k > n || !(q > 0.0))
        return 0.0;
    if (q >= 1.0)
        return 1.0;
    double sum = 0.0;
    for (int j = k; j <= n; ++j)
        sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) +
                        j * std::log(q) + (n - j) * std::log1p(-q));
    return std::min(sum, 1.0);
}

// Whether too many pairs of a codeword have their OFF chip above the ON chip
// with more energy than noise gives. Chip energies of noise are exponential
// in noise units, so an OFF chip exceeds CONTRADICT_LEVEL with probability
// exp(-CONTRADICT_LEVEL), however the frame fades; a word fitted onto chips
// that another signal fills (an OPERA frame at that frequency) has strong
// chips on both sides of many pairs.
bool contradicted(const kv_hyp& hyp, const uint8_t* codeword, int n, double tail_limit)
{
    const double level = CONTRADICT_LEVEL * (hyp.noise > 0.0 ? hyp.noise : 1e-30);
    int pairs = 0, against = 0;
    for (int i = 0; i < n; ++i) {
        const float e0 = hyp.energies[2 * i + 1], e1 = hyp.energies[2 * i + 2];
        if (e0 < 0.0f || e1 < 0.0f)
            continue;  // not measured
        ++pairs;
        const float on = codeword[i] ? e1 : e0, off = codeword[i] ? e0 : e1;
        if (off > on && off > level)
            ++against;
    }
    return binomial_tail(pairs, std::exp(-CONTRADICT_LEVEL), against) < tail_limit;
}

// Mean energy, in noise units, of the measured chips just after the frame of
// hyp (after) or just before it, at most `want` of them; -1 with fewer than
// BEYOND_MIN measured.
double beyond_frame(const pass_ctx& c, const kv_hyp& hyp, bool after, int want)
{
    const int chips = std::clamp(hyp.frame_chips, 0, KV_MAX_CHIPS);
    const int64_t len = int64_t{chips} * c.spec->spc;
    float e[KV_MAX_CHIPS];
    kv_chip_energies_sp(c.bb, c.spec, after ? hyp.start + len : hyp.start - len, e, hyp.freq,
                        hyp.drift);
    double sum = 0.0;
    int got = 0;
    for (int k = 0; k < std::min(want, chips); ++k) {
        const float v = e[after ? k : chips - 1 - k];
        if (v >= 0.0f) {
            sum += v;
            ++got;
        }
    }
    const double noise = hyp.noise > 0.0 ? hyp.noise : 1e-30;
    return got < BEYOND_MIN ? -1.0 : sum / got / noise;
}

// Whether a codeword takes part of a frame that starts inside it and goes on
// after it (or ends inside it and began before): the first (last) third of
// its measured pairs shows less than edge_share of the ON-OFF contrast of the
// rest, a strong one, and the chips after (before) the frame hold a keyed
// signal of about that strength, not noise. Fading can silence a third of a
// frame; it does not then put the signal beyond the frame's end.
bool confined(const pass_ctx& c, const kv_hyp& hyp, const uint8_t* codeword, double edge_share)
{
    const double noise = hyp.noise > 0.0 ? hyp.noise : 1e-30;
    double d[KV_MAX_PAIRS];
    int m = 0;
    for (int i = 0; i < c.n; ++i) {
        const float e0 = hyp.energies[2 * i + 1], e1 = hyp.energies[2 * i + 2];
        if (e0 < 0.0f || e1 < 0.0f)
            continue;  // not measured
        d[m++] = (codeword[i] ? e1 - e0 : e0 - e1) / noise;
    }
    const int third = m / 3;
    if (third < 1)
        return false;
    double all = 0.0, head = 0.0, tail = 0.0;
    for (int i = 0; i < m; ++i) {
        all += d[i];
        if (i < third)
            head += d[i];
        if (i >= m - third)
            tail += d[i];
    }
    for (const bool silent_head : {true, false}) {
        const double edge = silent_head ? head : tail;
        const double rest = (all - edge) / (m - third);
        if (!(rest > CONFINED_REST && edge / third < edge_share * rest))
            continue;
        // A keyed frame has about half its chips ON: mean 1 + rest / 2.
        const double next = beyond_frame(c, hyp, silent_head, 2 * third);
        if (next > 1.0 + 0.25 * rest)
            return true;
    }
    return false;
}

// Decodes one hypothesis: 0 with the frame in out, or a rejection code.
// contrast and excess are set once the chip pattern is known.
int decode_hyp(const pass_ctx& c, const kv_hyp& hyp, decoded& out, double* contrast, double* excess)
{
    const kv_params* p = c.p;
    float e0[KV_MAX_PAIRS], e1[KV_MAX_PAIRS], llr[KV_MAX_PAIRS];
    for (int i = 0; i < c.n; ++i) {
        e0[i] = hyp.energies[2 * i + 1];
        e1[i] = hyp.energies[2 * i + 2];
    }
    kv_llr(e0, e1, c.n, llr, p->kavro.llr == 1 ? LLR_BESSEL_ML : LLR_BESSEL, hyp.noise);
    uint8_t codeword[KV_MAX_CODED], info[KV_MAX_INFO];
    double discrepancy = 0.0;
    if (ldpc_decode_wide(c.code, llr, BP_ITERATIONS, BP_STALL, OSD_ORDER, OSD_WINDOW,
                         std::max(p->kavro.triples, 0), codeword, info, &discrepancy, &out.margin,
                         &out.method) != 0)
        return NO_FRAME;
    if (kv_check(c.type, info, out.call, out.locator) != 0)
        return NO_FRAME;
    if (out.method == 2 && p->kavro.limit > 0.0 && out.margin < p->kavro.limit)
        return NOT_DISTINCT;
    if (p->plausible_only) {
        char norm[7];
        if (kv_normalize_call(out.call, norm) != 0 || !kv_call_plausible(norm))
            return IMPLAUSIBLE;
    }
    if (p->known_only && !is_known(p, out.call))
        return IMPLAUSIBLE;
    out.pattern[0] = 1;
    for (int i = 0; i < c.n; ++i) {
        out.pattern[2 * i + 1] = codeword[i] ? 0 : 1;
        out.pattern[2 * i + 2] = codeword[i] ? 1 : 0;
    }
    frame_consistency(&hyp, out.pattern, contrast, excess);
    if (p->opera.off_limit > 0.0 && *excess > p->opera.off_limit + 0.05 * *contrast)
        return OFF_NOT_EMPTY;
    if (out.method == 2 && p->kavro.flip_tail > 0.0 &&
        contradicted(hyp, codeword, c.n, p->kavro.flip_tail))
        return OFF_NOT_EMPTY;
    if (out.method == 2 && p->kavro.edge_share > 0.0 &&
        confined(c, hyp, codeword, p->kavro.edge_share))
        return OFF_NOT_EMPTY;
    return 0;
}

// What examining one candidate gave: its frame, or the mildest refusal.
struct examination {
    bool refined = false;  // false: the candidate could not be refined
    bool decoded = false;
    kv_spot spot{};                  // the frame's spot when decoded (rank = the method)
    int reason = NO_FRAME;           // otherwise the smallest rejection code met
    std::vector<failed_hyp> failed;  // hypotheses refused here and not before
};

// The shifted hypotheses of one candidate, best score first: their number
// (0 .. NSHIFTS) with their shifts in shift_of, or -1 when the candidate could
// not be refined.
int shifted_hyps(const pass_ctx& c, const kv_cand& cand, kv_hyp* hyps, int* shift_of)
{
    const kv_params* p = c.p;
    kv_hyp refined;
    if (kv_refine(c.bb, c.spec, &cand, &refined, c.drift_range, p->outside_max) != 0)
        return -1;
    int kept = 0;
    for (int s : SHIFTS)
        if (kv_fit_shift(c.bb, c.spec, &refined, s, &hyps[kept], p->outside_max) == 0)
            shift_of[kept++] = s;
    // Best score first (a plain exchange sort: equal scores keep no order promise).
    for (int a = 0; a + 1 < kept; ++a)
        for (int b = a + 1; b < kept; ++b)
            if (hyps[b].score > hyps[a].score) {
                std::swap(hyps[a], hyps[b]);
                std::swap(shift_of[a], shift_of[b]);
            }
    return kept;
}

// What one hypothesis gave: 0 with its spot, or its rejection code; refused
// is set when the code is new (not an earlier refusal met again).
struct hyp_outcome {
    int rc = NO_FRAME;
    bool refused = false;
    kv_spot spot{};
};

// Decodes one hypothesis of candidate cand at chip shift `shift`.
void try_hyp(const pass_ctx& c, const kv_cand& cand, const kv_hyp& hyp, int shift, hyp_outcome& out)
{
    out.rc = refused_before(c, hyp);
    if (out.rc != 0)
        return;
    decoded d;
    double contrast = 0.0, excess = 0.0;
    out.rc = decode_hyp(c, hyp, d, &contrast, &excess);
    if (out.rc != 0) {
        out.refused = true;
        return;
    }
    kv_spot& s = out.spot;
    std::memcpy(s.call, d.call, sizeof d.call);
    std::memcpy(s.locator, d.locator, sizeof d.locator);
    s.protocol = c.proto;
    s.dt = hyp.start / c.bb->rate;
    s.freq = hyp.freq + c.bb->center;
    s.drift = hyp.drift;
    const double snr = kv_estimate_snr_bb(c.bb, c.spec, &hyp, d.pattern, c.chip);
    s.snr = snr == -99.0 ? -99.0 : snr + c.snr_corr;  // -99 stays "no estimate"
    s.z = cand.z;
    s.score = hyp.score;
    s.rank = d.method;
    s.shift = shift;
    s.chips = hyp.chips;
    s.contrast = contrast;
    s.excess = excess;
}

// Adds what hypothesis h of a candidate gave to its examination; false once
// it decoded (the later hypotheses are not looked at).
bool add_outcome(const kv_hyp& hyp, const hyp_outcome& o, examination& out)
{
    if (o.rc == 0) {
        out.spot = o.spot;
        out.decoded = true;
        return false;
    }
    if (o.refused) {
        try {
            out.failed.push_back({hyp.start, hyp.freq, hyp.drift, o.rc});
        } catch (const std::bad_alloc&) {
            kv_note_oom();
        }  // not remembered: decoded again if met again
    }
    out.reason = std::min(out.reason, o.rc);
    return true;
}

// Refines, shifts and decodes one candidate, the hypotheses in turn until one
// decodes. hyps holds NSHIFTS work records.
void examine(const pass_ctx& c, const kv_cand& cand, kv_hyp* hyps, examination& out)
{
    int shift_of[NSHIFTS];
    const int kept = shifted_hyps(c, cand, hyps, shift_of);
    if (kept < 0)
        return;
    out.refined = true;
    for (int h = 0; h < kept; ++h) {
        hyp_outcome o;
        try_hyp(c, cand, hyps[h], shift_of[h], o);
        if (!add_outcome(hyps[h], o, out))
            return;
    }
}

// Several candidates examined at once: first all of them refined and shifted,
// then all their hypotheses decoded, each on whichever worker is free (one
// that another candidate's refinement met as well, at the same start,
// frequency and drift, only once); each examination then takes its
// hypotheses in order up to the first that decoded, as examine does. False
// when memory ran out.
bool examine_side_by_side(const pass_ctx& c, const kv_cand* cands, const std::vector<int>& picked,
                          int workers, std::vector<examination>& results)
{
    const size_t n = picked.size();
    std::vector<kv_hyp> hyps;
    std::vector<std::array<int, NSHIFTS>> shift_of;
    std::vector<int> kept;
    std::vector<hyp_outcome> outcomes;
    std::vector<int64_t> same_as;  // the first hypothesis of the batch with its energies, or -1
    try {
        hyps.resize(n * NSHIFTS);
        shift_of.resize(n);
        kept.resize(n);
        outcomes.resize(n * NSHIFTS);
        same_as.assign(n * NSHIFTS, -1);
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return false;
    }
    const auto nn = static_cast<int64_t>(n);
    if (!kv_for_chunks(nn, 1, workers, [&](int64_t lo, int64_t hi, int) {
            for (int64_t i = lo; i < hi; ++i)
                kept[i] = shifted_hyps(c, cands[picked[i]], &hyps[i * NSHIFTS], shift_of[i].data());
        }))
        return false;
    auto used = [&](int64_t k) { return k % NSHIFTS < kept[k / NSHIFTS]; };
    for (int64_t k = 0; k < nn * NSHIFTS; ++k)
        for (int64_t e = 0; e < k && used(k) && same_as[k] < 0; ++e)
            if (used(e) && same_as[e] < 0 && hyps[e].start == hyps[k].start &&
                hyps[e].freq == hyps[k].freq && hyps[e].drift == hyps[k].drift)
                same_as[k] = e;
    if (!kv_for_chunks(nn * NSHIFTS, 1, workers, [&](int64_t lo, int64_t hi, int) {
            for (int64_t k = lo; k < hi; ++k) {
                const int64_t i = k / NSHIFTS, h = k % NSHIFTS;
                if (used(k) && same_as[k] < 0)
                    try_hyp(c, cands[picked[i]], hyps[k], shift_of[i][h], outcomes[k]);
            }
        }))
        return false;
    // A hypothesis met again gives what it gave first, as the candidate's own
    // spot; its refusal is remembered once.
    for (int64_t k = 0; k < nn * NSHIFTS; ++k) {
        if (same_as[k] < 0)
            continue;
        const int64_t i = k / NSHIFTS;
        outcomes[k] = outcomes[same_as[k]];
        outcomes[k].refused = false;
        outcomes[k].spot.z = cands[picked[i]].z;
        outcomes[k].spot.shift = shift_of[i][k % NSHIFTS];
    }
    for (size_t i = 0; i < n; ++i) {
        examination& e = results[i];
        e.refined = kept[i] >= 0;
        for (int h = 0; h < kept[i]; ++h)
            if (!add_outcome(hyps[i * NSHIFTS + h], outcomes[i * NSHIFTS + h], e))
                break;
    }
    return true;
}

// Takes what examining candidate num gave: its refusals are remembered, its
// spot appended unless a held one has it already, and the diagnostics told.
void take(pass_ctx& c, int num, const kv_cand& cand, const examination& e)
{
    try {
        c.failed.insert(c.failed.end(), e.failed.begin(), e.failed.end());
    } catch (const std::bad_alloc&) {
        kv_note_oom();
    }  // not remembered: decoded again if met again
    if (!e.refined)
        return;
    if (!e.decoded) {
        if (c.p->diag)
            kv_diag("%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz : %s\n", c.name, num, cand.z,
                    cand.t, cand.f + c.bb->center, reason_text(e.reason));
        return;
    }
    const kv_spot& s = e.spot;
    const bool duplicate = duplicate_of_held(c, s);
    if (c.p->diag)
        kv_diag(
            "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz drift=%+.4f Hz/s chips=%d/%d : "
            "%s %s (%s, SNR %.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
            c.name, num, cand.z, s.dt, s.freq, s.drift, s.chips, c.chips, s.call, s.locator,
            s.rank == 1 ? "BP" : "OSD", s.snr, s.contrast, s.excess,
            duplicate ? " [duplicate]" : "");
    if (!duplicate)
        c.spots[c.held++] = s;
}

// Chips of a held KVS spot's frame (the deep phase's copy test).
int kvs_chips(const char* call, uint8_t* chips) { return kv_encode(KV_KVS, call, "", chips); }

// Deep search for the KVS frames of the known callsigns (a KVS frame follows
// from its callsign): the OPERA pass's deep phase on KVS templates, with the
// OPERA frames of the same callsigns as rivals (stations that send both).
// The OPERA frame of a callsign from the table's OPERA row, as the OPERA pass
// keeps a known callsign; -1 without the row or a frame.
int opera_rival(const kv_protocol_table* table, const char* name, kvk_known* out)
{
    const kv_protocol* row = kv_protocol_find(table, KV_PROTO_OPERA);
    uint8_t chips[KVK_CHIPS];
    char call6[7] = "";
    if (!row || !row->frame_chips || row->frame_chips(name, chips, call6) != 0)
        return -1;
    char bare[7];
    trim_call(call6, bare);
    if (kvk_known_from_chips(bare, chips, out) != 0)
        return -1;
    std::memcpy(out->call, call6, sizeof out->call);
    return 0;
}

void deep_kvs(pass_ctx& c, int max_spots, double lo, double hi)
{
    const kv_params* p = c.p;
    std::vector<kvk_known> frames, opera;
    try {
        for (int k = 0; k < p->known_names_count; ++k) {
            // Names are compared as they stand: one the encoder would
            // rewrite (case, spaces) is not this callsign's.
            char norm[7], bare[7];
            if (kv_normalize_call(p->known_names[k], norm) != 0)
                continue;
            trim_call(norm, bare);
            if (std::strncmp(bare, p->known_names[k], 12) != 0)
                continue;
            uint8_t chips[KV_MAX_FRAME_CHIPS];
            kvk_known t;
            if (kvs_chips(p->known_names[k], chips) == 0 &&
                kvk_known_from_chips(p->known_names[k], chips, &t) == 0)
                frames.push_back(t);
            // Rivals serve the rival test of the noise-scale and coherent forms.
            if ((p->opera.deep_form != 0 || p->opera.deep_coherent) &&
                opera_rival(c.table, p->known_names[k], &t) == 0)
                opera.push_back(t);
        }
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return;
    }
    if (frames.empty())
        return;
    kvk_phase d;
    d.bb = c.bb;
    d.spec = c.spec;
    d.p = p;
    d.known = frames.data();
    d.known_count = static_cast<int>(frames.size());
    d.extra = opera.data();
    d.extra_count = static_cast<int>(opera.size());
    d.protocol = KV_PROTO_KVS;
    d.encode = kvs_chips;
    d.spots = c.spots;
    d.held = c.held;
    d.chip = c.chip;
    d.frame_s = c.frame_s;
    d.near_hz = c.near_hz;
    d.snr_corr = c.snr_corr;
    d.drift_range = c.drift_range;
    kvk_deep_phase(d, max_spots, lo, hi);
    c.held = d.held;
}

// The KVL pass in a thread of its own while the KVS pass runs, with no spot
// held and its diagnostics kept. What it gives is the KVL pass after the KVS
// one unless one of its spots repeats a KVS spot (the KVS spot is then held
// and that frame is not) or the two fill the spot array: then the KVL pass
// runs again after the KVS one. Returns the spots held, or -1 when no thread
// or memory could be had (nothing was run).
int kvs_beside_kvl(const kv_baseband* baseband, const kv_spec* spec, const kv_params* params,
                   kv_spot* spots, int max_spots, double drift_range,
                   const kv_protocol_table* table)
{
    std::vector<kv_spot> kvl;
    std::string kvl_diag;
    try {
        kvl.resize(static_cast<size_t>(max_spots));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return -1;
    }
    int kvl_held = -1;  // stays -1 if the thread ran out of memory
    std::thread t;
    try {
        t = std::thread([&] {
            try {
                kv_diag_capture capture(&kvl_diag);
                kvl_held = run_kavro(baseband, spec, params, KV_KVL, kvl.data(), 0, drift_range,
                                     max_spots, table);
            } catch (const std::bad_alloc&) {
                kv_note_oom();
                kvl_held = -1;
            }
        });
    } catch (const std::system_error&) {
        // No thread: kvl_held stays -1 and KVL is decoded after KVS below.
    }
    const int held =
        run_kavro(baseband, spec, params, KV_KVS, spots, 0, drift_range, max_spots, table);
    if (t.joinable())
        t.join();
    bool same = kvl_held >= 0 && held + kvl_held < max_spots;
    const double kvl_s = frame_chips_of(KV_PROTO_KVL) * CHIP_PER_MODE * params->mode;
    for (int k = 0; k < kvl_held && same; ++k)
        for (int s = 0; s < held && same; ++s)
            same = !same_call_and_time(spots[s], kvl[k], kvl_s);
    if (!same)
        return held < max_spots ? run_kavro(baseband, spec, params, KV_KVL, spots, held,
                                            drift_range, max_spots, table)
                                : held;
    if (!kvl_diag.empty())
        kv_diag("%s", kvl_diag.c_str());
    std::copy(kvl.begin(), kvl.begin() + kvl_held, spots + held);
    return held + kvl_held;
}

// The KAVRO pass of the pipeline, serving the KVS and KVL rows: KVS, then KVL
// while room is left (with worker threads, the two side by side, the same
// spots and lines).
int kavro_step(const kv_block* block, kv_spot* spots, int max_spots)
{
    const kv_baseband* baseband = block->baseband;
    const kv_spec* spec = block->spec;
    const kv_params* params = block->params;
    const double drift_range = block->drift_range;
    if (max_spots <= 0)
        return 0;
    const bool both = (params->protocols & KV_PROTO_KVS) && (params->protocols & KV_PROTO_KVL);
    if (both && kv_workers(params->threads) > 1) {
        const int held =
            kvs_beside_kvl(baseband, spec, params, spots, max_spots, drift_range, block->table);
        if (held >= 0)
            return held;
    }
    int held = 0;
    if (params->protocols & KV_PROTO_KVS)
        held = run_kavro(baseband, spec, params, KV_KVS, spots, held, drift_range, max_spots,
                         block->table);
    if ((params->protocols & KV_PROTO_KVL) && held < max_spots)
        held = run_kavro(baseband, spec, params, KV_KVL, spots, held, drift_range, max_spots,
                         block->table);
    return held;
}

// A callsign's KVS frame, for the rival tests of the other passes.
int kvs_frame_chips(const char* call, uint8_t* chips, char* /*call6_out*/)
{
    return kvs_chips(call, chips);
}

constexpr kv_pass KAVRO_PASS = {kavro_step, nullptr, nullptr};

}  // namespace

extern const kv_protocol KAVRO_KVS_PROTOCOL = {KV_PROTO_KVS, "KVS",           239 * 0.128,
                                               &KAVRO_PASS,  kvs_frame_chips, nullptr};
extern const kv_protocol KAVRO_KVL_PROTOCOL = {KV_PROTO_KVL, "KVL",   321 * 0.128,
                                               &KAVRO_PASS,  nullptr, nullptr};

int run_kavro(const kv_baseband* baseband, const kv_spec* spectrogram, const kv_params* params,
              int type, kv_spot* spots, int held, double drift_range, int max_spots,
              const kv_protocol_table* table)
{
    pass_ctx c;
    c.table = table;
    c.type = type == KV_KVS ? KV_KVS : KV_KVL;
    c.code = kv_code(c.type);
    c.n = kv_ncoded(c.type);
    c.chips = 2 * c.n + 1;
    c.name = c.type == KV_KVS ? "KAVRO-S" : "KAVRO-L";
    c.proto = c.type == KV_KVS ? KV_PROTO_KVS : KV_PROTO_KVL;

    // The pass's own view of the spectrogram: same maps, this frame's pairs, plain sums.
    kv_spec spec = *spectrogram;
    kv_spec_frame(&spec, c.n, nullptr);
    c.bb = baseband;
    c.spec = &spec;
    c.p = params;
    c.spots = spots;
    c.held = held;
    c.chip = CHIP_PER_MODE * params->mode;
    c.frame_s = c.chips * c.chip;
    c.near_hz = 3.0 / c.chip;
    c.snr_corr = params->snr_average ? 10.0 * std::log10((c.n + 1.0) / (2.0 * c.n + 1.0)) : 0.0;
    c.drift_range =
        drift_range > 0.0 && params->drift_max < 0.0 ? 2.0 * spec.df / c.frame_s : drift_range;
    double lo = 0.0, hi = 0.0;
    kv_start_window(params, c.frame_s, &lo, &hi);

    // 64-bit product: a capacity beyond the int range is a list that cannot be had.
    const int64_t capacity64 = int64_t{std::max(params->refine_max, 1)} * CAND_PER_REFINE;
    if (capacity64 > INT_MAX)
        return held;
    const int capacity = static_cast<int>(capacity64);
    std::unique_ptr<kv_cand[]> cands(new (kv_nothrow) kv_cand[capacity]);
    std::unique_ptr<kv_cand[]> examined(new (kv_nothrow) kv_cand[capacity]);
    if (!cands || !examined)
        return held;

    double median = 0.0, sigma = 0.0;
    const int found = kv_find_candidates_threads(&spec, capacity, cands.get(), &median, &sigma, lo,
                                                 hi, params->tol, params->outside_max,
                                                 params->cand_sigma, params->threads);
    if (params->diag)
        kv_diag("%s score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n", c.name,
                median, sigma, std::max(found, 0), params->cand_sigma);
    // The candidates are examined in order, each unless it overlaps a frame
    // decoded before it or an examined one dominates it. With several threads
    // the next ones that would be examined if none of them decoded are
    // examined at once, and their results taken in order: one that a frame
    // taken before it now overlaps is dropped, and one that no longer has a
    // dominating candidate ahead of it is examined then. The spots are those
    // of one candidate at a time.
    // No more workers than candidates that may be examined.
    const int workers = std::clamp(kv_workers(params->threads), 1, std::max(params->refine_max, 1));
    const int batch = BATCH_PER_WORKER * workers;
    std::unique_ptr<kv_hyp[]> hyps(new (kv_nothrow) kv_hyp[NSHIFTS]);
    std::vector<int> picked;
    std::vector<examination> results;
    try {
        picked.reserve(static_cast<size_t>(batch));
        results.reserve(static_cast<size_t>(batch));
    } catch (const std::bad_alloc&) {
        kv_note_oom();
        return held;
    }
    if (!hyps)
        return held;
    int nexamined = 0;
    for (int j = 0; j < found && c.held < max_spots && nexamined < params->refine_max;) {
        picked.clear();
        int k = j + 1;
        if (workers > 1) {
            int assumed = nexamined;  // examined[nexamined..assumed): those picked
            for (k = j; k < found && static_cast<int>(picked.size()) < batch &&
                        assumed < params->refine_max;
                 ++k) {
                if (overlaps_decoded(c, cands[k]) ||
                    dominated(c, cands[k], examined.get(), assumed))
                    continue;
                examined[assumed++] = cands[k];
                picked.push_back(k);
            }
            results.assign(picked.size(), examination{});
            if (!examine_side_by_side(c, cands.get(), picked, workers, results))
                return c.held;
        }
        for (size_t next = 0; j < k && c.held < max_spots && nexamined < params->refine_max; ++j) {
            const bool was_picked = next < picked.size() && picked[next] == j;
            if (was_picked)
                ++next;
            const kv_cand& cand = cands[j];
            if (overlaps_decoded(c, cand) || dominated(c, cand, examined.get(), nexamined))
                continue;
            examined[nexamined++] = cand;
            if (was_picked) {
                take(c, j + 1, cand, results[next - 1]);
            } else {
                examination late;
                examine(c, cand, hyps.get(), late);
                take(c, j + 1, cand, late);
            }
        }
    }
    if (c.type == KV_KVS && params->deep_search && params->known_names_count > 0 &&
        params->known_names && c.held < max_spots)
        deep_kvs(c, max_spots, lo, hi);
    return c.held;
}
