// Deep-search losses in the coarse search from sub-bin offsets and drift (a
// plain program): deep_offsets. 40 Op05 recordings of 45 s per case at
// -28.5 dB (near the 50 % point), 16 known callsigns, the noise-scale search
// of the map alone: frames at a bin centre or half a bin off, without drift
// or drifting 0.064 and 0.128 Hz/s (the pipeline's automatic range) about
// the same mean frequency. Prints the hits of the right callsign and start.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"
using namespace kvtest;
int main()
{
    auto k = knowns(kCalls16);
    struct C {
        const char* what;
        double off_bins, drift;
    };
    const C cases[] = {{"bin centre, no drift", 0, 0},
                       {"half bin, no drift", 0.5, 0},
                       {"bin centre, 0.064 Hz/s", 0, 0.064},
                       {"bin centre, 0.128 Hz/s", 0, 0.128}};
    const double df = 500.0 / 256;
    for (const C& c : cases) {
        std::atomic<int> found{0}, next{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; t++)
            pool.emplace_back([&] {
                for (int i; (i = next++) < 40;) {
                    const double f0 = 1500 + df * (std::round(-60 + 3 * i) + c.off_bins);
                    const double f = f0 - c.drift * 0.5 * 30.592;  // mean frequency at the bin
                    OperaRec r({opera_signal(kCalls16[i % 16], -28.5, f, 1 + 0.2 * i, c.drift)},
                               45.0, 880000 + i);
                    kvk_deep_opts o;
                    std::vector<kvk_hit> h(64);
                    double thr;
                    int n = kvk_deep_search_opts(&r.spec, k.data(), 16, 64, h.data(), &thr, -1e9,
                                                 1e9, 200, 0.2, 1e-4, &o);
                    for (int j = 0; j < n; j++)
                        if (h[j].known == i % 16 && fabs(h[j].t - (1 + 0.2 * i)) < 0.2) {
                            found++;
                            break;
                        }
                }
            });
        for (auto& t : pool)
            t.join();
        printf("%-26s %d/40\n", c.what, found.load());
    }
}
