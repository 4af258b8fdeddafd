// OPERA decoder kernels: one score-map row over the 205 columns of an Op05
// map at 200 Hz (against a plain per-codeword version), the list decoder at
// depth 32, and the deep search over a 45 s Op05 spectrogram with 1, 16 and
// 256 known callsigns, plus the refinement of one hit and the rival tests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "opera/kvcdec.h"
#include "opera/kvcdeep.h"
#include "sim/support/opera_rec.h"

namespace {

constexpr int kColumns = 205;  // 2 floor(200 Hz / 1.953 Hz) + 1

using kvtest::gaussian;

// The score row as the definition reads: every allowed codeword correlated
// in turn over the columns, the running maximum kept in best.
void score_row_plain(const float* rows, int n, float* accum, float* scratch, float* best)
{
    for (int g = 0; g < KVC_GROUPS; ++g) {
        for (int c = 0; c < n; ++c)
            best[c] = -1e30f;
        const int lo = g == 0 ? 7 : 0, hi = g == 1 ? 3 : 7;
        for (int w = lo; w <= hi; ++w) {
            for (int c = 0; c < n; ++c)
                scratch[c] = 0.0f;
            for (int k = 0; k < 7; ++k) {
                const float* r = rows + static_cast<size_t>(g + 17 * k) * n;
                const float sign = KVK_WALSH[w][k] ? 1.0f : -1.0f;
                for (int c = 0; c < n; ++c)
                    scratch[c] += sign * r[c];
            }
            for (int c = 0; c < n; ++c)
                best[c] = scratch[c] > best[c] ? scratch[c] : best[c];
        }
        for (int c = 0; c < n; ++c)
            accum[c] += best[c];
    }
}

template <void (*Row)(const float*, int, float*, float*, float*)>
void BM_ScoreRow(benchmark::State& state)
{
    const std::vector<float> rows = gaussian(size_t(KVC_CODED) * kColumns, 1, 2.0f);
    std::vector<float> accum(kColumns), scratch(kColumns), best(kColumns);
    for (auto _ : state) {
        std::fill(accum.begin(), accum.end(), 0.0f);
        Row(rows.data(), kColumns, accum.data(), scratch.data(), best.data());
        benchmark::DoNotOptimize(accum.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kColumns);  // hypotheses
}
BENCHMARK_TEMPLATE(BM_ScoreRow, score_row)->Name("BM_ScoreRow205");
BENCHMARK_TEMPLATE(BM_ScoreRow, score_row_plain)->Name("BM_ScoreRow205Plain");

void BM_ListFrames32(benchmark::State& state)
{
    // A weak frame: soft values of amplitude 1 in unit noise.
    std::vector<float> soft = gaussian(KVC_CODED, 2, 1.0f);
    uint8_t chips[KVC_CHIPS];
    kvc_encode("PA3FWM", chips, nullptr);
    for (int i = 0; i < KVC_CODED; ++i)
        soft[i] += chips[2 * i + 2] ? 1.0f : -1.0f;
    kvc_frame frames[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvc_list_frames(soft.data(), 32, frames));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ListFrames32);

// 45 s of Op05 audio with one known frame at -24 dB, made once.
const kvtest::OperaRec& recording()
{
    static const kvtest::OperaRec rec({kvtest::opera_signal("PA3FWM", -24.0, 1520.0, 6.0)}, 45.0,
                                      21);
    return rec;
}

// n known callsigns: PA3FWM and n - 1 others of the form XX0AAA.
std::vector<kvk_known> known_list(int n)
{
    std::vector<std::string> calls{"PA3FWM"};
    for (int i = 1; i < n; ++i) {
        char c[8];
        std::snprintf(c, sizeof c, "%c%c%d%c%c%c", 'A' + i % 26, 'A' + (i / 26) % 26, i % 10,
                      'A' + (i * 7) % 26, 'A' + (i * 11) % 26, 'A' + (i * 13) % 26);
        calls.push_back(c);
    }
    std::vector<kvk_known> k = kvtest::knowns(calls);
    std::erase_if(k, [](const kvk_known& r) { return r.bare[0] == '\0'; });
    return k;
}

void BM_DeepSearch45s(benchmark::State& state)
{
    const kvtest::OperaRec& r = recording();
    if (!r.ok) {
        state.SkipWithError("recording failed");
        return;
    }
    const std::vector<kvk_known> k = known_list(static_cast<int>(state.range(0)));
    kvk_hit hits[64];
    int n = 0;
    for (auto _ : state) {
        double thr = 0;
        n = kvk_deep_search(&r.spec, k.data(), static_cast<int>(k.size()), 64, hits, &thr, -1e9,
                            1e9, kvtest::kOpTol, kvtest::kEdge, kvtest::kFa);
        benchmark::DoNotOptimize(thr);
    }
    state.counters["known"] = static_cast<double>(k.size());
    state.counters["hits"] = n;
    state.counters["positions"] = static_cast<double>(r.spec.npos);
}
BENCHMARK(BM_DeepSearch45s)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// The same search at the map's noise scale (the pass's default), with its
// guard; and the pre-detection of the coherent mode (best 1024 maxima above 3).
void BM_DeepSearch45sNoiseScale(benchmark::State& state)
{
    const kvtest::OperaRec& r = recording();
    if (!r.ok) {
        state.SkipWithError("recording failed");
        return;
    }
    const std::vector<kvk_known> k = known_list(static_cast<int>(state.range(0)));
    kvk_deep_opts o;
    o.pre_z = state.range(1) ? KVK_COHERENT_PRE_Z : 0.0;
    const int max = state.range(1) ? KVK_COHERENT_CANDS : 64;
    std::vector<kvk_hit> hits(static_cast<size_t>(max));
    int n = 0;
    for (auto _ : state) {
        double thr = 0;
        n = kvk_deep_search_opts(&r.spec, k.data(), static_cast<int>(k.size()), max, hits.data(),
                                 &thr, -1e9, 1e9, kvtest::kOpTol, kvtest::kEdge, kvtest::kFa, &o);
        benchmark::DoNotOptimize(thr);
    }
    state.counters["known"] = static_cast<double>(k.size());
    state.counters["hits"] = n;
}
BENCHMARK(BM_DeepSearch45sNoiseScale)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

// One coherent test (49 drifts x an FFT of 1024 over the chips).
void BM_CoherentTest(benchmark::State& state)
{
    const kvtest::OperaRec& r = recording();
    const std::vector<kvk_known> k = known_list(1);
    kvk_hit hit;
    if (!r.ok || kvk_deep_search(&r.spec, k.data(), 1, 1, &hit, nullptr, -1e9, 1e9, kvtest::kOpTol,
                                 kvtest::kEdge, kvtest::kFa) != 1) {
        state.SkipWithError("no hit to test");
        return;
    }
    kvk_coherent_work work;
    kvk_coherent c;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            kvk_coherent_test(&r.bb, &r.spec, &k[0], &hit, 0.128, kvtest::kEdge, &c, &work));
    state.counters["C"] = c.z;
}
BENCHMARK(BM_CoherentTest)->Unit(benchmark::kMicrosecond);

void BM_DeepRefine(benchmark::State& state)
{
    const kvtest::OperaRec& r = recording();
    const std::vector<kvk_known> k = known_list(1);
    kvk_hit hit;
    if (!r.ok || kvk_deep_search(&r.spec, k.data(), 1, 1, &hit, nullptr, -1e9, 1e9, kvtest::kOpTol,
                                 kvtest::kEdge, kvtest::kFa) != 1) {
        state.SkipWithError("no hit to refine");
        return;
    }
    kv_hyp ref;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            kvk_deep_refine(&r.bb, &r.spec, &k[0], &hit, &ref, 0.1, kvtest::kEdge));
}
BENCHMARK(BM_DeepRefine)->Unit(benchmark::kMillisecond);

