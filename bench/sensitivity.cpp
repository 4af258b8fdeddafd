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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvcdeep.h"
#include "kvpipe.h"
#include "opera_calls.h"
#include "sim.h"

namespace {

constexpr int kRate = 12000;
constexpr double kSeconds = 45.0;
constexpr int kKnown = 16;      // size of the -c list of the deep runs
constexpr int kMaxSpots = 64;   // as classicd
constexpr double kDtTol = 0.5;  // s: a spot of the sent call this close is the frame
constexpr double kDfTol = 3.0;  // Hz

struct Result {
    bool blind = false, deep = false;   // the sent call found (deep: either way)
    int blind_false = 0, deep_false = 0;  // other spots
    double blind_err = 0.0, deep_err = 0.0;  // reported - true SNR of the found spot
};

// Spots matching the sent frame, and the others.
void tally(const kv_spot* spots, int n, const std::string& call, double start, double freq, bool* found,
           int* false_spots, double* snr_err, double snr)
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
        }
    }
}

Result one(double snr, bool signal, uint64_t seed)
{
    kvsim::Rng rng(seed, 7);
    const std::string call = random_call(rng);
    std::vector<kvc_known> known(kKnown);
    kvc_known_init(call.c_str(), &known[0]);
    for (int k = 1; k < kKnown; ++k)
        kvc_known_init(random_call(rng).c_str(), &known[k]);

    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seconds = kSeconds;
    cfg.seed = seed;
    std::vector<kvsim::Signal> sig;
    kvsim::Signal s;
    s.snr_db = snr;
    s.start_s = 10.0 * rng.uniform();
    s.freq_hz = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    s.drift_hz_s = 0.04 * (rng.uniform() - 0.5);
    if (signal) {
        kvsim::opera_step(call, 0.5, s.step);
        sig.push_back(s);
    }
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, sig, rec, &err)) {
        std::fprintf(stderr, "sensitivity: %s\n", err.c_str());
        std::exit(1);
    }
    // The drifting carrier sits at its mean frequency over the frame.
    const double mid = s.freq_hz + s.drift_hz_s * 0.5 * 239 * 0.128;

    Result r;
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    kv_spot spots[kMaxSpots];
    const std::string want = signal ? call : std::string();
    int n = kv_decode_real(rec.x.data(), static_cast<int64_t>(rec.x.size()), kRate, &p, spots, kMaxSpots);
    tally(spots, std::max(n, 0), want, s.start_s, mid, &r.blind, &r.blind_false, &r.blind_err, snr);
    p.known = known.data();
    p.known_count = kKnown;
    n = kv_decode_real(rec.x.data(), static_cast<int64_t>(rec.x.size()), kRate, &p, spots, kMaxSpots);
    tally(spots, std::max(n, 0), want, s.start_s, mid, &r.deep, &r.deep_false, &r.deep_err, snr);
    return r;
}

// Runs count recordings on threads workers; seeds from base.
std::vector<Result> batch(double snr, bool signal, int count, int threads, uint64_t base)
{
    std::vector<Result> out(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int k; (k = next++) < count;)
                out[static_cast<size_t>(k)] = one(snr, signal, base + static_cast<uint64_t>(k));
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
            return snr[k - 1] + (snr[k] - snr[k - 1]) * (rate[k - 1] - 0.5) / (rate[k - 1] - rate[k]);
    return NAN;
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 40;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int noise_runs = argc > 3 ? std::atoi(argv[3]) : 500;
    if (per_step < 1 || threads < 1 || noise_runs < 0) {
        std::fprintf(stderr, "usage: %s [recordings per step] [threads] [noise-only runs]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("OPERA Op05 sensitivity: %d recordings per step (45 s, 12 kHz), %d threads,\n"
                "deep runs with %d known callsigns (the sent one among them)\n\n",
                per_step, threads, kKnown);
    std::printf("SNR dB  blind   deep    false(blind/deep)  SNR error blind  deep (dB)\n");
    std::vector<double> snrs, blind_rate, deep_rate;
    for (int step = 0; step < 40; ++step) {
        const double snr = -14.0 - step;
        const auto res = batch(snr, true, per_step, threads, 1000000ull * static_cast<uint64_t>(step + 1));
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
        std::printf("%6.0f  %5.1f%%  %5.1f%%  %5d / %-5d       %s          %s\n", snr, 100.0 * nb / per_step,
                    100.0 * nd / per_step, fb, fd, e1, e2);
        std::fflush(stdout);
        if (nb == 0 && nd == 0)
            break;
    }
    std::printf("\n50 %% threshold: blind %.1f dB, deep %.1f dB\n", threshold(snrs, blind_rate),
                threshold(snrs, deep_rate));

    if (noise_runs > 0) {
        const auto res = batch(0.0, false, noise_runs, threads, 900000000ull);
        int fb = 0, fd = 0, rb = 0, rd = 0;
        for (const auto& r : res) {
            fb += r.blind_false;
            fd += r.deep_false;
            rb += r.blind_false > 0;
            rd += r.deep_false > 0;
        }
        std::printf("\nNoise only: %d recordings; false spots blind %d (in %d recordings), "
                    "deep with %d known %d (in %d recordings)\n",
                    noise_runs, fb, rb, kKnown, fd, rd);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
