// KAVRO decode sensitivity of the libkavro pipeline (kv_decode_real with the
// KVS and KVL passes), in simulated Op05 recordings: 45 s at 12 kHz, one frame
// of a random plausible callsign (KVL: and a random 4- or 6-character
// locator) at 1500 +- 150 Hz with a drift of up to +-0.05 Hz/s, in white
// noise. Starts are drawn so that the frame lies inside the block, or with
// --edges so that up to 15 % of it lies before or after the block. SNR steps
// of 1 dB from -18 dB down, until a step where neither frame type decodes.
// Then noise-only blocks for the false-spot count.
//
// Per step and frame type: decoded (the sent callsign, locator and type,
// start within one chip, frequency within 2 Hz), wrong (a spot with another
// text or type), misplaced (the sent frame reported with its start more than
// one chip or its frequency more than 2 Hz off) and the mean SNR error.
//
// Usage: sensitivity_kavro [recordings per step (40)] [threads (8)]
//                          [noise-only blocks (1000)] [--edges] [--part]
//   --part          the decode in its first form (Bessel LLRs with the moment
//                   amplitude, OSD order 2 over all pairs), instead of the
//                   defaults of kv_params
//   --llr M         kavro.llr = M; --triples W: kavro.triples = W;
//   --sigma Z       cand_sigma = Z; --limit L: kavro.limit = L;
//   --flips P       kavro.flip_tail = P (0: OSD words contradicted by their
//                   chips are not refused)
//   --edge S        kavro.edge_share = S (0: OSD words whose signal leaves
//                   a third of the frame empty are not refused)
//   --fading B      Rayleigh fading of bandwidth B Hz on the frame (0: none)
//   --snr S         the first SNR step (-18 dB)
//   --known         a list of 16 known callsigns (the sent one among them):
//                   the deep search for KVS frames runs; "deep" counts the
//                   frames it found
//   --form F        deep_form = F (0 own scale, 1 noise scale)
//   --workers W     worker threads of each decode (threads = W; 0 = one per
//                   core); the table must not change with it
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "opera_calls.h"
#include "proto/kvproto.h"
#include "sim/sim.h"
#include "sweep.h"

namespace {

constexpr int kRate = 12000;
constexpr double kSeconds = 45.0;
constexpr double kChip = 0.128;
constexpr int kMaxSpots = 64;   // as the decoder object
constexpr double kDfTol = 2.0;  // Hz

struct Options {
    int per_step = 40;
    int threads = 8;
    int noise_runs = 1000;
    bool edges = false;
    bool part = false;
    double sigma = 0.0;  // > 0: cand_sigma
    int llr = -1;        // >= 0: kavro.llr
    int triples = -1;    // >= 0: kavro.triples
    double first_snr = -18.0;
    double limit = -1.0;  // >= 0: kavro.limit
    double flips = -1.0;  // >= 0: kavro.flip_tail
    double edge = -1.0;   // >= 0: kavro.edge_share
    double fading = 0.0;  // Hz, Rayleigh fading bandwidth of the frame
    bool known = false;
    int form = -1;    // >= 0: deep_form
    int workers = 1;  // --workers: the decoder's own threads
};

constexpr int kKnown = 16;

struct Result {
    bool found = false;
    int wrong = 0;      // spots with another text or frame type
    int misplaced = 0;  // the sent frame reported off its start or frequency
    double snr_err = 0.0;
    int method = 0;     // of the found spot: 1 BP, 2 OSD
    bool deep = false;  // the found spot came from the deep search
    double seconds = 0.0;
    std::string notes;  // the wrong and misplaced spots, one line each
};

void note(Result& r, const char* what, const kv_spot& sp, const std::string& sent)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "  %s: %s %s (%s, %s, t=%.3f s, %.2f Hz, SNR %.1f dB) for %s\n", what, sp.call,
                  sp.locator, sp.protocol == KV_PROTO_KVL ? "KVL" : "KVS",
                  sp.deep        ? "deep"
                  : sp.rank == 2 ? "OSD"
                                 : "BP",
                  sp.dt, sp.freq, sp.snr, sent.c_str());
    r.notes += line;
}

kv_params params_of(const Options& o)
{
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_KVS | KV_PROTO_KVL;
    if (o.part) {
        p.kavro.llr = 0;
        p.kavro.triples = 0;
    }
    if (o.sigma > 0)
        p.cand_sigma = o.sigma;
    if (o.llr >= 0)
        p.kavro.llr = o.llr;
    if (o.triples >= 0)
        p.kavro.triples = o.triples;
    if (o.limit >= 0)
        p.kavro.limit = o.limit;
    if (o.flips >= 0)
        p.kavro.flip_tail = o.flips;
    if (o.edge >= 0)
        p.kavro.edge_share = o.edge;
    if (o.form >= 0)
        p.opera.deep_form = o.form;
    p.threads = o.workers;
    return p;
}

