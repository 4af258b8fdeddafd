// Speed of one kvcl_decode call, as kavrolive makes it every pass: 45 s of
// float audio at 12 kHz and at 48 kHz, noise only and with one Op05 frame,
// blind and with 16 known callsigns. Each benchmark reports the spots found.
#include <libclassic.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "lib_blocks.h"
#include "opera_calls.h"
#include "sim/sim.h"

namespace {

// args: rate, frame (0/1), known callsigns (0 or 16)
void BM_kvcl_decode(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const std::vector<float>& x =
        lib_block(rate, state.range(1) != 0 ? LibFrame::opera : LibFrame::none);
    kvcl_decoder* d = kvcl_create();
    if (state.range(2) > 0) {
        // The callsign sent and 15 others.
        kvsim::Rng rng(3, 0);
        std::string list = "DL1ABC";
        for (int i = 1; i < state.range(2); ++i)
            list += "," + random_call(rng);
        kvcl_set_known(d, list.c_str());
    }
    kvdec_settings s;
    kvcl_settings_default(&s);
    kvdec_spot spots[16];
    int n = 0;
    for (auto _ : state) {
        n = kvcl_decode(d, x.data(), static_cast<int>(x.size()), rate, &s, spots, 16);
        benchmark::DoNotOptimize(spots);
    }
    state.counters["spots"] = n;
    state.counters["nproc"] = std::thread::hardware_concurrency();
    kvcl_destroy(d);
}
BENCHMARK(BM_kvcl_decode)
    ->ArgNames({"rate", "frame", "known"})
    ->ArgsProduct({{12000, 48000}, {0, 1}, {0, 16}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
