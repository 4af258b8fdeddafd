// Spectrum plus one baseband extraction for the two recording sizes the
// pipeline sees: 10 minutes of 48 kHz audio and a 60 s 100 kHz I/Q capture,
// both cut to a 500 Hz baseband; and extraction alone from a kept spectrum
// (the wideband tiles), single- and multi-threaded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/kvbb.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int RATE_OUT = 500;

// A carrier in noise from the simulator, made once per process.
const kvsim::Recording& recording(int rate, double seconds, bool iq)
{
    static kvsim::Recording audio, capture;
    kvsim::Recording& rec = iq ? capture : audio;
    if (rec.x.empty()) {
        const kvsim::Signal sig = simrec::carrier(-20.0, iq ? 12000.0 : 1500.0, seconds);
        std::string err;
        if (!kvsim::render(simrec::config(rate, seconds, iq, 3), {sig}, rec, &err))
            rec = {};
    }
    return rec;
}

const kvsim::Recording& audio_10min() { return recording(48000, 600.0, false); }
const kvsim::Recording& iq_60s() { return recording(100000, 60.0, true); }

// The spectrum of the whole recording and one baseband around center.
void spectrum_and_baseband(benchmark::State& state, const kvsim::Recording& rec, bool iq,
                           double center)
{
    const int64_t count = static_cast<int64_t>(rec.x.size());
    for (auto _ : state) {
        kv_spectrum s{};
        kv_baseband b{};
        const int rc =
            iq ? kv_spectrum_iq(rec.x.data(), rec.q.data(), count, rec.rate, RATE_OUT, &s)
               : kv_spectrum_real(rec.x.data(), count, rec.rate, RATE_OUT, &s);
        if (rc != 0 || kv_baseband_extract(&s, &b, center) != 0) {
            state.SkipWithError("spectrum or extraction failed");
            break;
        }
        benchmark::DoNotOptimize(b.iq[0][0]);
        kv_baseband_free(&b);
        kv_spectrum_free(&s);
    }
    state.counters["samples"] = static_cast<double>(count);
}

void BM_RealSpectrumAndBaseband10min48k(benchmark::State& state)
{
    spectrum_and_baseband(state, audio_10min(), false, 1500.0);
}
BENCHMARK(BM_RealSpectrumAndBaseband10min48k)->Unit(benchmark::kMillisecond);

void BM_IqSpectrumAndBaseband60s100k(benchmark::State& state)
{
    spectrum_and_baseband(state, iq_60s(), true, 12000.0);
}
BENCHMARK(BM_IqSpectrumAndBaseband60s100k)->Unit(benchmark::kMillisecond);

// Extraction alone from one kept I/Q spectrum; with several threads the
// transforms overlap and only planning is serialised.
void BM_IqExtractOnly60s100k(benchmark::State& state)
{
    static kv_spectrum s{};
    if (state.thread_index() == 0 && !s.bins) {
        const auto& rec = iq_60s();
        kv_spectrum_iq(rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()), rec.rate,
                       RATE_OUT, &s);
    }
    double center = -40000.0 + 1000.0 * state.thread_index();
    for (auto _ : state) {
        kv_baseband b{};
        if (kv_baseband_extract(&s, &b, center) != 0) {
            state.SkipWithError("extraction failed");
            break;
        }
        benchmark::DoNotOptimize(b.iq[0][0]);
        kv_baseband_free(&b);
        center += 250.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IqExtractOnly60s100k)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
