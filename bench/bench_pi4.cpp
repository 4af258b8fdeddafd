// PI4 receive chain: synchronisation over a 60 s interval, resampling of a
// 48 kHz block, and Fano decoding of a noisy frame and of pure noise.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sim/support/pi4_sim.h"

using namespace pi4test;

namespace {

// 60 s of start times plus one frame, at 12 kHz, one frame at -18 dB inside.
const std::vector<double>& interval_60s()
{
    static const std::vector<double> x =
        record("PA3FXB", PI4_RATE, 60.0 + 146.0 / 6.0 + 0.1, 31.4, 800.0, -18.0, 7).x;
    return x;
}

void BM_Pi4Sync60s(benchmark::State& state)
{
    const auto& x = interval_60s();
    double dt, f0, q;
    int pol;
    for (auto _ : state) {
        int rc = pi4_sync(x.data(), static_cast<int64_t>(x.size()), &dt, &f0, &q, &pol,
                          800.0 + PI4_OFFSET_HZ, 150.0, 60.0, 1.0 / 60.0);
        benchmark::DoNotOptimize(rc);
    }
    state.counters["dt_s"] = dt;
}
BENCHMARK(BM_Pi4Sync60s)->Unit(benchmark::kMillisecond);

void BM_Pi4Resample45s(benchmark::State& state)
{
    static const std::vector<double> x = record("PA3FXB", 48000, 45.0, 3.0, 800.0, -15.0, 8).x;
    for (auto _ : state) {
        double* out = nullptr;
        int64_t n = 0;
        benchmark::DoNotOptimize(
            resample_to_rate(x.data(), static_cast<int64_t>(x.size()), 48000, PI4_RATE, &out, &n));
        std::free(out);
    }
}
BENCHMARK(BM_Pi4Resample45s)->Unit(benchmark::kMillisecond);

// Metrics of a received frame at the given SNR, synchronised once.
std::vector<float> frame_metrics(double snr_db, uint64_t seed)
{
    auto rec = record("PA3FXB", PI4_RATE, 30.0, 2.0, 800.0, snr_db, seed);
    Result r = receive(rec.x, 800.0, 20.0, 2.0);
    std::vector<float> xf(rec.x.begin(), rec.x.end());
    std::vector<float> m(PI4_SYMBOLS);
    pi4_symbol_metrics(xf.data(), static_cast<int64_t>(xf.size()), r.polarity, m.data(), r.dt,
                       r.f0);
    return m;
}

void run_fano(benchmark::State& state, const std::vector<float>& m)
{
    char msg[PI4_MESSAGE_LEN + 1];
    uint32_t metric = 0;
    int rc = 0;
    for (auto _ : state) {
        rc = pi4_decode_message(m.data(), msg, &metric);
        benchmark::DoNotOptimize(rc);
    }
    state.counters["decoded"] = rc == 0;
}

void BM_FanoNoisyFrame(benchmark::State& state)
{
    static const std::vector<float> m = frame_metrics(static_cast<double>(state.range(0)), 9);
    run_fano(state, m);
}
BENCHMARK(BM_FanoNoisyFrame)->Arg(-20)->Unit(benchmark::kMicrosecond);

// The worst case: noise only, the cycle budget (100 000 per bit) runs out.
void BM_FanoNoiseOnly(benchmark::State& state)
{
    static const std::vector<float> m = [] {
        std::mt19937_64 rng(5);
        std::normal_distribution<float> g;
        std::vector<float> v(PI4_SYMBOLS);
        for (float& f : v)
            f = g(rng);
        return v;
    }();
    run_fano(state, m);
}
BENCHMARK(BM_FanoNoiseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
