// Detection rate of libkvcore's keying detector (kvl_keyed) per SNR step, and
// its hits in noise. Each recording is 45 s of 12 kHz audio in white noise
// with one keyed frame of a random callsign at 1500 +- 150 Hz, drifting up to
// +-0.02 Hz/s: an Op05 OPERA frame starting 10-14 s in (so the 30 s window,
// the newest 30.26 s, holds 25.6-29.9 s of it), or a KVL frame starting 2-4 s
// in (it fills the window). kvl_keyed looks at 1500 +- 200 Hz with a 30 s
// window at the default threshold (6, the wideband scan's); the frame is
// found when a hit lies within 8 Hz (two bins) of its carrier. SNR steps of
// 1 dB (frame average, 2500 Hz) from -8 dB down, until neither frame is
// found. Then noise-only blocks, with the hits counted at thresholds 5 to 8.
//
// Usage: sweep_keyed [recordings per step (40)] [threads (8)] [noise blocks (1000)]
#include <libkvcore.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opera_calls.h"
#include "sim/sim.h"
#include "sweep.h"

namespace {

constexpr int kRate = 12000;
constexpr double kSeconds = 45.0;
constexpr double kWindow = 30.0;
constexpr double kThreshold = 6.0;
constexpr double kFound = 8.0;  // Hz
constexpr int kMaxHits = 16;

enum Kind { NOISE, OPERA, KVL };

struct Result {
    bool found = false;
    int other = 0;      // hits at >= kThreshold away from the frame
    int above[4] = {};  // noise blocks: hits at >= 5, 6, 7, 8
};

Result one(Kind kind, double snr, uint64_t seed)
{
    kvsim::Rng rng(seed, 7);
    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seconds = kSeconds;
    cfg.seed = seed;
    std::vector<kvsim::Signal> sig;
    kvsim::Signal s;
    s.snr_db = snr;
    s.freq_hz = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    s.drift_hz_s = 0.04 * (rng.uniform() - 0.5);
    const std::string call = random_call(rng);
    bool ok = true;
    if (kind == OPERA) {
        s.start_s = 10.0 + 4.0 * rng.uniform();
        ok = kvsim::opera_step(call, 0.5, s.step);
    } else if (kind == KVL) {
        s.start_s = 2.0 + 2.0 * rng.uniform();
        ok = kvsim::kavro_step(call, "JO22DC", s.step);
    }
    if (kind != NOISE)
        sig.push_back(s);
    kvsim::Recording rec;
    std::string err;
    if (!ok || !kvsim::render(cfg, sig, rec, &err)) {
        std::fprintf(stderr, "sweep_keyed: %s\n", ok ? err.c_str() : "frame not encoded");
        std::exit(1);
    }
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    // The carrier in the middle of the window.
    const double mid = s.freq_hz + s.drift_hz_s * (kSeconds - kWindow / 2 - s.start_s);

    kvdec_settings band{};
    band.freq = 1500;
    band.tol = 200;
    kvl_keyed_hit hits[kMaxHits];
    const int n = kvl_keyed(x.data(), static_cast<int>(x.size()), kRate, &band, hits, kMaxHits,
                            kWindow, kind == NOISE ? 5.0 : kThreshold);
    if (n < 0) {
        std::fprintf(stderr, "sweep_keyed: kvl_keyed failed\n");
        std::exit(1);
    }
    Result r;
    for (int k = 0; k < n; ++k) {
        if (kind == NOISE) {
            for (int t = 0; t < 4; ++t)
                r.above[t] += hits[k].score >= 5.0 + t;
        } else if (!r.found && std::fabs(hits[k].freq - mid) <= kFound) {
            r.found = true;
        } else {
            ++r.other;
        }
    }
    return r;
}

std::vector<Result> batch(Kind kind, double snr, int count, int threads, uint64_t base)
{
    return sweep::runs(count, threads,
                       [&](int k) { return one(kind, snr, base + static_cast<uint64_t>(k)); });
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 40;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const int noise_blocks = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (per_step < 1 || threads < 1 || noise_blocks < 0) {
        std::fprintf(stderr, "usage: %s [recordings per step] [threads] [noise blocks]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "kvl_keyed: %d recordings per step (45 s, 12 kHz), window %.0f s, 1500 +- 200 Hz, "
        "threshold %.0f; %d threads, nproc %u\n\n",
        per_step, kWindow, kThreshold, threads, std::thread::hardware_concurrency());
    std::printf("SNR dB   OPERA   other hits   KVL     other hits\n");
    std::vector<double> snrs, rate[2];
    for (int step = 0; step < 30; ++step) {
        const double snr = -8.0 - step;
        int found[2] = {}, other[2] = {};
        for (int f = 0; f < 2; ++f) {
            const auto res = batch(f == 0 ? OPERA : KVL, snr, per_step, threads,
                                   1000000ull * static_cast<uint64_t>(step + 1) + 500000ull * f);
            for (const Result& r : res) {
                found[f] += r.found;
                other[f] += r.other;
            }
            rate[f].push_back(static_cast<double>(found[f]) / per_step);
        }
        snrs.push_back(snr);
        std::printf("%6.0f  %5.1f%%  %6d       %5.1f%%  %6d\n", snr, 100.0 * found[0] / per_step,
                    other[0], 100.0 * found[1] / per_step, other[1]);
        std::fflush(stdout);
        if (found[0] == 0 && found[1] == 0)
            break;
    }
    std::printf("\n50 %% threshold: OPERA %.1f dB, KVL %.1f dB\n", sweep::half_rate(snrs, rate[0]),
                sweep::half_rate(snrs, rate[1]));

    if (noise_blocks > 0) {
        const auto res = batch(NOISE, 0.0, noise_blocks, threads, 900000000ull);
        int hits[4] = {}, blocks[4] = {};
        for (const Result& r : res)
            for (int t = 0; t < 4; ++t) {
                hits[t] += r.above[t];
                blocks[t] += r.above[t] > 0;
            }
        std::printf("\nNoise only: %d blocks of 45 s\n", noise_blocks);
        for (int t = 0; t < 4; ++t)
            std::printf("  threshold %d: %d hits in %d blocks\n", 5 + t, hits[t], blocks[t]);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