// The rival tests of one hit against 16 (or 256) known frames: every frame at
// every quarter-chip offset within one frame either way.
void BM_RivalTest(benchmark::State& state)
{
    const kvtest::OperaRec& r = recording();
    const std::vector<kvk_known> k = known_list(static_cast<int>(state.range(0)));
    kvk_hit hit;
    kv_hyp ref;
    kvk_coherent_work work;
    kvk_coherent coh;
    if (!r.ok ||
        kvk_deep_search(&r.spec, k.data(), 1, 1, &hit, nullptr, -1e9, 1e9, kvtest::kOpTol,
                        kvtest::kEdge, kvtest::kFa) != 1 ||
        kvk_deep_refine(&r.bb, &r.spec, &k[0], &hit, &ref, 0.1, kvtest::kEdge) != 0 ||
        kvk_coherent_test(&r.bb, &r.spec, &k[0], &hit, 0.128, kvtest::kEdge, &coh, &work) != 0) {
        state.SkipWithError("no hit to test");
        return;
    }
    std::vector<const kvk_known*> rivals;
    for (const kvk_known& x : k)
        rivals.push_back(&x);
    kvk_rival rv{};
    for (auto _ : state) {
        if (state.range(1))
            benchmark::DoNotOptimize(kvk_rival_coherent(&r.bb, &r.spec, &k[0], &coh, rivals.data(),
                                                        static_cast<int>(rivals.size()), &rv));
        else
            benchmark::DoNotOptimize(kvk_rival_noise(&r.bb, &r.spec, &k[0], &ref, rivals.data(),
                                                     static_cast<int>(rivals.size()), &rv));
    }
    state.counters["own"] = rv.own;
    state.counters["rival"] = rv.best;
}
BENCHMARK(BM_RivalTest)
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({16, 1})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
