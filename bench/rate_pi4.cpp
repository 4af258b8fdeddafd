// PI4 decode-rate sweep at codec level (sync + metrics + Fano): for each SNR
// step from -16 dB down, simulated 45 s recordings at 12 kHz with one frame at
// a random start (1..15 s) and nominal frequency (800 +- 100 Hz), searched
// over the whole block and +-150 Hz. Stops after the first step where nothing
// decodes. Usage: rate_pi4 [recordings per step (40)] [threads (4)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/support/pi4_sim.h"

using namespace pi4test;

namespace {

const char* const kMessages[] = {"DL1ABC", "PA3FXB", "K1ABC/P",  "/JO65FR",
                                 "G4JNT",  "OZ7IT",  "SM6XYZ/M", "VK2AB"};

struct Tally {
    std::atomic<int> ok{0}, wrong{0}, nosync{0}, fail{0};
};

void one(int snr10, int k, Tally& t)
{
    const double snr = snr10 / 10.0;
    kvsim::Rng rng(static_cast<uint64_t>(1000 + (-snr10)), static_cast<uint64_t>(k));
    const double start = 1.0 + 14.0 * rng.uniform();
    const double nominal = 700.0 + 200.0 * rng.uniform();
    const char* msg = kMessages[k % (sizeof kMessages / sizeof kMessages[0])];
    const double seconds = 45.0;
    auto rec = record(msg, PI4_RATE, seconds, start, nominal, snr, rng.next());
    Result r = receive(rec.x, 800.0, 150.0, seconds - 146.0 / 6.0 - 0.05);
    std::string want = std::string(msg) + std::string(8 - std::string(msg).size(), ' ');
    if (!r.synced)
        ++t.nosync;
    else if (!r.decoded)
        ++t.fail;
    else if (r.message == want)
        ++t.ok;
    else
        ++t.wrong;
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 40;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    if (per_step < 1 || threads < 1) {
        std::fprintf(stderr, "usage: %s [recordings per step] [threads]\n", argv[0]);
        return 2;
    }
    std::printf("PI4 codec-level decode rate, %d recordings per step, %d threads\n", per_step,
                threads);
    std::printf("  SNR dB  decoded  rate    wrong  no-decode   s\n");
    for (int snr10 = -160; snr10 >= -300; snr10 -= 10) {
        Tally t;
        std::atomic<int> next{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                for (int k; (k = next++) < per_step;)
                    one(snr10, k, t);
            });
        for (auto& th : pool)
            th.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  %6.1f  %3d/%-3d  %5.1f%%  %5d  %9d  %5.1f\n", snr10 / 10.0, t.ok.load(),
                    per_step, 100.0 * t.ok / per_step, t.wrong.load(), t.fail + t.nosync, secs);
        std::fflush(stdout);
        if (t.ok == 0)
            break;
    }
    return 0;
}
