// The on/off-keying search at Op05 on a 45 s, 500 Hz baseband (one OPERA
// frame at -15 dB in 12 kHz audio): spectrogram, candidate search with the
// plain score, one refinement with the automatic drift range, the baseband
// SNR estimate; and the wideband scan of 60 s of 100 kHz I/Q over +-50 kHz,
// on 1 thread and on one per core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/kvscan.h"
#include "core/kvsync.h"
#include "sim/sim.h"

namespace {

// Times the stages of the on/off-keying search separately on simulated recordings. One shared
// fixture holds a baseband, its spectrogram and one candidate, and the narrowband benchmarks read
// from it, so each measures its own stage and not the ones before. The SNR benchmark additionally
// needs a refined hypothesis, which it computes ahead of its loop. The wideband scan works on a
// separate I/Q capture. When preparation or a timed call reports failure, the benchmark is skipped
// with an error instead of giving a figure.
constexpr double CHIP = 0.128;
constexpr double TOL = 200.0;

kvsim::Signal frame(double freq, double start_s)
{
    kvsim::Signal s;
    kvsim::opera_step("PA3XYZ", 0.5, s.step);
    s.snr_db = -15.0;
    s.freq_hz = freq;
    s.start_s = start_s;
    return s;
}

kvsim::Recording make(int rate, double seconds, bool iq, const kvsim::Signal& sig)
{
    kvsim::Config cfg;
    cfg.rate = rate;
    cfg.seconds = seconds;
    cfg.iq = iq;
    cfg.seed = 5;
    kvsim::Recording rec;
    std::string err;
    // An empty recording stands for a failed render; callers test x.empty() before using it.
    if (!kvsim::render(cfg, {sig}, rec, &err))
        rec = {};
    return rec;
}

// The 45 s baseband and its spectrogram, made once per process.
struct Narrow {
    // Kept as a member because the SNR benchmark needs the sent symbols later. The frame runs from
    // 7 s to 7 + 239 * 0.128 = 37.592 s, inside the 45 s recording.
    kvsim::Signal sig = frame(1520.3, 7.0);
    kv_baseband bb{};
    kv_spec spec{};
    kv_cand best{};
    bool ok = false;

    Narrow()
    {
        const kvsim::Recording rec = make(12000, 45.0, false, sig);
        // Each step reads the output of the one before, so the chain stops at the first failure
        // and leaves ok false. The search is limited to one candidate and must return exactly 1.
        ok = !rec.x.empty() &&
             kv_baseband_real(rec.x.data(), static_cast<int64_t>(rec.x.size()), 12000, 500, &bb,
                              1500.0) == 0 &&
             kv_spectrogram(&bb, &spec, CHIP, TOL, 0.0) == 0 &&
             kv_find_candidates(&spec, 1, &best, nullptr, nullptr, -1e9, 1e9, TOL, 0.2, 7.0) == 1;
    }
    ~Narrow()
    {
        kv_spectrogram_free(&spec);
        kv_baseband_free(&bb);
    }
};

Narrow& narrow()
{
    // Built on the first call, by whichever narrowband benchmark runs first, and outside its timed
    // loop.
    static Narrow n;
    return n;
}

void BM_Spectrogram(benchmark::State& state)
{
    Narrow& n = narrow();
    if (!n.ok)
        return state.SkipWithError("no baseband");
    for (auto _ : state) {
        kv_spec s{};
        if (kv_spectrogram(&n.bb, &s, CHIP, TOL, 0.0) != 0)
            return state.SkipWithError("failed");
        benchmark::DoNotOptimize(s.power);
        // Freed inside the loop, so the release is part of the measured time.
        kv_spectrogram_free(&s);
    }
    state.counters["positions"] = static_cast<double>(n.spec.npos);
}
BENCHMARK(BM_Spectrogram)->Unit(benchmark::kMillisecond);

void BM_Candidates(benchmark::State& state)
{
    Narrow& n = narrow();
    if (!n.ok)
        return state.SkipWithError("no baseband");
    // The size must match the limit of 1500 passed to the search below.
    std::vector<kv_cand> out(1500);
    int found = 0;
    for (auto _ : state) {
        found = kv_find_candidates(&n.spec, 1500, out.data(), nullptr, nullptr, -1e9, 1e9, TOL, 0.2,
                                   7.0);
        benchmark::DoNotOptimize(found);
    }
    state.counters["candidates"] = found;
}
BENCHMARK(BM_Candidates)->Unit(benchmark::kMillisecond);

void BM_Refine(benchmark::State& state)
{
    Narrow& n = narrow();
    if (!n.ok)
        return state.SkipWithError("no baseband");
    // Two steps of df over the 239 * 0.128 = 30.592 s of a frame; a df of 0.5 Hz would give about
    // 0.033 Hz/s.
    const double drift = 2.0 * n.spec.df / (239 * CHIP);  // the pipeline's automatic range
    kv_hyp h{};
    for (auto _ : state) {
        if (kv_refine(&n.bb, &n.spec, &n.best, &h, drift, 0.2) != 0)
            return state.SkipWithError("failed");
        benchmark::DoNotOptimize(h.score);
    }
}
BENCHMARK(BM_Refine)->Unit(benchmark::kMillisecond);

void BM_SnrBaseband(benchmark::State& state)
{
    Narrow& n = narrow();
    if (!n.ok)
        return state.SkipWithError("no baseband");
    kv_hyp h{};
    // Refined once with zero drift and untimed, since only the estimate that uses h is being
    // measured.
    if (kv_refine(&n.bb, &n.spec, &n.best, &h, 0.0, 0.2) != 0)
        return state.SkipWithError("no hypothesis");
    for (auto _ : state) {
        const double snr = kv_estimate_snr_bb(&n.bb, &n.spec, &h, n.sig.step.symbols, CHIP);
        benchmark::DoNotOptimize(snr);
    }
}
BENCHMARK(BM_SnrBaseband)->Unit(benchmark::kMicrosecond);

// Argument: worker threads of the scan (0 = one per core).
void BM_Scan(benchmark::State& state)
{
    // Static, so the runs with different thread counts share one capture, rendered once.
    static const kvsim::Recording rec = make(100000, 60.0, true, frame(-12345.0, 10.0));
    if (rec.x.empty())
        return state.SkipWithError("no capture");
    std::vector<kv_hit> hits(40);
    int found = 0;
    int64_t nb = 0;
    for (auto _ : state) {
        kv_scan_options o;
        kv_scan_options_default(&o);
        o.chip_s = CHIP;
        o.f_lo = -50000.0;
        o.f_hi = 50000.0;
        o.threads = static_cast<int>(state.range(0));
        found = kv_scan_run(rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()), 100000,
                            &o, hits.data(), 40, &nb);
        // Only a negative result is a failure; zero hits still counts as a valid run.
        if (found < 0)
            return state.SkipWithError("failed");
    }
    state.counters["bins"] = static_cast<double>(nb);
    state.counters["hits"] = found;
}
// Real time is used because the default CPU time covers just the main thread and would miss work
// done in the scan's worker threads.
BENCHMARK(BM_Scan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
