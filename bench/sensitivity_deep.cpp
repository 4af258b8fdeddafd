// OPERA deep-search sensitivity of the classicd pipeline (kv_decode_real), in
// simulated recordings at 12 kHz: Op05 45 s (or Op1 75 s with --op1), one
// frame of a random plausible callsign starting 0-10 s in, at 1500 +- 150 Hz
// with a drift of up to +-0.02 Hz/s, in white noise; --fading HZ passes the
// frame through the simulator's Rayleigh fading of that bandwidth. Each
// recording is decoded as classicd would: blind (no list), and with a list of
// 16 known callsigns holding the one sent, once per deep-search form: the
// statistic at the data's own scale (-A), at the map's noise scale (the
// default), and with the coherent mode (-H, with --coherent). SNR steps of
// 1 dB from --top (default -14) down, until a step where nothing decodes.
// Then noise-only recordings, decoded every way, for the false-spot count.
// --kvs (Op05 only): each recording has a twin holding the KVS frame of the
// same callsign at the same start, frequency and drift (its own noise), decoded
// as libkavro would with the same 16 names (the KVS deep search), own scale and
// noise scale, so that the KVS and OPERA deep figures come from one run.
// --drift HZS gives every frame that drift (its sign at random) instead;
// --ways LIST (e.g. coher, or noise,coher) decodes only the ways named.
// --verbose prints every false spot and every frame missed.
//
// Usage: sensitivity_deep [recordings per step (40)] [threads (4)] [noise-only runs (500)]
//                    [--op1] [--fading HZ] [--top DB] [--coherent] [--verbose]
//                    [--skip N] [--steps N]   (leave out the first N steps, run at most N)
//                    [--fa X]   (accepted deep-search false alarms per run, default 1e-4)
//                    [--kvs]
//                    [--drift HZS] [--ways LIST]
//                    [--known N]   (size of the list, default 16)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kvpipe.h"
#include "opera/kvcdeep.h"
#include "opera_calls.h"
#include "proto/kvproto.h"
#include "sim/sim.h"

