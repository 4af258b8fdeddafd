// Speed of one kvl_keyed call on a 45 s block of float audio at 12 kHz and
// 48 kHz, noise only or with one keyed Op05 frame (12-42.6 s), for keying
// windows of 10, 30 and 44 s (the whole block) at 1500 +- 200 Hz (threshold 6). kvl_keyed runs on
// the calling thread; nproc is reported with every figure.
#include <libkvcore.h>

#include <benchmark/benchmark.h>

#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

const std::vector<float>& block(int rate, bool frame)
{
    static std::map<std::pair<int, bool>, std::vector<float>> made;
    std::vector<float>& x = made[{rate, frame}];
    if (!x.empty())
        return x;
    std::vector<kvsim::Signal> sig;
    if (frame)
        sig.push_back(simrec::opera_signal("DL1ABC", 0.5, -18, 1480, 12));
    kvsim::Recording rec;
    kvsim::render(simrec::config(rate, 45, false, 5), sig, rec, nullptr);
    x.assign(rec.x.begin(), rec.x.end());
    return x;
}

// args: rate, frame (0/1), window seconds
void BM_kvl_keyed(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const std::vector<float>& x = block(rate, state.range(1) != 0);
    kvdec_settings s{};
    s.freq = 1500;
    s.tol = 200;
    kvl_keyed_hit hits[16];
    int n = 0;
    for (auto _ : state) {
        n = kvl_keyed(x.data(), static_cast<int>(x.size()), rate, &s, hits, 16,
                      static_cast<double>(state.range(2)), 6.0);
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = n;
    state.counters["nproc"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_kvl_keyed)
    ->ArgNames({"rate", "frame", "window"})
    ->ArgsProduct({{12000, 48000}, {0, 1}, {10, 30, 44}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
