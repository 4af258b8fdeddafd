// Where the blind OPERA decoder loses weak frames. For each simulated Op05
// recording (bench/opera_trial.h) the classicd pass decodes it blind, and the
// candidate of the score map nearest the sent frame is decoded again with a
// trace that says where the sent frame was lost:
//   no candidate   no score-map peak above cand_sigma near the frame
//   not visited    a peak, but the pass skipped it (shadowed, refine_max)
//   wrong place    refined (with every chip shift) away from the frame
//   not in list    right place, the sent frame not among the list_depth examined
//   twin / OFF / ambiguous / loss test / invalid   in the list, refused by that test
//   other call     another callsign decoded instead
// The oracle columns decode a candidate placed at the sent start and
// frequency instead, which separates the search losses from the decoding ones.
//
// Usage: loss_table [recordings per step (100)] [threads (8)] [SNR dB ... (-24 -25 -26)]
//                   [key=value ...] [noise=N]
// recording=SEED decodes the one recording of that seed at the first SNR (the
// seeds that sensitivity names), with its spots and diagnostics.
// noise=N adds N noise-only recordings: the largest lead over another
// callsign that a decode reaches there, with the osd_margin test off.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opera/kvcdec.h"
#include "opera/kvcenc.h"
#include "opera/kvcpass.h"
#include "opera_trial.h"
#include "proto/kvproto.h"
#include "sweep.h"