namespace {

constexpr int kRate = 12000;
constexpr int kMaxSpots = 64;   // as classicd
constexpr double kDfTol = 3.0;  // Hz
constexpr int kWays = 6;  // blind, deep own scale, deep noise scale, coherent, KVS own, KVS noise
const char* const kWayName[kWays] = {"blind", "own", "noise", "coher", "kvsown", "kvsnoi"};

struct Setup {
    double mode = 0.5;
    double seconds = 45.0;
    double fading = 0.0;
    double top = -14.0;
    bool coherent = false;
    bool verbose = false;  // print every false spot
    int skip = 0;          // SNR steps left out at the top (same seeds for the rest)
    int steps = 60;        // at most this many steps
    double fa = 0.0;       // accepted deep-search false alarms per run; 0: the default
    bool kvs = false;      // the KVS twin of every recording
    double drift = -1.0;   // >= 0: every frame's drift is +-this, Hz/s
    bool way[kWays] = {true, true, true, false};  // the ways decoded
    int known = 16;        // size of the -c list of the deep runs
};

struct Result {
    bool found[kWays] = {};
    int false_spots[kWays] = {};
    double err[kWays] = {};  // reported - true SNR of the found spot
};

// Does a spot list hold the sent frame? Counts the other spots.
void tally(const kv_spot* spots, int n, const std::string& call, double start, double freq,
           double dt_tol, bool* found, int* false_spots, double* snr_err, double snr)
{
    for (int k = 0; k < n; ++k) {
        const kv_spot& s = spots[k];
        const bool same = !call.empty() && call == s.call && std::fabs(s.dt - start) < dt_tol &&
                          std::fabs(s.freq - freq) < kDfTol;
        if (same && !*found) {
            *found = true;
            *snr_err = s.snr - snr;
        } else if (!same) {
            ++*false_spots;
        }
    }
}

Result one(const Setup& u, double snr, bool signal, uint64_t seed)
{
    kvsim::Rng rng(seed, 7);
    const std::string call = random_call(rng);
    std::vector<kvk_known> known(static_cast<size_t>(u.known));
    const std::unique_ptr<char[][12]> names(new char[static_cast<size_t>(u.known)][12]());
    for (int k = 0; k < u.known; ++k) {
        const std::string c = k == 0 ? call : random_call(rng);
        kvc_known_init(c.c_str(), &known[k]);
        std::snprintf(names[k], sizeof names[k], "%s", c.c_str());
    }

    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seconds = u.seconds;
    cfg.seed = seed;
    std::vector<kvsim::Signal> sig;
    kvsim::Signal s;
    s.snr_db = snr;
    s.start_s = 10.0 * rng.uniform();
    s.freq_hz = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    const double ud = rng.uniform() - 0.5;
    s.drift_hz_s = u.drift >= 0 ? (ud < 0 ? -u.drift : u.drift) : 0.04 * ud;
    s.fading_bw_hz = u.fading;
    if (signal) {
        kvsim::opera_step(call, u.mode, s.step);
        sig.push_back(s);
    }
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, sig, rec, &err)) {
        std::fprintf(stderr, "sensitivity_deep: %s\n", err.c_str());
        std::exit(1);
    }
    // The drifting carrier sits at its mean frequency over the frame.
    const double frame_s = 239 * 0.256 * u.mode;
    const double mid = s.freq_hz + s.drift_hz_s * 0.5 * frame_s;

    Result r;
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    p.mode = u.mode;
    if (u.fa > 0)
        p.deep_fa = u.fa;
    kv_spot spots[kMaxSpots];
    const std::string want = signal ? call : std::string();
    const int64_t count = static_cast<int64_t>(rec.x.size());
    kvsim::Recording twin;
    if (u.kvs) {
        std::vector<kvsim::Signal> kvs_sig;
        if (signal) {
            kvs_sig.push_back(s);
            kvsim::kavro_step(call, "", kvs_sig[0].step);
        }
        cfg.seed = seed + 500000000ull;
        if (!kvsim::render(cfg, kvs_sig, twin, &err)) {
            std::fprintf(stderr, "sensitivity_deep: %s\n", err.c_str());
            std::exit(1);
        }
    }
    for (int w = 0; w < kWays; ++w) {
        if (!u.way[w])
            continue;
        if (w >= 4) {
            kv_params k;
            kv_params_default(&k);
            k.protocols = KV_PROTO_KVS | KV_PROTO_KVL;
            k.known_names = names.get();
            k.known_names_count = u.known;
            k.opera.deep_form = w - 4;
            if (u.fa > 0)
                k.deep_fa = u.fa;
            const int n =
                kv_decode_real(kv_table_kavro(), twin.x.data(), static_cast<int64_t>(twin.x.size()),
                               kRate, &k, spots, kMaxSpots);
            for (int j = 0; j < n; ++j)
                if (spots[j].protocol != KV_PROTO_KVS)
                    spots[j].call[0] = '\0';  // a KVL spot is no KVS frame
            tally(spots, std::max(n, 0), want, s.start_s, mid, 4 * 0.128, &r.found[w],
                  &r.false_spots[w], &r.err[w], snr);
            continue;
        }
        p.opera.known = w == 0 ? nullptr : known.data();
        p.opera.known_count = w == 0 ? 0 : u.known;
        p.opera.deep_form = w == 1 ? 0 : 1;
        p.opera.deep_coherent = w == 3;
        // SENS_DIAG=<way> (e.g. noise): that way's diagnostics on standard error.
        const char* diag_way = std::getenv("SENS_DIAG");
        p.diag = u.verbose && diag_way && std::strcmp(diag_way, kWayName[w]) == 0;
        const int n =
            kv_decode_real(kv_table_opera(), rec.x.data(), count, kRate, &p, spots, kMaxSpots);
        const int before = r.false_spots[w];
        tally(spots, std::max(n, 0), want, s.start_s, mid, 4 * 0.256 * u.mode, &r.found[w],
              &r.false_spots[w], &r.err[w], snr);
        if (u.verbose && signal && !r.found[w])
            std::fprintf(stderr, "seed %llu %s: missed %s dt %.3f f %.2f drift %+.3f\n",
                         static_cast<unsigned long long>(seed), kWayName[w], want.c_str(),
                         s.start_s, mid, s.drift_hz_s);
        if (u.verbose && r.false_spots[w] > before)
            for (int k = 0; k < n; ++k)
                std::fprintf(stderr,
                             "seed %llu %s: spot %s dt %.3f f %.2f snr %.1f deep %d (sent %s dt "
                             "%.3f f %.2f)\n",
                             static_cast<unsigned long long>(seed), kWayName[w], spots[k].call,
                             spots[k].dt, spots[k].freq, spots[k].snr, spots[k].deep, want.c_str(),
                             s.start_s, mid);
    }
    return r;
}

// Runs count recordings on threads workers; seeds from base.
std::vector<Result> batch(const Setup& u, double snr, bool signal, int count, int threads,
                          uint64_t base)
{
    std::vector<Result> out(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int k; (k = next++) < count;)
                out[static_cast<size_t>(k)] = one(u, snr, signal, base + static_cast<uint64_t>(k));
        });
    for (auto& t : pool)
        t.join();
    return out;
}

