// Deep-search detection rate on simulated Op05 recordings (a plain program):
//   deep_rate [recordings per SNR (50)] [noise-only recordings (50)]
// Each 45 s recording holds one frame of a callsign drawn from a list of 16,
// starting 0-10 s in, at 1500 +- 150 Hz; the 16 callsigns are the known list.
// A detection is a hit of the right callsign within one chip and 3 bins of
// the frame; any other hit is a false one. The noise-only recordings count
// hits where there is nothing to find. Seeds are fixed: the same run gives
// the same figures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

namespace {

const std::vector<std::string>& kCalls = kvtest::kCalls16;

struct Tally {
    int runs = 0, found = 0, false_hits = 0;
    double z_sum = 0;
};

void run_snr(double snr, int count, const std::vector<kvk_known>& known, uint64_t seed0, Tally& t)
{
    kvsim::Rng rng(seed0, 7);
    for (int i = 0; i < count; ++i) {
        const int who = static_cast<int>(rng.uniform() * kCalls.size());
        const double start = 10.0 * rng.uniform();
        const double freq = 1350.0 + 300.0 * rng.uniform();
        const kvtest::OperaRec r({kvtest::opera_signal(kCalls[who], snr, freq, start)}, 45.0,
                                 seed0 + i);
        if (!r.ok) {
            std::fprintf(stderr, "deep_rate: recording %d failed\n", i);
            std::exit(1);
        }
        const kvtest::Search s = kvtest::search(r, known);
        ++t.runs;
        bool hit = false;
        for (const kvk_hit& h : s.hits) {
            const bool right = h.known == who && std::fabs(h.t - start) < kvtest::kOpChip &&
                               std::fabs(h.f + kvtest::kOpCentre - freq) < 3 * r.spec.df;
            if (right && !hit) {
                hit = true;
                t.z_sum += h.z;
            } else {
                ++t.false_hits;
            }
        }
        t.found += hit;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int per = argc > 1 ? std::atoi(argv[1]) : 50;
    const int noise_runs = argc > 2 ? std::atoi(argv[2]) : 50;
    const std::vector<kvk_known> known = kvtest::knowns(kCalls);
    for (const kvk_known& k : known)
        if (!k.bare[0]) {
            std::fprintf(stderr, "deep_rate: a listed callsign does not encode\n");
            return 1;
        }

    std::printf("Deep search, Op05, 45 s, 16 known callsigns, 1e-4 false alarms per search\n");
    std::printf("%8s %6s %9s %8s %10s\n", "SNR dB", "runs", "detected", "rate", "false hits");
    for (const double snr : {-21.0, -24.0, -25.5, -27.0}) {
        Tally t;
        run_snr(snr, per, known, 100000 + static_cast<uint64_t>(-snr * 1000), t);
        std::printf("%8.1f %6d %9d %7.0f%% %10d   mean Z of detections %.1f\n", snr, t.runs,
                    t.found, 100.0 * t.found / std::max(t.runs, 1), t.false_hits,
                    t.found ? t.z_sum / t.found : 0.0);
    }
    int noise_hits = 0;
    for (int i = 0; i < noise_runs; ++i) {
        const kvtest::OperaRec r({}, 45.0, 900000 + i);
        noise_hits += kvtest::search(r, known).n;
    }
    std::printf("noise only: %d recordings, %d hits\n", noise_runs, noise_hits);
    return 0;
}