// One recording of frame type kvl (or noise only) at snr, decoded.
Result one(const Options& o, double snr, bool signal, bool kvl, uint64_t seed)
{
    kvsim::Rng rng(seed, 7);
    const std::string call = random_call(rng);
    const std::string loc = kvl ? random_locator(rng) : std::string();
    char names[kKnown][12] = {};
    for (int k = 0; k < kKnown; ++k)
        std::snprintf(names[k], sizeof names[k], "%s",
                      k == 0 && signal ? call.c_str() : random_call(rng).c_str());
    const int chips = kvl ? 321 : 239;
    const double frame_s = chips * kChip;
    kvsim::Signal s;
    s.snr_db = snr;
    s.fading_bw_hz = o.fading;
    const double lo = o.edges ? -0.15 * frame_s : 0.0;
    const double hi = o.edges ? kSeconds - 0.85 * frame_s : kSeconds - frame_s;
    s.start_s = lo + (hi - lo) * rng.uniform();
    s.freq_hz = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    s.drift_hz_s = 0.1 * (rng.uniform() - 0.5);
    std::vector<kvsim::Signal> sig;
    if (signal) {
        if (!kvsim::kavro_step(call, loc, s.step)) {
            std::fprintf(stderr, "sensitivity_kavro: no frame for %s %s\n", call.c_str(),
                         loc.c_str());
            std::exit(1);
        }
        sig.push_back(s);
    }
    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seconds = kSeconds;
    cfg.seed = seed;
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, sig, rec, &err)) {
        std::fprintf(stderr, "sensitivity_kavro: %s\n", err.c_str());
        std::exit(1);
    }
    // The drifting carrier sits at its mean frequency over the frame.
    const double mid = s.freq_hz + s.drift_hz_s * 0.5 * frame_s;
    const int proto = kvl ? KV_PROTO_KVL : KV_PROTO_KVS;

    kv_params p = params_of(o);
    if (o.known) {
        p.known_names = names;
        p.known_names_count = kKnown;
    }
    kv_spot spots[kMaxSpots];
    const auto t0 = std::chrono::steady_clock::now();
    const int n = kv_decode_real(kv_table_kavro(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                                 kRate, &p, spots, kMaxSpots);
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int k = 0; k < n; ++k) {
        const kv_spot& sp = spots[k];
        const bool same = signal && sp.protocol == proto && call == sp.call && loc == sp.locator;
        char sent[96];
        std::snprintf(sent, sizeof sent, "%s %s at t=%.3f s, %.2f Hz",
                      signal ? call.c_str() : "noise", loc.c_str(), s.start_s, mid);
        if (!same) {
            ++r.wrong;
            note(r, "wrong", sp, sent);
            continue;
        }
        const bool placed =
            std::fabs(sp.dt - s.start_s) <= kChip && std::fabs(sp.freq - mid) <= kDfTol;
        if (placed && !r.found) {
            r.found = true;
            r.snr_err = sp.snr - snr;
            r.method = sp.rank;
            r.deep = sp.deep != 0;
        } else if (!placed) {
            ++r.misplaced;
            note(r, "misplaced", sp, sent);
        }
    }
    return r;
}

// Runs count recordings on the option's threads; seeds from base.
std::vector<Result> batch(const Options& o, double snr, bool signal, bool kvl, int count,
                          uint64_t base)
{
    return sweep::runs(count, o.threads, [&](int k) {
        return one(o, snr, signal, kvl, base + static_cast<uint64_t>(k));
    });
}

struct Tally {
    int found = 0, wrong = 0, misplaced = 0, osd = 0, deep = 0;
    double err = 0.0, seconds = 0.0;
    std::string notes;
};

Tally tally(const std::vector<Result>& res)
{
    Tally t;
    for (const Result& r : res) {
        t.found += r.found;
        t.wrong += r.wrong;
        t.misplaced += r.misplaced;
        t.osd += r.found && r.method == 2 && !r.deep;
        t.deep += r.found && r.deep;
        t.err += r.found ? r.snr_err : 0.0;
        t.seconds += r.seconds;
        t.notes += r.notes;
    }
    return t;
}

