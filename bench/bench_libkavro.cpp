// Speed of one kvt_decode call, as kavrolive makes it every pass: 45 s of
// float audio at 12 kHz and at 48 kHz, noise only and with one KVS or one
// KVL frame; beside it, in the same run, one blind kvcl_decode of the same
// noise and of an OPERA frame, the cost a KAVRO decode is held to. Each
// benchmark reports the spots found.
#include <libclassic.h>
#include <libkavro.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "lib_blocks.h"

namespace {

// args: rate, frame (0 none, 1 KVS, 2 KVL)
void BM_kvt_decode(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const LibFrame frame = state.range(1) == 1   ? LibFrame::kvs
                           : state.range(1) == 2 ? LibFrame::kvl
                                                 : LibFrame::none;
    const std::vector<float>& x = lib_block(rate, frame);
    kvt_decoder* d = kvt_create();
    kvdec_settings s;
    kvt_settings_default(&s);
    kvdec_spot spots[16];
    int n = 0;
    for (auto _ : state) {
        n = kvt_decode(d, x.data(), static_cast<int>(x.size()), rate, &s, spots, 16);
        benchmark::DoNotOptimize(spots);
    }
    state.counters["spots"] = n;
    state.counters["nproc"] = std::thread::hardware_concurrency();
    kvt_destroy(d);
}
BENCHMARK(BM_kvt_decode)
    ->ArgNames({"rate", "frame"})
    ->ArgsProduct({{12000, 48000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// args: rate, frame (0 none, 1 OPERA); blind
void BM_kvcl_decode(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const std::vector<float>& x =
        lib_block(rate, state.range(1) ? LibFrame::opera : LibFrame::none);
    kvcl_decoder* d = kvcl_create();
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
    ->ArgNames({"rate", "frame"})
    ->ArgsProduct({{12000, 48000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
