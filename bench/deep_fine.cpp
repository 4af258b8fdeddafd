// The deep search on a finer map (a plain program):
//   deep_fine [SNR] [recordings] [threads] [noise recordings] [peaks ratio] [both|time|freq]
//
// The same recordings are searched on the pass's map (16 positions per chip,
// 4 times zero padding) and on one twice as fine in time and frequency (32
// positions, 8 times padding; `time` or `freq`: in that one alone),
// noise-scale statistic, 16 known callsigns, +-200 Hz. The trial count is
// that of the field, not of the grid, but a finer grid finds more of its
// maxima above a level: the noise-only recordings count the hits per search
// at accepted rates 1 and 0.1 on both maps, and the fine search's accepted
// rate is divided by `peaks ratio` (fine hits over coarse hits at the same
// level) to hold the same budget.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

using namespace kvtest;

namespace {

const std::vector<std::string>& kCalls = kvtest::kCalls16;

// The fine map of a recording's baseband; freed on destruction.
struct FineSpec {
    kv_spec spec{};
    bool ok = false;
    FineSpec(const kv_baseband* bb, int time_fine, int freq_fine)
    {
        ok = kv_spectrogram_grid(bb, &spec, kOpChip, kOpTol, 0.0, 1, time_fine, freq_fine) == 0;
        if (ok)
            kv_spec_frame(&spec, 119, &kvc_code_ops);
    }
    ~FineSpec() { kv_spectrogram_free(&spec); }
    FineSpec(const FineSpec&) = delete;
    FineSpec& operator=(const FineSpec&) = delete;
};

int search(const kv_spec& s, const std::vector<kvk_known>& known, double fa,
           std::vector<kvk_hit>& hits)
{
    kvk_deep_opts o;  // noise scale, guard on
    hits.resize(64);
    const int n = kvk_deep_search_opts(&s, known.data(), static_cast<int>(known.size()), 64,
                                       hits.data(), nullptr, -1e9, 1e9, kOpTol, kEdge, fa, &o);
    hits.resize(std::max(n, 0));
    return n;
}

struct Tally {
    int coarse = 0, fine = 0, only_coarse = 0, only_fine = 0, wrong_coarse = 0, wrong_fine = 0;
    double t_coarse = 0, t_fine = 0;
    long noise_coarse[2] = {}, noise_fine[2] = {};
};

}  // namespace

int main(int argc, char** argv)
{
    const double snr = argc > 1 ? std::atof(argv[1]) : -28.5;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const int noise_runs = argc > 4 ? std::atoi(argv[4]) : 0;
    const double ratio = argc > 5 ? std::atof(argv[5]) : 1.0;
    const std::string grid = argc > 6 ? argv[6] : "both";
    if (grid != "both" && grid != "time" && grid != "freq") {
        std::fprintf(stderr, "deep_fine: the grid is both, time or freq\n");
        return 2;
    }
    const int time_fine = grid == "freq" ? 1 : 2, freq_fine = grid == "time" ? 1 : 2;
    const std::vector<kvk_known> known = knowns(kCalls);
    std::vector<Tally> per(static_cast<size_t>(threads));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    using clock = std::chrono::steady_clock;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            Tally& c = per[static_cast<size_t>(t)];
            std::vector<kvk_hit> hits;
            for (int i; (i = next++) < runs + noise_runs;) {
                if (i >= runs) {  // noise only
                    const OperaRec r({}, 45.0, 4000000 + static_cast<uint64_t>(i));
                    const FineSpec f(&r.bb, time_fine, freq_fine);
                    if (!r.ok || !f.ok)
                        std::exit(1);
                    for (int k = 0; k < 2; k++) {
                        const double fa = k == 0 ? 1.0 : 0.1;
                        c.noise_coarse[k] += std::max(search(r.spec, known, fa, hits), 0);
                        c.noise_fine[k] += std::max(search(f.spec, known, fa, hits), 0);
                    }
                    continue;
                }
                std::mt19937 rng(31 + i);
                std::uniform_real_distribution<double> u(0, 1);
                const int who = static_cast<int>(u(rng) * kCalls.size());
                const double freq = 1450 + 100 * u(rng), t0 = 2 + 10 * u(rng);
                const OperaRec r({opera_signal(kCalls[who], snr, freq, t0)}, 45.0,
                                 5000000 + static_cast<uint64_t>(i));
                const FineSpec f(&r.bb, time_fine, freq_fine);
                if (!r.ok || !f.ok)
                    std::exit(1);
                auto found = [&](const kv_spec& s, double fa, double& secs, int& wrong) {
                    const auto a = clock::now();
                    search(s, known, fa, hits);
                    secs += std::chrono::duration<double>(clock::now() - a).count();
                    bool right = false;
                    for (const kvk_hit& h : hits) {
                        const bool ok = h.known == who && std::fabs(h.t - t0) < kOpChip &&
                                        std::fabs(h.f + kOpCentre - freq) < 6.0;
                        right |= ok;
                        wrong += h.known != who;
                    }
                    return right;
                };
                const bool a = found(r.spec, kFa, c.t_coarse, c.wrong_coarse);
                const bool b = found(f.spec, kFa / ratio, c.t_fine, c.wrong_fine);
                c.coarse += a;
                c.fine += b;
                c.only_coarse += a && !b;
                c.only_fine += b && !a;
            }
        });
    for (auto& t : pool)
        t.join();
    Tally all;
    for (const Tally& c : per) {
        all.coarse += c.coarse;
        all.fine += c.fine;
        all.only_coarse += c.only_coarse;
        all.only_fine += c.only_fine;
        all.wrong_coarse += c.wrong_coarse;
        all.wrong_fine += c.wrong_fine;
        all.t_coarse += c.t_coarse;
        all.t_fine += c.t_fine;
        for (int k = 0; k < 2; k++) {
            all.noise_coarse[k] += c.noise_coarse[k];
            all.noise_fine[k] += c.noise_fine[k];
        }
    }
    std::printf(
        "nproc %u, %d threads; fine grid: %s; SNR %.1f dB, %d recordings, peaks ratio %.3f\n",
        std::thread::hardware_concurrency(), threads, grid.c_str(), snr, runs, ratio);
    if (runs > 0)
        std::printf(
            "found: coarse %.1f %%, fine %.1f %% (only coarse %d, only fine %d); other callsigns "
            "%d / "
            "%d; search %.0f / %.0f ms\n",
            100.0 * all.coarse / runs, 100.0 * all.fine / runs, all.only_coarse, all.only_fine,
            all.wrong_coarse, all.wrong_fine, 1e3 * all.t_coarse / runs, 1e3 * all.t_fine / runs);
    if (noise_runs > 0)
        for (int k = 0; k < 2; k++)
            std::printf("noise only, accepted %.1f: coarse %.4f, fine %.4f hits per search\n",
                        k == 0 ? 1.0 : 0.1, double(all.noise_coarse[k]) / noise_runs,
                        double(all.noise_fine[k]) / noise_runs);
}