std::string cell(const Tally& t, int n)
{
    char err[16] = "    -";
    if (t.found)
        std::snprintf(err, sizeof err, "%+5.2f", t.err / t.found);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%5.1f%% %3d %3d %3d %3d %s", 100.0 * t.found / n, t.osd, t.deep,
                  t.wrong, t.misplaced, err);
    return buf;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int pos = 0;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--edges") == 0) {
            o.edges = true;
        } else if (std::strcmp(argv[a], "--part") == 0) {
            o.part = true;
        } else if (std::strcmp(argv[a], "--sigma") == 0 && a + 1 < argc) {
            o.sigma = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--llr") == 0 && a + 1 < argc) {
            o.llr = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--triples") == 0 && a + 1 < argc) {
            o.triples = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--limit") == 0 && a + 1 < argc) {
            o.limit = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--flips") == 0 && a + 1 < argc) {
            o.flips = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--edge") == 0 && a + 1 < argc) {
            o.edge = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--fading") == 0 && a + 1 < argc) {
            o.fading = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--known") == 0) {
            o.known = true;
        } else if (std::strcmp(argv[a], "--form") == 0 && a + 1 < argc) {
            o.form = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--workers") == 0 && a + 1 < argc) {
            o.workers = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--snr") == 0 && a + 1 < argc) {
            o.first_snr = std::atof(argv[++a]);
        } else {
            const int v = std::atoi(argv[a]);
            if (pos == 0)
                o.per_step = v;
            if (pos == 1)
                o.threads = v;
            if (pos == 2)
                o.noise_runs = v;
            ++pos;
        }
    }
    if (o.per_step < 1 || o.threads < 1 || o.noise_runs < 0 || pos > 3 || o.workers < 0) {
        std::fprintf(
            stderr,
            "usage: %s [recordings per step] [threads] [noise-only blocks] [--edges] [--part]\n"
            "       [--llr M] [--triples W] [--sigma Z] [--limit L] [--snr S] [--known]\n"
            "       [--form F] [--workers W] [--flips P] [--edge S]\n"
            "       [--fading B]\n",
            argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "KAVRO Op05 sensitivity: %d recordings per step and frame type (45 s, 12 kHz), %d "
        "threads,\n"
        "starts %s, decode %s\n\n",
        o.per_step, o.threads, o.edges ? "up to 15 % outside the block" : "inside the block",
        o.part ? "in its first form (no OSD triples)" : "with the kv_params defaults");
    if (o.known)
        std::printf("16 known callsigns (the sent one among them), deep_form %d\n\n",
                    params_of(o).opera.deep_form);
    if (o.fading > 0)
        std::printf("frames under Rayleigh fading of %.2f Hz\n\n", o.fading);
    std::printf("        KVS                                  KVL\n");
    std::printf(
        "SNR dB  decoded OSD deep wrong misplaced err  decoded OSD deep wrong misplaced err\n");
    std::vector<double> snrs, rate_s, rate_l;
    std::string notes;
    double seconds = 0.0;
    int decodes = 0;
    for (int step = 0; step < 40; ++step) {
        const double snr = o.first_snr - step;
        // Seeds follow the SNR, so that runs with other options decode the same recordings.
        const uint64_t base = 1000000ull * static_cast<uint64_t>(std::lround(200.0 - 2.0 * snr));
        const Tally s = tally(batch(o, snr, true, false, o.per_step, base));
        const Tally l = tally(batch(o, snr, true, true, o.per_step, base + 500000));
        seconds += s.seconds + l.seconds;
        decodes += 2 * o.per_step;
        snrs.push_back(snr);
        rate_s.push_back(static_cast<double>(s.found) / o.per_step);
        rate_l.push_back(static_cast<double>(l.found) / o.per_step);
        std::printf("%6.0f  %s   %s\n", snr, cell(s, o.per_step).c_str(),
                    cell(l, o.per_step).c_str());
        notes += s.notes + l.notes;
        std::fflush(stdout);
        if (s.found == 0 && l.found == 0)
            break;
    }
    std::printf("\n50 %% threshold: KVS %.2f dB, KVL %.2f dB\n", sweep::half_rate(snrs, rate_s),
                sweep::half_rate(snrs, rate_l));
    std::printf("mean decode of one recording: %.0f ms (in %d threads)\n", 1e3 * seconds / decodes,
                o.threads);
    if (!notes.empty())
        std::printf("%s", notes.c_str());

    if (o.noise_runs > 0) {
        const Tally t = tally(batch(o, 0.0, false, false, o.noise_runs, 900000000ull));
        std::printf("\nNoise only: %d blocks of 45 s, %d false spots; mean decode %.0f ms\n",
                    o.noise_runs, t.wrong, 1e3 * t.seconds / o.noise_runs);
        std::printf("%s", t.notes.c_str());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