namespace {

using namespace opera_trial;

enum Loss {
    DECODED,
    NO_CAND,
    NOT_VISITED,
    WRONG_PLACE,
    NOT_IN_LIST,
    TWIN,
    OFF,
    AMBIGUOUS,
    LOSS_TEST,
    INVALID,
    OTHER_CALL,
    NLOSS
};
const char* const kLossNames[NLOSS] = {"decoded",     "no cand", "not visited", "wrong place",
                                       "not in list", "twin",    "OFF",         "ambiguous",
                                       "loss test",   "invalid", "other call"};

struct Row {
    int blind[NLOSS] = {};
    int oracle[NLOSS] = {};
    int wrong_spots = 0;            // spots of another callsign near the sent frame (pass)
    int false_spots = 0;            // other spots elsewhere
    std::vector<int> deep_ranks;    // pool index of the sent frame when not in the list
    std::vector<double> missed_z;   // best z near the frame when no candidate passed
    std::vector<double> osd_leads;  // oracle decodes of the sent call: lead over another call
};

struct Owned {
    kv_baseband bb{};
    kv_spec spec{};
    ~Owned()
    {
        kv_spectrogram_free(&spec);
        kv_baseband_free(&bb);
    }
};

// Codeword index of each group of a known callsign's frame.
void truth_symbols(const kvk_known& k, uint8_t out[KVC_GROUPS])
{
    for (int g = 0; g < KVC_GROUPS; ++g) {
        out[g] = 0;
        for (int w = 0; w < 8; ++w) {
            bool all = true;
            for (int c = 0; c < 7 && all; ++c)
                all = (k.tmpl[g + 17 * c] > 0) == (KVK_WALSH[w][c] != 0);
            if (all)
                out[g] = static_cast<uint8_t>(w);
        }
    }
}

struct Verdict {
    Loss loss;
    int rank_full;
};

// Classifies a traced candidate decode of the sent frame.
Verdict classify(const kvc_blind_trace& tr, const char* sent6, int64_t start, double freq, int spc)
{
    if (tr.outcome == KVC_BLIND_DECODED)
        return {std::strcmp(tr.call, sent6) == 0 ? DECODED : OTHER_CALL, tr.truth_rank_full};
    if (tr.outcome == KVC_BLIND_NO_REFINE || tr.outcome == KVC_BLIND_NO_SHIFT)
        return {WRONG_PLACE, -1};
    bool placed = false;
    for (int k = 0; k < tr.kept; ++k)
        placed = placed || std::llabs(tr.shift_start[k] - start) <= spc / 4;
    placed = placed && std::fabs(tr.refined.freq - freq) <= 2.0;
    if (tr.refused[0] && std::strcmp(tr.refused, sent6) == 0)
        return {LOSS_TEST, -1};
    if (tr.truth_index >= 0) {
        if (tr.call[0] && std::strcmp(tr.call, sent6) != 0 && tr.outcome != KVC_BLIND_AMBIGUOUS)
            return {OTHER_CALL, tr.truth_rank_full};
        switch (tr.outcome) {
        case KVC_BLIND_TWIN: return {TWIN, tr.truth_rank_full};
        case KVC_BLIND_AMBIGUOUS: return {AMBIGUOUS, tr.truth_rank_full};
        case KVC_BLIND_OFF: return {OFF, tr.truth_rank_full};
        default: return {INVALID, tr.truth_rank_full};
        }
    }
    if (!placed)
        return {WRONG_PLACE, -1};
    if (tr.call[0] && std::strcmp(tr.call, sent6) != 0 && tr.outcome == KVC_BLIND_TWIN)
        return {OTHER_CALL, tr.truth_rank_full};  // another call was first valid, refused there
    return {NOT_IN_LIST, tr.truth_rank_full};
}

struct One {
    Loss blind, oracle;
    int rank_full = -1;
    bool wrong = false;
    int false_spots = 0;
    double missed_z = NAN;
    double osd_lead = NAN;  // lead of the oracle decode of the sent call over another call
};

// Noise only: the largest lead over another callsign of any decode in the
// recording (margin test off), for choosing osd_margin.
double noise_lead(uint64_t seed, const kv_params& base)
{
    const Trial t = make(0.0, false, seed, base.mode);
    kv_params p = base;
    p.protocols = KV_PROTO_OPERA;
    p.opera.osd_margin = -1e300;
    p.opera.off_limit = base.opera.off_limit;
    const double chip = 0.256 * p.mode;
    Owned o;
    const int width = kv_baseband_width(chip, p.tol, p.spread_width);
    kv_baseband_real(t.rec.x.data(), static_cast<int64_t>(t.rec.x.size()), kRate, width, &o.bb,
                     p.freq);
    kv_spectrogram(&o.bb, &o.spec, chip, p.tol, p.spread_width);
    kv_spec spec = o.spec;
    kv_spec_frame(&spec, KVC_SYMBOLS, &kvc_code_ops);
    const double frame_s = kFrameChips * chip;
    const double drift_range = 2.0 * o.spec.df / frame_s;
    const int cap = 50 * std::max(p.refine_max, 1);
    std::vector<kv_cand> cands(static_cast<size_t>(cap));
    const int nc = kv_find_candidates(&spec, cap, cands.data(), nullptr, nullptr, -1e9, 1e9, p.tol,
                                      p.outside_max, p.cand_sigma);
    double best = -1e300;
    for (int k = 0; k < std::min(nc, p.refine_max); ++k) {
        kvc_blind_trace tr{};
        kv_spot s;
        if (kvc_blind_candidate(&o.bb, &spec, &p, drift_range, &cands[static_cast<size_t>(k)], 0, 1,
                                &s, &tr) == KVC_BLIND_DECODED)
            best = std::max(best, tr.osd_lead);
    }
    return best;
}

One one(double snr, uint64_t seed, const kv_params& base)
{
    const Trial t = make(snr, true, seed, base.mode);
    kv_params p = base;
    p.protocols = KV_PROTO_OPERA;
    p.diag = 1;
    const double chip = 0.256 * p.mode;
    Owned o;
    const int width = kv_baseband_width(chip, p.tol, p.spread_width);
    if (kv_baseband_real(t.rec.x.data(), static_cast<int64_t>(t.rec.x.size()), kRate, width, &o.bb,
                         p.freq) != 0 ||
        kv_spectrogram(&o.bb, &o.spec, chip, p.tol, p.spread_width) != 0) {
        std::fprintf(stderr, "loss_table: baseband failed\n");
        std::exit(1);
    }
    const double frame_s = kFrameChips * chip;
    const double drift_range = p.drift_max >= 0.0 ? p.drift_max : 2.0 * o.spec.df / frame_s;
    double lo = 0, hi = 0;
    kv_start_window(&p, frame_s, &lo, &hi);

    // The pass as classicd runs it, with its diagnostics kept.
    std::string diag;
    kv_spot spots[64];
    int n = 0;
    {
        kv_diag_capture cap(&diag);
        n = run_classic(&o.bb, &o.spec, &p, spots, 64, drift_range, lo, hi, kv_table_opera());
    }
    char sent6[7];
    std::vector<uint8_t> sent_chips(KVC_CHIPS);
    kvc_encode(t.call.c_str(), sent_chips.data(), sent6);
    One r;
    bool found = false;
    for (int k = 0; k < n; ++k) {
        const bool near =
            std::fabs(spots[k].dt - t.s.start_s) < 0.5 && std::fabs(spots[k].freq - t.mid) < 3.0;
        if (near && t.call == spots[k].call)
            found = true;
        else if (near)
            r.wrong = true;
        else
            ++r.false_spots;
        if (std::getenv("LOSS_TABLE_SHOW"))
            std::fprintf(stderr,
                         "%s seed %llu: sent %s at %.2f s %.1f Hz, spot %s at %.2f s %.1f Hz rank "
                         "%d lead %.1f z %.1f score %.1f contrast %.2f excess %.2f snr %.1f\n",
                         near && t.call == spots[k].call ? "TRUE " : "FALSE",
                         static_cast<unsigned long long>(seed), t.call.c_str(), t.s.start_s, t.mid,
                         spots[k].call, spots[k].dt, spots[k].freq, spots[k].rank, spots[k].lead,
                         spots[k].z, spots[k].score, spots[k].contrast, spots[k].excess,
                         spots[k].snr);
    }

    kv_spec spec = o.spec;
    kv_spec_frame(&spec, KVC_SYMBOLS, &kvc_code_ops);
    uint8_t truth[KVC_GROUPS];
    truth_symbols(t.known[0], truth);
    const double f0 = t.mid - o.bb.center;
    const int64_t s0 = std::llround(t.s.start_s * o.bb.rate);

    // Oracle: a candidate at the sent start and frequency.
    kv_cand oc{};
    oc.pos = std::llround(t.s.start_s * o.bb.rate / spec.step);
    oc.bin = spec.half + static_cast<int>(std::lround(f0 / spec.df));
    oc.t = static_cast<double>(oc.pos) * spec.step / spec.rate;
    oc.f = (oc.bin - spec.half) * spec.df;
    {
        // Its z: that of the map's peak nearest the frame, at any z.
        const int cap_all = 50 * std::max(p.refine_max, 1);
        std::vector<kv_cand> all(static_cast<size_t>(cap_all));
        const int n_all = kv_find_candidates(&spec, cap_all, all.data(), nullptr, nullptr, lo, hi,
                                             p.tol, p.outside_max, 0.0);
        for (int k = 0; k < n_all; ++k)
            if (std::fabs(all[k].t - t.s.start_s) <= 7.5 * chip &&
                std::fabs(all[k].f - f0) <= 2.0 / chip) {
                oc.z = all[k].z;
                break;
            }
    }
    kv_params quiet = p;
    quiet.diag = 0;
    kvc_blind_trace tr{};
    tr.truth = truth;
    kvc_blind_candidate(&o.bb, &spec, &quiet, drift_range, &oc, 0, 1, nullptr, &tr);
    r.oracle = classify(tr, sent6, s0, f0, spec.spc).loss;
    if (tr.call[0] && std::strcmp(tr.call, sent6) == 0)
        r.osd_lead = tr.osd_lead;

    if (found) {
        r.blind = DECODED;
        return r;
    }
    // The first score-map candidate near the frame.
    const int cap = 50 * std::max(p.refine_max, 1);
    std::vector<kv_cand> cands(static_cast<size_t>(cap));
    const int nc = kv_find_candidates(&spec, cap, cands.data(), nullptr, nullptr, lo, hi, p.tol,
                                      p.outside_max, p.cand_sigma);
    int j = -1;
    for (int k = 0; k < nc && j < 0; ++k)
        if (std::fabs(cands[k].t - t.s.start_s) <= 7.5 * chip &&
            std::fabs(cands[k].f - f0) <= 2.0 / chip)
            j = k;
    if (j < 0) {
        r.blind = NO_CAND;
        // The best peak near the frame at any z, for the threshold.
        const int nall = kv_find_candidates(&spec, cap, cands.data(), nullptr, nullptr, lo, hi,
                                            p.tol, p.outside_max, 0.0);
        for (int k = 0; k < nall; ++k)
            if (std::fabs(cands[k].t - t.s.start_s) <= 7.5 * chip &&
                std::fabs(cands[k].f - f0) <= 2.0 / chip) {
                r.missed_z = cands[k].z;
                break;
            }
        return r;
    }
    const std::string mark = "Candidate " + std::to_string(j + 1) + ": ";
    const bool visited = diag.find(mark) != std::string::npos;
    tr = kvc_blind_trace{};
    tr.truth = truth;
    bool first_here = true;  // as the pass sees it: no stronger candidate overlaps
    for (int k = 0; k < j; ++k)
        first_here = first_here && !(std::fabs(cands[k].f - cands[j].f) < 3.0 / chip &&
                                     std::fabs(cands[k].t - cands[j].t) < frame_s);
    kvc_blind_candidate(&o.bb, &spec, &quiet, drift_range, &cands[static_cast<size_t>(j)], 0,
                        first_here, nullptr, &tr);
    const Verdict v = classify(tr, sent6, s0, f0, spec.spc);
    r.blind = !visited && v.loss == DECODED ? NOT_VISITED : v.loss;
    if (r.wrong)
        r.blind = OTHER_CALL;
    r.rank_full = v.loss == NOT_IN_LIST ? v.rank_full : -1;
    return r;
}

// Every decode the pass order reaches in one recording, with the beyond-list
// tests off: one line per decode with its features, for choosing them.
void dump(double snr, uint64_t seed, const kv_params& base, bool signal)
{
    const Trial t = make(snr, signal, seed, base.mode);
    kv_params p = base;
    p.protocols = KV_PROTO_OPERA;
    p.opera.osd_loss_per_z = 1e300;
    p.opera.osd_margin = -1e300;
    const double chip = 0.256 * p.mode;
    Owned o;
    const int width = kv_baseband_width(chip, p.tol, p.spread_width);
    kv_baseband_real(t.rec.x.data(), static_cast<int64_t>(t.rec.x.size()), kRate, width, &o.bb,
                     p.freq);
    kv_spectrogram(&o.bb, &o.spec, chip, p.tol, p.spread_width);
    kv_spec spec = o.spec;
    kv_spec_frame(&spec, KVC_SYMBOLS, &kvc_code_ops);
    const double frame_s = kFrameChips * chip;
    const double drift_range = 2.0 * o.spec.df / frame_s;
    const int cap = 50 * std::max(p.refine_max, 1);
    std::vector<kv_cand> cands(static_cast<size_t>(cap));
    const int nc = kv_find_candidates(&spec, cap, cands.data(), nullptr, nullptr, -1e9, 1e9, p.tol,
                                      p.outside_max, p.cand_sigma);
    std::vector<kv_cand> refined;
    std::vector<kv_spot> held;
    char sent6[7];
    std::vector<uint8_t> chips(KVC_CHIPS);
    kvc_encode(t.call.c_str(), chips.data(), sent6);
    const double near_hz = 3.0 / chip;
    for (int j = 0; j < nc && static_cast<int>(refined.size()) < p.refine_max; ++j) {
        const kv_cand& c = cands[static_cast<size_t>(j)];
        bool skip = false;
        for (const kv_spot& h : held)
            skip = skip || (std::fabs(c.f + o.bb.center - h.freq) < near_hz &&
                            std::fabs(c.t - h.dt) < 0.9 * frame_s);
        if (skip)
            continue;
        bool shadowed = false, first = true;
        for (const kv_cand& r : refined) {
            const bool overlap = std::fabs(c.f - r.f) < near_hz && std::fabs(c.t - r.t) < frame_s;
            first = first && !overlap;
            shadowed = shadowed || (overlap && c.z < 0.75 * r.z);
        }
        if (shadowed)
            continue;
        refined.push_back(c);
        kvc_blind_trace tr{};
        kv_spot s;
        if (kvc_blind_candidate(&o.bb, &spec, &p, drift_range, &c, 0, 1, &s, &tr) !=
            KVC_BLIND_DECODED)
            continue;
        held.push_back(s);
        const bool right = signal && t.call == s.call && std::fabs(s.dt - t.s.start_s) < 0.5 &&
                           std::fabs(s.freq - t.mid) < 3.0;
        std::printf(
            "D %s snr %.1f seed %llu rank %d loss %.2f osdlead %.2f twin %.2f z %.2f contrast %.3f "
            "excess %.3f esnr %.2f first %d score %.1f far %.2f\n",
            right ? "T" : "F", snr, static_cast<unsigned long long>(seed), s.rank, s.lead,
            tr.osd_lead, std::min(tr.lead, 999.0), s.z, s.contrast, s.excess, s.snr, first ? 1 : 0,
            s.score, std::max(tr.osd_far_lead, -999.0));
    }
}

void print_table(const char* title, const std::vector<double>& snrs, const std::vector<Row>& rows,
                 bool oracle, int per_step)
{
    std::printf("\n%s\n\n| SNR dB |", title);
    for (int l = 0; l < NLOSS; ++l)
        if (!oracle || (l != NO_CAND && l != NOT_VISITED))
            std::printf(" %s |", kLossNames[l]);
    std::printf("\n|---|");
    for (int l = 0; l < NLOSS; ++l)
        if (!oracle || (l != NO_CAND && l != NOT_VISITED))
            std::printf("---|");
    std::printf("\n");
    for (size_t k = 0; k < snrs.size(); ++k) {
        std::printf("| %.1f |", snrs[k]);
        const int* c = oracle ? rows[k].oracle : rows[k].blind;
        for (int l = 0; l < NLOSS; ++l)
            if (!oracle || (l != NO_CAND && l != NOT_VISITED))
                std::printf(" %d |", c[l]);
        std::printf("\n");
    }
    (void)per_step;
}

}  // namespace

