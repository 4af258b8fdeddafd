// OPERA decode sensitivity of the classicd pipeline (kv_decode_real), in
// simulated Op05 recordings: 45 s at 12 kHz, one frame of a random plausible
// callsign starting 0-10 s in, at 1500 +- 150 Hz with a drift of up to
// +-0.02 Hz/s, in white noise. Each recording is decoded twice, as classicd
// would: blind (no list), and with a list of 16 known callsigns holding the
// one sent (deep search on). SNR steps of 1 dB from -14 dB down, until a step
// where neither decodes anything. Then noise-only recordings, decoded both
// ways, for the false-decode count.
//
// Usage: sensitivity [recordings per step (40)] [threads (4)] [noise-only runs (500)]
//                    [from=dB to=dB step=dB] [seed=N] [key=value ...] [blind]
// from/to/step sweep a fixed range instead (e.g. from=-23 to=-27 step=0.5);
// seed=N draws another set of recordings (N x 1e10 added to every seed);
// the other key=value pairs set decoder fields (bench/opera_trial.h); blind
// skips the deep runs. Every false spot is described on standard error.
// recording=SEED snr=DB decodes the one recording of that seed (as a false
// spot names it) with the diagnostics on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/kvpipe.h"
#include "opera/kvcdeep.h"
#include "opera_calls.h"
#include "opera_trial.h"
#include "proto/kvproto.h"
#include "sim/sim.h"
#include "sweep.h"

namespace {

using opera_trial::kKnown;  // size of the -c list of the deep runs
using opera_trial::kRate;
constexpr int kMaxSpots = 64;   // as classicd
constexpr double kDtTol = 0.5;  // s: a spot of the sent call this close is the frame
constexpr double kDfTol = 3.0;  // Hz

struct Result {
    bool blind = false, deep = false;        // the sent call found (deep: either way)
    int blind_false = 0, deep_false = 0;     // other spots
    double blind_err = 0.0, deep_err = 0.0;  // reported - true SNR of the found spot
};

// Spots matching the sent frame, and the others.
void tally(const kv_spot* spots, int n, const std::string& call, double start, double freq,
           bool* found, int* false_spots, double* snr_err, double snr, uint64_t seed,
           const char* way)
{
    *found = false;
    *false_spots = 0;
    for (int k = 0; k < n; ++k) {
        const kv_spot& s = spots[k];
        const bool same = !call.empty() && call == s.call && std::fabs(s.dt - start) < kDtTol &&
                          std::fabs(s.freq - freq) < kDfTol;
        if (same && !*found) {
            *found = true;
            *snr_err = s.snr - snr;
        } else if (!same) {
            ++*false_spots;
            std::fprintf(
                stderr,
                "false spot (%s): seed %llu, %.1f dB, sent %s at %.2f s %.1f Hz; spot %s at "
                "%.2f s %.1f Hz, SNR %.1f dB, z %.1f, rank %d, lead %.1f%s\n",
                way, static_cast<unsigned long long>(seed), snr,
                call.empty() ? "nothing" : call.c_str(), start, freq, s.call, s.dt, s.freq, s.snr,
                s.z, s.rank, s.lead, s.deep ? " *" : "");
        }
    }
}

kv_params g_base;  // decoder fields from the command line
bool g_blind_only = false;

Result one(double snr, bool signal, uint64_t seed)
{
    const opera_trial::Trial t = opera_trial::make(snr, signal, seed, g_base.mode);
    const kvsim::Recording& rec = t.rec;
    const kvsim::Signal& s = t.s;
    const double mid = t.mid;
    const std::vector<kvk_known>& known = t.known;
    const std::string& call = t.call;

    Result r;
    kv_params p = g_base;
    p.protocols = KV_PROTO_OPERA;
    kv_spot spots[kMaxSpots];
    const std::string want = signal ? call : std::string();
    int n = kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                           kRate, &p, spots, kMaxSpots);
    tally(spots, std::max(n, 0), want, s.start_s, mid, &r.blind, &r.blind_false, &r.blind_err, snr,
          seed, "blind");
    if (g_blind_only)
        return r;
    p.opera.known = known.data();
    p.opera.known_count = kKnown;
    n = kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()), kRate,
                       &p, spots, kMaxSpots);
    tally(spots, std::max(n, 0), want, s.start_s, mid, &r.deep, &r.deep_false, &r.deep_err, snr,
          seed, "deep");
    return r;
}

// Runs count recordings on threads workers; seeds from base.
std::vector<Result> batch(double snr, bool signal, int count, int threads, uint64_t base)
{
    return sweep::runs(count, threads,
                       [&](int k) { return one(snr, signal, base + static_cast<uint64_t>(k)); });
}

}  // namespace

