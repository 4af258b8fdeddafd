// Sensitivity of the combining stage (core/kvcombine.h) against the number of
// repeated frames: OPERA Op05 blind (the classicd pipeline) and KVS (the
// libkavro pipeline), N = 1, 2, 4, 8 frames of a random plausible callsign
// sent back to back, each frame with its own random carrier phase, at 1500 +-
// 100 Hz with a drift of up to +-0.002 Hz/s running on across the frames; the
// recording holds the train from 1-3 s plus 2 s. A row "8/4" sends 8 periods
// of which 4 (the 2nd, 4th, 5th and 7th) are silent: the same 4 frames as the
// row N = 4 but spread over twice the time (OPERA and KVS). Found: a spot of the sent
// callsign (single or combined); wrong: a spot of another one. SNR steps of
// 0.5 dB from a start per N down to a step with nothing found. The "deep"
// rows give the OPERA decoder 16 known callsigns, the sent one among them;
// the "KVL" rows send KVL frames (locator JO22DC) back to back;
// the "coherent" rows send one phase-stable carrier (blind OPERA), which the
// fold combines as it combines any other frames (energies, not phases). Then 10-minute
// noise-only recordings decoded with combining on, for the false spots.
//
// Usage: sensitivity_combine [recordings per step (20)] [threads (6)]
//                            [noise-only recordings (20)] [--wrong] [--rows PREFIX]
//   --wrong   each wrong spot on standard error: row, SNR, seed, callsign
//             sent and spot (its frames combined, 0 = one frame)
//   --rows P  only the rows whose name starts with P ("OPERA", "KVS", "deep", "KVL", "H")
//   --hnoise N S  also N noise-only recordings of S s decoded as the Hcoh rows
//
// The "Hcoh" rows send a phase-stable carrier without drift and decode it with
// 16 known callsigns and the coherent deep search (-H) with the frames also
// added in amplitude (combine_coherent, keyed/kvkcoh.h); the "Henergy" rows
// decode the same recordings with -H and the energy combination only.
#include <chrono>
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
#include "sweep.h"