int main(int argc, char** argv)
{
    int per_step = 100, threads = 8;
    std::vector<double> snrs;
    kv_params base;
    kv_params_default(&base);
    int positional = 0, noise_runs = 0, dumps = 0;
    uint64_t only_seed = 0;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "recording=", 10) == 0) {
            only_seed = std::strtoull(argv[a] + 10, nullptr, 10);
        } else if (std::strncmp(argv[a], "dump=", 5) == 0) {
            dumps = std::atoi(argv[a] + 5);
        } else if (std::strncmp(argv[a], "noise=", 6) == 0) {
            noise_runs = std::atoi(argv[a] + 6);
        } else if (std::strchr(argv[a], '=')) {
            if (!apply(base, argv[a])) {
                std::fprintf(stderr, "loss_table: unknown setting '%s' (%s)\n", argv[a],
                             keys().c_str());
                return 2;
            }
        } else if (positional == 0) {
            per_step = std::atoi(argv[a]);
            ++positional;
        } else if (positional == 1) {
            threads = std::atoi(argv[a]);
            ++positional;
        } else {
            snrs.push_back(std::atof(argv[a]));
        }
    }
    if (snrs.empty())
        snrs = {-24, -25, -26};
    if (per_step < 1 || threads < 1) {
        std::fprintf(stderr, "usage: %s [per step] [threads] [SNR ...] [key=value ...]\n", argv[0]);
        return 2;
    }
    if (only_seed) {
        // One recording (the first SNR), with the pass's spots and its diagnostics.
        setenv("LOSS_TABLE_SHOW", "1", 1);
        const One r = one(snrs[0], only_seed, base);
        std::printf("seed %llu: blind %s, oracle %s\n", static_cast<unsigned long long>(only_seed),
                    kLossNames[r.blind], kLossNames[r.oracle]);
        return 0;
    }
    if (dumps > 0) {
        // Decode features: per_step signal recordings per SNR, then dumps noise-only ones.
        for (size_t k = 0; k < snrs.size(); ++k)
            sweep::runs(per_step, threads, [&](int i) {
                dump(snrs[k], 5000000ull + 1000000ull * k + static_cast<uint64_t>(i), base, true);
                return 0;
            });
        sweep::runs(dumps, threads, [&](int i) {
            dump(0.0, 900000000ull + static_cast<uint64_t>(i), base, false);
            return 0;
        });
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Row> rows(snrs.size());
    for (size_t k = 0; k < snrs.size(); ++k) {
        const uint64_t seeds = 5000000ull + 1000000ull * k;
        const std::vector<One> res = sweep::runs(per_step, threads, [&](int i) {
            return one(snrs[k], seeds + static_cast<uint64_t>(i), base);
        });
        for (const One& r : res) {
            ++rows[k].blind[r.blind];
            ++rows[k].oracle[r.oracle];
            rows[k].wrong_spots += r.wrong;
            rows[k].false_spots += r.false_spots;
            if (r.rank_full >= 0 || r.blind == NOT_IN_LIST)
                rows[k].deep_ranks.push_back(r.rank_full);
            if (!std::isnan(r.missed_z))
                rows[k].missed_z.push_back(r.missed_z);
            if (!std::isnan(r.osd_lead))
                rows[k].osd_leads.push_back(r.osd_lead);
        }
    }
    std::printf(
        "OPERA Op05 loss table: %d recordings per SNR (45 s, 12 kHz), %d threads; "
        "cand_sigma %.1f, refine_max %d, list_depth %d, lead_min %.1f, off_limit %.2f\n",
        per_step, threads, base.cand_sigma, base.refine_max, base.opera.list_depth,
        base.opera.lead_min, base.opera.off_limit);
    print_table("Blind (the pass, then the candidate nearest the frame):", snrs, rows, false,
                per_step);
    print_table("Oracle start and frequency:", snrs, rows, true, per_step);
    std::printf("\n");
    for (size_t k = 0; k < snrs.size(); ++k) {
        std::printf(
            "%.1f dB: wrong-call spots %d, other spots %d; not in list, index in the full pool:",
            snrs[k], rows[k].wrong_spots, rows[k].false_spots);
        for (int r : rows[k].deep_ranks)
            std::printf(" %d", r);
        std::printf("; no candidate, best z near the frame:");
        for (double z : rows[k].missed_z)
            std::printf(" %.1f", z);
        std::printf("\n");
        std::sort(rows[k].osd_leads.begin(), rows[k].osd_leads.end());
        std::printf("  oracle decodes of the sent call, lead over another call:");
        for (double l : rows[k].osd_leads)
            std::printf(" %.1f", l);
        std::printf("\n");
    }
    if (noise_runs > 0) {
        std::vector<double> leads = sweep::runs(noise_runs, threads, [&](int i) {
            return noise_lead(900000000ull + static_cast<uint64_t>(i), base);
        });
        std::sort(leads.begin(), leads.end());
        std::printf(
            "\nNoise only, %d recordings: largest lead over another call of a decode "
            "(margin test off), top 20:",
            noise_runs);
        int shown = 0;
        for (auto it = leads.rbegin(); it != leads.rend() && shown < 20; ++it, ++shown)
            std::printf(" %.1f", *it);
        std::printf("\n");
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
