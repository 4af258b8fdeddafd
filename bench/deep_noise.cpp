// Deep-search false alarms on noise only, at the level of the search (a plain
// program): deep_noise [recordings (400)] [threads (8)]
// Each 45 s Op05 recording of white noise is searched for 16 known callsigns
// with both statistics at several accepted false-alarm rates; the table gives
// the hits per search, which should stay at or below the rate accepted. This
// is how KVK_DEEP_PEAKS was measured (noise-scale form), and how the
// threshold is checked against the real distribution. Seeds are fixed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

namespace {

const std::vector<std::string>& kCalls = kvtest::kCalls16;
constexpr double kRates[] = {1.0, 0.1, 0.01, 1e-4};
constexpr int kNRates = 4;

struct Count {
    long own[kNRates] = {}, noise[kNRates] = {}, unguarded[kNRates] = {};
    double thr_own[kNRates] = {}, thr_noise[kNRates] = {};
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 400;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    if (runs < 1 || threads < 1) {
        std::fprintf(stderr, "usage: %s [recordings] [threads]\n", argv[0]);
        return 2;
    }
    const std::vector<kvk_known> known = kvtest::knowns(kCalls);
    std::vector<Count> per(static_cast<size_t>(threads));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Count& c = per[static_cast<size_t>(t)];
            kvk_deep_opts own, noise, unguarded;
            own.form = KVK_DEEP_OWN_SCALE;
            own.guard = 0;
            unguarded.guard = 0;
            std::vector<kvk_hit> h(64);
            for (int i; (i = next++) < runs;) {
                const kvtest::OperaRec r({}, 45.0, 3000000 + static_cast<uint64_t>(i));
                if (!r.ok)
                    std::exit(1);
                for (int k = 0; k < kNRates; ++k) {
                    auto one = [&](const kvk_deep_opts& o, long& n, double& thr) {
                        n += std::max(kvk_deep_search_opts(&r.spec, known.data(), 16, 64, h.data(),
                                                           &thr, -1e9, 1e9, kvtest::kOpTol,
                                                           kvtest::kEdge, kRates[k], &o),
                                      0);
                    };
                    double dummy;
                    one(own, c.own[k], c.thr_own[k]);
                    one(noise, c.noise[k], c.thr_noise[k]);
                    one(unguarded, c.unguarded[k], dummy);
                }
            }
        });
    for (auto& t : pool)
        t.join();
    Count all;
    for (const Count& c : per)
        for (int k = 0; k < kNRates; ++k) {
            all.own[k] += c.own[k];
            all.noise[k] += c.noise[k];
            all.unguarded[k] += c.unguarded[k];
            all.thr_own[k] = std::max(all.thr_own[k], c.thr_own[k]);
            all.thr_noise[k] = std::max(all.thr_noise[k], c.thr_noise[k]);
        }
    std::printf("Deep search on noise only: %d recordings of 45 s (Op05), 16 known callsigns\n",
                runs);
    std::printf("%10s | %9s %12s | %9s %12s %12s\n", "accepted", "own Z0", "own hits", "noise Z0",
                "noise hits", "no guard");
    for (int k = 0; k < kNRates; ++k)
        std::printf("%10g | %9.2f %12.4f | %9.2f %12.4f %12.4f\n", kRates[k], all.thr_own[k],
                    double(all.own[k]) / runs, all.thr_noise[k], double(all.noise[k]) / runs,
                    double(all.unguarded[k]) / runs);
    return 0;
}