namespace {

constexpr int kRate = 12000;
constexpr double kFrame = 239 * 0.128;     // s
constexpr double kFrameKvl = 321 * 0.128;  // s
constexpr int kCombine = 32;

struct Row {
    const char* name;
    bool kvs;
    int periods;
    std::vector<int> skip;
    double first_snr;
    bool deep = false;      // OPERA with 16 known callsigns, the sent one among them
    bool coherent = false;  // one phase-stable carrier across the frames
    bool kvl = false;       // KVL frames (with kvs set), 321 chips with a locator
    // Deep rows of a phase-stable beacon (coherent set, no drift) decoded
    // with the coherent deep search (-H): 1 adds the frames in amplitude too
    // (combine_coherent), 2 combines energies only, on the same recordings.
    int stable = 0;
};

struct Result {
    bool found = false;
    int wrong = 0;
};

bool g_wrong = false;  // --wrong

Result one(const Row& row, double snr, uint64_t seed)
{
    kvsim::Rng rng(seed, 11);
    kvsim::Signal s;
    s.snr_db = snr;
    s.freq_hz = 1500.0 + 200.0 * (rng.uniform() - 0.5);
    s.drift_hz_s = 0.004 * (rng.uniform() - 0.5);
    if (row.stable)
        s.drift_hz_s = 0.0;  // a GPS-locked carrier
    s.start_s = 1.0 + 2.0 * rng.uniform();
    const std::string call = random_call(rng);
    const bool ok = row.kvs ? kvsim::kavro_step(call, row.kvl ? "JO22DC" : "", s.step)
                            : kvsim::opera_step(call, 0.5, s.step);
    const double frame = row.kvl ? kFrameKvl : kFrame;
    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seed = seed;
    cfg.seconds = s.start_s + row.periods * frame + 2.0;
    kvsim::Recording rec;
    std::string err;
    if (!ok ||
        !kvsim::render(cfg, kvsim::repeat_signal(s, row.periods, frame, row.skip, row.coherent),
                       rec, &err)) {
        std::fprintf(stderr, "sensitivity_combine: %s\n", ok ? err.c_str() : "not encoded");
        std::exit(1);
    }
    kv_params p;
    kv_params_default(&p);
    p.protocols = row.kvl ? KV_PROTO_KVL : row.kvs ? KV_PROTO_KVS : KV_PROTO_OPERA;
    p.combine = kCombine;
    p.opera.deep_coherent = row.stable ? 1 : 0;
    p.combine_coherent = row.stable == 1 ? 1 : 0;
    std::vector<kvk_known> known(16);
    if (row.deep) {
        kvc_known_init(call.c_str(), &known[0]);
        for (size_t k = 1; k < known.size(); ++k)
            kvc_known_init(random_call(rng).c_str(), &known[k]);
        p.opera.known = known.data();
        p.opera.known_count = static_cast<int32_t>(known.size());
    }
    kv_spot spots[64];
    const int n = kv_decode_real(row.kvs ? kv_table_kavro() : kv_table_opera(), rec.x.data(),
                                 static_cast<int64_t>(rec.x.size()), kRate, &p, spots, 64);
    char norm[7] = "", bare[7] = "";
    kv_normalize_call(call.c_str(), norm);
    trim_call(norm, bare);
    Result r;
    for (int k = 0; k < n; ++k) {
        if (std::strcmp(spots[k].call, bare) == 0) {
            r.found = true;
        } else {
            ++r.wrong;
            if (g_wrong)
                std::fprintf(stderr, "wrong: %s %.1f dB seed %llu sent %s got %s dt %.1f N=%d\n",
                             row.name, snr, static_cast<unsigned long long>(seed), bare,
                             spots[k].call, spots[k].dt, spots[k].frames);
        }
    }
    return r;
}

// Noise alone, 10 minutes: the spots of either pipeline with combining on.
// coherent: OPERA with 16 known callsigns, -H and combine_coherent, over
// coherent_s seconds.
int noise_spots(bool kvs, uint64_t seed, bool coherent = false, double coherent_s = 600.0)
{
    kvsim::Config cfg;
    cfg.rate = kRate;
    cfg.seed = seed;
    cfg.seconds = coherent ? coherent_s : 600.0;
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, {}, rec, &err))
        std::exit(1);
    kv_params p;
    kv_params_default(&p);
    p.protocols = kvs ? KV_PROTO_KVS | KV_PROTO_KVL : KV_PROTO_OPERA;
    p.combine = kCombine;
    std::vector<kvk_known> known(16);
    if (coherent) {
        kvsim::Rng rng(seed, 13);
        for (kvk_known& k : known)
            kvc_known_init(random_call(rng).c_str(), &k);
        p.opera.known = known.data();
        p.opera.known_count = static_cast<int32_t>(known.size());
        p.opera.deep_coherent = 1;
        p.combine_coherent = 1;
    }
    kv_spot spots[64];
    const int n = kv_decode_real(kvs ? kv_table_kavro() : kv_table_opera(), rec.x.data(),
                                 static_cast<int64_t>(rec.x.size()), kRate, &p, spots, 64);
    return n > 0 ? n : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 20;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 6;
    const int noise = argc > 3 ? std::atoi(argv[3]) : 20;
    std::string prefix;
    int hnoise = 0;  // --hnoise N S: N noise-only recordings of S s, -H coherent combining
    double hnoise_s = 600.0;
    for (int a = 4; a < argc; ++a) {
        if (std::strcmp(argv[a], "--wrong") == 0)
            g_wrong = true;
        else if (std::strcmp(argv[a], "--rows") == 0 && a + 1 < argc)
            prefix = argv[++a];
        else if (std::strcmp(argv[a], "--hnoise") == 0 && a + 2 < argc) {
            hnoise = std::atoi(argv[++a]);
            hnoise_s = std::atof(argv[++a]);
        }
    }
    if (per_step < 1 || threads < 1 || noise < 0) {
        std::fprintf(stderr, "usage: %s [recordings per step] [threads] [noise-only]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("combining: %d recordings per step, %d threads, nproc %u\n\n", per_step, threads,
                std::thread::hardware_concurrency());
    const Row rows[] = {
        {"OPERA N=1", false, 1, {}, -23.0},
        {"OPERA N=2", false, 2, {}, -24.0},
        {"OPERA N=4", false, 4, {}, -25.0},
        {"OPERA N=8", false, 8, {}, -26.0},
        {"OPERA 8/4", false, 8, {2, 4, 5, 7}, -25.0},
        {"KVS N=1", true, 1, {}, -23.0},
        {"KVS N=2", true, 2, {}, -24.0},
        {"KVS N=4", true, 4, {}, -25.0},
        {"KVS N=8", true, 8, {}, -26.0},
        {"deep N=1", false, 1, {}, -24.0, true},
        {"deep N=8", false, 8, {}, -28.0, true},
        {"coherent N=4", false, 4, {}, -25.0, false, true},
        {"coherent N=8", false, 8, {}, -26.0, false, true},
        {"KVL N=1", true, 1, {}, -22.0, false, false, true},
        {"KVL N=4", true, 4, {}, -24.0, false, false, true},
        // Rows added after the first sweeps, so the seeds of the rows above stay.
        {"deep N=2", false, 2, {}, -25.0, true},
        {"deep N=4", false, 4, {}, -26.0, true},
        {"KVL N=2", true, 2, {}, -23.0, false, false, true},
        {"KVL N=8", true, 8, {}, -25.0, false, false, true},
        {"KVS 8/4", true, 8, {2, 4, 5, 7}, -25.0},
        {"Hcoh N=1", false, 1, {}, -30.0, true, true, false, 1},
        {"Hcoh N=2", false, 2, {}, -32.0, true, true, false, 1},
        {"Hcoh N=4", false, 4, {}, -34.0, true, true, false, 1},
        {"Hcoh N=8", false, 8, {}, -36.0, true, true, false, 1},
        {"Henergy N=1", false, 1, {}, -30.0, true, true, false, 2},
        {"Henergy N=2", false, 2, {}, -30.0, true, true, false, 2},
        {"Henergy N=4", false, 4, {}, -30.0, true, true, false, 2},
        {"Henergy N=8", false, 8, {}, -30.0, true, true, false, 2},
    };
    std::printf("%-10s %s\n", "frames", "SNR dB: found % (wrong spots) ...  -> 50 % point");
    uint64_t base = 1;
    for (const Row& row : rows) {
        if (std::strncmp(row.name, prefix.c_str(), prefix.size()) != 0) {
            ++base;  // the seeds of a row do not depend on the rows run
            continue;
        }
        // The energy rows decode the recordings of the coherent rows.
        const uint64_t seeds = row.stable == 2 ? base - 4 : base;
        std::vector<double> snrs, rate;
        std::printf("%-10s", row.name);
        for (int step = 0; step < 16; ++step) {
            const double snr = row.first_snr - 0.5 * step;
            const auto res = sweep::runs(per_step, threads, [&](int k) {
                // The stable rows seed by SNR, so that both share recordings.
                const uint64_t at = row.stable
                                        ? static_cast<uint64_t>(std::lround(2.0 * (60.0 + snr)))
                                        : static_cast<uint64_t>(step);
                return one(row, snr, seeds * 1000000ull + at * 1000ull + static_cast<uint64_t>(k));
            });
            int found = 0, wrong = 0;
            for (const Result& r : res) {
                found += r.found;
                wrong += r.wrong;
            }
            snrs.push_back(snr);
            rate.push_back(static_cast<double>(found) / per_step);
            std::printf(" %.1f:%.0f%%(%d)", snr, 100.0 * found / per_step, wrong);
            std::fflush(stdout);
            if (found == 0)
                break;
        }
        std::printf("  -> %.2f dB\n", sweep::half_rate(snrs, rate));
        ++base;
    }
    if (noise > 0) {
        for (const bool kvs : {false, true}) {
            const auto res = sweep::runs(noise, threads, [&](int k) {
                return noise_spots(kvs, 77000ull + static_cast<uint64_t>(k));
            });
            int spots = 0;
            for (int r : res)
                spots += r;
            std::printf("\nnoise only, %d x 10 min, %s: %d false spot(s)", noise,
                        kvs ? "KVS+KVL" : "OPERA", spots);
        }
        std::printf("\n");
    }
    if (hnoise > 0) {
        const auto res = sweep::runs(hnoise, threads, [&](int k) {
            return noise_spots(false, 91000ull + static_cast<uint64_t>(k), true, hnoise_s);
        });
        int spots = 0;
        for (int r : res)
            spots += r;
        std::printf(
            "\nnoise only, %d x %.0f s, OPERA -H 16 known, coherent combining: %d false "
            "spot(s)\n",
            hnoise, hnoise_s, spots);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", s);
    return 0;
}
