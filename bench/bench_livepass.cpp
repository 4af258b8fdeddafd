// The time of one kavrolive pass: the OPERA, KAVRO and PI4 libraries asked in
// turn for the frames that ended in the last 4 s (P + 1 with 3 s passes) of
// the newest 45 s, then the arbitration, as the live program runs it every
// period. 45 s blocks at 12 kHz (the capture rate) and at 48 kHz, holding one
// frame of each protocol. Counters: each decoder's share of the pass, the
// spots found when the window is the whole block (the first pass), and the
// pass over the FFT floor of one decode of the same block (fft_floor.h: the
// whole-window FFT, the baseband and the chip spectrogram), timed in the same
// run: floor_ms, and ratio of the mean pass to it. side = 1: the three
// decoders side by side in threads of their own, as kavrolive -n runs them
// (wall-clock time; the shares are then not measured). threads: the worker
// threads of each decoder's searches (0 = one per core, as kavrolive -N 0).
// BM_live: the same pass through kavrolive's own decoders (apps/livedec.h),
// whose OPERA and KAVRO decoders share one baseband and spectrogram of the
// block; side = 1 as kavrolive -n runs them.
#include <libclassic.h>
#include <libkavro.h>
#include <libkvcore.h>
#include <libquatro.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "apps/livedec.h"
#include "fft_floor.h"
#include "livepass_block.h"

namespace {

const std::vector<float>& block(int rate)
{
    static std::map<int, std::vector<float>> made;
    std::vector<float>& x = made[rate];
    if (x.empty())
        x = livepass_block(rate);
    return x;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The arguments of a pass (rate, window in s: 4 a later pass, 45 the first;
// side, threads), its block and the floor of the block.
struct pass_args {
    explicit pass_args(const benchmark::State& state)
        : rate(static_cast<int>(state.range(0))),
          window(static_cast<double>(state.range(1))),
          side(state.range(2) != 0),
          threads(static_cast<int>(state.range(3))),
          x(block(rate)),
          count(static_cast<int>(x.size()))
    {
        const std::vector<double> xd(x.begin(), x.end());
        floor_s = fft_floor_seconds(xd.data(), count, rate, 5);
    }
    int rate;
    double window;
    bool side;
    int threads;
    const std::vector<float>& x;
    int count;
    double floor_s = 0;
};

void BM_pass(benchmark::State& state)
{
    const pass_args a(state);
    const int rate = a.rate, count = a.count, threads = a.threads;
    const double window = a.window, floor_s = a.floor_s;
    const bool side = a.side;
    const std::vector<float>& x = a.x;
    kvcl_decoder* opera = kvcl_create();
    kvt_decoder* kavro = kvt_create();
    pi4l_decoder* pi4 = pi4l_create();
    kvcl_set_threads(opera, threads);
    kvt_set_threads(kavro, threads);
    pi4l_set_threads(pi4, threads);
    kvdec_settings s;
    kvt_settings_default(&s);
    s.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4;
    kvdec_spot spots[96];
    double t_opera = 0, t_kavro = 0, t_pi4 = 0, t_arb = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        if (side) {
            static kvdec_spot more[2][96];
            int got_kavro = 0, got_pi4 = 0;
            std::thread tk([&] {
                got_kavro =
                    kvt_decode_recent(kavro, x.data(), count, rate, &s, more[0], window, 96);
            });
            std::thread tp([&] {
                got_pi4 = pi4l_decode_recent(pi4, x.data(), count, rate, &s, more[1], window, 96);
            });
            n = kvcl_decode_recent(opera, x.data(), count, rate, &s, spots, window, 96);
            tk.join();
            tp.join();
            for (int k = 0; k < got_kavro && n < 96; ++k)
                spots[n++] = more[0][k];
            for (int k = 0; k < got_pi4 && n < 96; ++k)
                spots[n++] = more[1][k];
            n = kvl_arbitrate(spots, n);
            t_arb += seconds_since(t);  // the whole pass
            benchmark::DoNotOptimize(spots);
            continue;
        }
        n = kvcl_decode_recent(opera, x.data(), count, rate, &s, spots, window, 96);
        t_opera += seconds_since(t);
        t = std::chrono::steady_clock::now();
        n += kvt_decode_recent(kavro, x.data(), count, rate, &s, spots + n, window, 96 - n);
        t_kavro += seconds_since(t);
        t = std::chrono::steady_clock::now();
        n += pi4l_decode_recent(pi4, x.data(), count, rate, &s, spots + n, window, 96 - n);
        t_pi4 += seconds_since(t);
        t = std::chrono::steady_clock::now();
        n = kvl_arbitrate(spots, n);
        t_arb += seconds_since(t);
        benchmark::DoNotOptimize(spots);
    }
    const double total = t_opera + t_kavro + t_pi4 + t_arb;
    if (!side) {
        state.counters["opera_%"] = 100 * t_opera / total;
        state.counters["kavro_%"] = 100 * t_kavro / total;
        state.counters["pi4_%"] = 100 * t_pi4 / total;
        state.counters["arbitrate_%"] = 100 * t_arb / total;
    }
    state.counters["spots"] = n;
    state.counters["floor_ms"] = 1e3 * floor_s;
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / floor_s;
    state.counters["nproc"] = std::thread::hardware_concurrency();
    kvcl_destroy(opera);
    kvt_destroy(kavro);
    pi4l_destroy(pi4);
}
BENCHMARK(BM_pass)
    ->ArgNames({"rate", "window", "side", "threads"})
    ->ArgsProduct({{12000, 48000}, {4, 45}, {0, 1}, {1, 0, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_live(benchmark::State& state)
{
    const pass_args a(state);
    live_decoders decoders;
    if (!decoders.create() || decoders.set_threads(a.threads) != 0) {
        state.SkipWithError("no decoders");
        return;
    }
    kvdec_settings s;
    kvt_settings_default(&s);
    s.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4;
    kvdec_spot spots[96];
    int n = 0;
    double total = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        const char* error = nullptr;
        n = decoders.decode(a.x.data(), a.count, a.rate, &s, a.window, a.side, spots, 96, &error);
        total += seconds_since(t);
        benchmark::DoNotOptimize(spots);
    }
    state.counters["spots"] = n;
    state.counters["floor_ms"] = 1e3 * a.floor_s;
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / a.floor_s;
    state.counters["nproc"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_live)
    ->ArgNames({"rate", "window", "side", "threads"})
    ->ArgsProduct({{12000, 48000}, {4, 45}, {0, 1}, {1, 0, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