// SNR at which the rate crosses 0.5, linearly between the steps (high SNR first).
double threshold(const std::vector<double>& snr, const std::vector<double>& rate)
{
    for (size_t k = 1; k < snr.size(); ++k)
        if (rate[k - 1] >= 0.5 && rate[k] < 0.5)
            return snr[k - 1] +
                   (snr[k] - snr[k - 1]) * (rate[k - 1] - 0.5) / (rate[k - 1] - rate[k]);
    return NAN;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> pos;
    Setup u;
    std::string ways_arg;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--op1") == 0) {
            u.mode = 1.0;
            u.seconds = 75.0;
        } else if (std::strcmp(argv[a], "--fading") == 0 && a + 1 < argc) {
            u.fading = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--top") == 0 && a + 1 < argc) {
            u.top = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--coherent") == 0) {
            u.coherent = true;
        } else if (std::strcmp(argv[a], "--drift") == 0 && a + 1 < argc) {
            u.drift = std::fabs(std::atof(argv[++a]));
        } else if (std::strcmp(argv[a], "--ways") == 0 && a + 1 < argc) {
            ways_arg = argv[++a];
        } else if (std::strcmp(argv[a], "--verbose") == 0) {
            u.verbose = true;
        } else if (std::strcmp(argv[a], "--skip") == 0 && a + 1 < argc) {
            u.skip = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--steps") == 0 && a + 1 < argc) {
            u.steps = std::atoi(argv[++a]);
        } else if (std::strcmp(argv[a], "--fa") == 0 && a + 1 < argc) {
            u.fa = std::atof(argv[++a]);
        } else if (std::strcmp(argv[a], "--kvs") == 0) {
            u.kvs = true;
        } else if (std::strcmp(argv[a], "--known") == 0 && a + 1 < argc) {
            u.known = std::atoi(argv[++a]);
        } else {
            pos.push_back(argv[a]);
        }
    }
    const int per_step = pos.size() > 0 ? std::atoi(pos[0]) : 40;
    const int threads = pos.size() > 1 ? std::atoi(pos[1]) : 4;
    const int noise_runs = pos.size() > 2 ? std::atoi(pos[2]) : 500;
    u.way[3] = u.coherent;
    u.way[4] = u.way[5] = u.kvs;
    if (!ways_arg.empty())
        for (int w = 0; w < kWays; ++w) {
            const std::string name = kWayName[w];
            const std::string list = "," + ways_arg + ",";
            u.way[w] = list.find("," + name + ",") != std::string::npos;
        }
    // The ways shown, in their order.
    std::vector<int> shown;
    for (int w = 0; w < kWays; ++w)
        if (u.way[w])
            shown.push_back(w);
    if (per_step < 1 || threads < 1 || noise_runs < 0 || u.known < 1 || shown.empty() ||
        (u.kvs && u.mode != 0.5)) {
        std::fprintf(stderr,
                     "usage: %s [recordings per step] [threads] [noise-only runs] [--op1] "
                     "[--fading HZ] [--top DB] [--coherent] [--kvs] [--drift HZS] [--ways LIST] "
                     "[--known N]\n",
                     argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "OPERA Op%g sensitivity: %d recordings per step (%.0f s, 12 kHz), %d threads,\n"
        "deep runs with %d known callsigns (the sent one among them); fading %g Hz\n\n",
        u.mode, per_step, u.seconds, threads, u.known, u.fading);
    std::printf("SNR dB ");
    for (const int w : shown)
        std::printf(" %7s", kWayName[w]);
    std::printf("   false spots       ");
    for (const int w : shown)
        std::printf("  err %-5s", kWayName[w]);
    std::printf("\n");
    std::vector<double> snrs;
    std::vector<std::vector<double>> rates(kWays);
    for (int step = u.skip; step < u.skip + u.steps; ++step) {
        const double snr = u.top - step;
        const auto res =
            batch(u, snr, true, per_step, threads, 1000000ull * static_cast<uint64_t>(step + 1));
        int found[kWays] = {}, fs[kWays] = {};
        double e[kWays] = {};
        for (const auto& r : res)
            for (int w = 0; w < kWays; ++w) {
                found[w] += r.found[w];
                fs[w] += r.false_spots[w];
                e[w] += r.found[w] ? r.err[w] : 0.0;
            }
        snrs.push_back(snr);
        std::printf("%6.0f ", snr);
        for (const int w : shown) {
            rates[w].push_back(static_cast<double>(found[w]) / per_step);
            std::printf(" %6.1f%%", 100.0 * found[w] / per_step);
        }
        std::printf("   ");
        for (const int w : shown)
            std::printf("%d%s", fs[w], w != shown.back() ? "/" : "");
        std::printf("         ");
        for (const int w : shown) {
            if (found[w])
                std::printf("  %+9.2f", e[w] / found[w]);
            else
                std::printf("  %9s", "-");
        }
        std::printf("\n");
        std::fflush(stdout);
        bool any = false;
        for (const int w : shown)
            any = any || found[w] > 0;
        if (!any)
            break;
    }
    std::printf("\n50 %% threshold:");
    for (const int w : shown)
        std::printf(" %s %.1f dB%s", kWayName[w], threshold(snrs, rates[w]),
                    w != shown.back() ? "," : "\n");

    if (noise_runs > 0) {
        const auto res = batch(u, 0.0, false, noise_runs, threads, 900000000ull);
        std::printf("\nNoise only: %d recordings; false spots (recordings with any):", noise_runs);
        for (const int w : shown) {
            int f = 0, rr = 0;
            for (const auto& r : res) {
                f += r.false_spots[w];
                rr += r.false_spots[w] > 0;
            }
            std::printf(" %s %d (%d)%s", kWayName[w], f, rr, w != shown.back() ? "," : "\n");
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