int main(int argc, char** argv)
{
    kv_params_default(&g_base);
    int pos[3] = {40, 4, 500};
    int npos = 0;
    double from = NAN, to = NAN, step_db = 1.0;
    uint64_t seed_base = 0, only_seed = 0;
    double only_snr = NAN;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg.rfind("from=", 0) == 0)
            from = std::atof(argv[a] + 5);
        else if (arg.rfind("to=", 0) == 0)
            to = std::atof(argv[a] + 3);
        else if (arg.rfind("step=", 0) == 0)
            step_db = std::atof(argv[a] + 5);
        else if (arg.rfind("seed=", 0) == 0)
            seed_base = 10000000000ull * std::strtoull(argv[a] + 5, nullptr, 10);
        else if (arg.rfind("recording=", 0) == 0)
            only_seed = std::strtoull(argv[a] + 10, nullptr, 10);
        else if (arg.rfind("snr=", 0) == 0)
            only_snr = std::atof(argv[a] + 4);
        else if (arg == "blind")
            g_blind_only = true;
        else if (arg.find('=') != std::string::npos) {
            if (!opera_trial::apply(g_base, argv[a])) {
                std::fprintf(stderr, "%s: unknown setting '%s' (%s)\n", argv[0], argv[a],
                             opera_trial::keys().c_str());
                return 2;
            }
        } else if (npos < 3)
            pos[npos++] = std::atoi(argv[a]);
    }
    const int per_step = pos[0], threads = pos[1], noise_runs = pos[2];
    if (per_step < 1 || threads < 1 || noise_runs < 0 || !(step_db > 0)) {
        std::fprintf(stderr,
                     "usage: %s [recordings per step] [threads] [noise-only runs] "
                     "[from=dB to=dB step=dB] [seed=N] [key=value ...] [blind]\n",
                     argv[0]);
        return 2;
    }
    if (only_seed) {
        g_base.diag = 1;
        const Result r = one(std::isnan(only_snr) ? -25.0 : only_snr, true, only_seed);
        std::printf("seed %llu: blind %s, deep %s\n", static_cast<unsigned long long>(only_seed),
                    r.blind ? "found" : "missed",
                    g_blind_only ? "-"
                    : r.deep     ? "found"
                                 : "missed");
        return 0;
    }
    const bool range = !std::isnan(from) && !std::isnan(to);
    const auto t0 = std::chrono::steady_clock::now();
    char sub[16];
    if (g_base.mode == 0.5)
        std::snprintf(sub, sizeof sub, "05");
    else
        std::snprintf(sub, sizeof sub, "%g", g_base.mode);
    std::printf(
        "OPERA Op%s sensitivity: %d recordings per step (%.0f s, 12 kHz), %d threads,\n"
        "deep runs with %d known callsigns (the sent one among them)\n\n",
        sub, per_step, opera_trial::seconds_for(g_base.mode), threads, kKnown);
    std::printf("SNR dB  blind   deep    false(blind/deep)  SNR error blind  deep (dB)\n");
    std::vector<double> snrs, blind_rate, deep_rate;
    for (int step = 0; step < 40; ++step) {
        const double snr = range ? from - step * step_db : -14.0 - step;
        if (range && snr < to - 1e-9)
            break;
        const auto res = batch(snr, true, per_step, threads,
                               seed_base + 1000000ull * static_cast<uint64_t>(step + 1));
        int nb = 0, nd = 0, fb = 0, fd = 0;
        double eb = 0.0, ed = 0.0;
        for (const auto& r : res) {
            nb += r.blind;
            nd += r.deep;
            fb += r.blind_false;
            fd += r.deep_false;
            eb += r.blind ? r.blind_err : 0.0;
            ed += r.deep ? r.deep_err : 0.0;
        }
        snrs.push_back(snr);
        blind_rate.push_back(static_cast<double>(nb) / per_step);
        deep_rate.push_back(static_cast<double>(nd) / per_step);
        char e1[16] = "    -", e2[16] = "    -";
        if (nb)
            std::snprintf(e1, sizeof e1, "%+5.2f", eb / nb);
        if (nd)
            std::snprintf(e2, sizeof e2, "%+5.2f", ed / nd);
        std::printf("%6.1f  %5.1f%%  %5.1f%%  %5d / %-5d       %s          %s\n", snr,
                    100.0 * nb / per_step, 100.0 * nd / per_step, fb, fd, e1, e2);
        std::fflush(stdout);
        if (!range && nb == 0 && nd == 0)
            break;
    }
    std::printf("\n50 %% threshold: blind %.1f dB, deep %.1f dB\n",
                sweep::half_rate(snrs, blind_rate), sweep::half_rate(snrs, deep_rate));

    if (noise_runs > 0) {
        const auto res = batch(0.0, false, noise_runs, threads, seed_base + 900000000ull);
        int fb = 0, fd = 0, rb = 0, rd = 0;
        for (const auto& r : res) {
            fb += r.blind_false;
            fd += r.deep_false;
            rb += r.blind_false > 0;
            rd += r.deep_false > 0;
        }
        std::printf(
            "\nNoise only: %d recordings; false spots blind %d (in %d recordings), "
            "deep with %d known %d (in %d recordings)\n",
            noise_runs, fb, rb, kKnown, fd, rd);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
