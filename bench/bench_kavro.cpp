// KAVRO codec speed: ldpc_decode where belief propagation converges and where
// ordered statistics has to run, code construction, encoding and LLRs.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kavro/kavro.h"
#include "sim/support/kv_channel.h"

namespace {

// Times the KAVRO codec on input prepared before the clock starts. A set of noisy frames is built
// by keeping just the draws on which a trial belief-propagation decode had the wanted outcome, and
// a shared decode routine then cycles through that set, so noise generation and filtering stay out
// of the measured time. Thin wrappers choose frame type, SNR, outcome and iteration count. Code
// construction, encoding and LLR computation have timing loops of their own.
struct llr_set {
    std::vector<std::vector<float>> frames;
};

// 64 frames of LLRs of type at snr_db; with need_osd only frames that belief
// propagation does not decode (so every decode runs 50 iterations and OSD).
llr_set make_llrs(int type, double snr_db, bool need_osd)
{
    llr_set set;
    const ldpc_code* code = kv_code(type);
    // Seeded from the type alone, so the ordered-statistics benchmarks with 50 and with 0
    // iterations draw the same noise and can be compared directly.
    kvtest::gauss_rng rng(1000 + type);
    uint8_t chips[KV_MAX_FRAME_CHIPS], cw[KV_MAX_CODED], info[KV_MAX_INFO];
    float e0[KV_MAX_CODED], e1[KV_MAX_CODED];
    kv_encode(type, "DL1ABC", "JO62QM", chips);
    // The cap on tries ends the search when the wanted outcome is rare at this SNR, so the set may
    // hold fewer than 64 frames, or none.
    for (int tries = 0; set.frames.size() < 64 && tries < 100000; ++tries) {
        kvtest::frame_energies(type, chips, kvtest::esn0_at(type, snr_db), rng, e0, e1);
        std::vector<float> llr(code->n);
        kv_llr(e0, e1, code->n, llr.data(), 0, 1.0);
        int method = 0;
        double disc = 0;
        const bool bp =
            ldpc_decode(code, llr.data(), 50, -1, 0, cw, info, &disc, nullptr, &method) == 0;
        // With need_osd false a success is kept (true != false); with need_osd true a failure is
        // kept (false != true). The other two cases are dropped.
        if (bp != need_osd)
            set.frames.push_back(std::move(llr));
    }
    return set;
}

void decode(benchmark::State& state, int type, double snr_db, bool need_osd, int iterations = 50)
{
    const llr_set set = make_llrs(type, snr_db, need_osd);
    // An empty set would make the modulo in the loop below divide by zero.
    if (set.frames.empty()) {
        state.SkipWithError("no frames");
        return;
    }
    const ldpc_code* code = kv_code(type);
    uint8_t cw[KV_MAX_CODED], info[KV_MAX_INFO];
    size_t i = 0;
    int64_t osd = 0;
    for (auto _ : state) {
        double disc = 0, margin = 0;
        int method = 0;
        ldpc_decode(code, set.frames[i++ % set.frames.size()].data(), iterations, 2, 0, cw, info,
                    &disc, &margin, &method);
        // Summed over the run and divided by the iterations: 48 decodes of 64 ending with method 2
        // give an osd_share of 0.75.
        osd += method == 2;
        benchmark::DoNotOptimize(cw);
    }
    state.counters["osd_share"] = double(osd) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_decode_bp_kvs(benchmark::State& s) { decode(s, 0, -22.0, false); }
void BM_decode_bp_kvl(benchmark::State& s) { decode(s, 1, -22.0, false); }
void BM_decode_osd_kvs(benchmark::State& s) { decode(s, 0, -29.0, true); }
void BM_decode_osd_kvl(benchmark::State& s) { decode(s, 1, -29.0, true); }
// Ordered statistics alone (no BP iterations) on the same frames.
void BM_osd_only_kvs(benchmark::State& s) { decode(s, 0, -29.0, true, 0); }
void BM_osd_only_kvl(benchmark::State& s) { decode(s, 1, -29.0, true, 0); }
BENCHMARK(BM_decode_bp_kvs);
BENCHMARK(BM_decode_bp_kvl);
BENCHMARK(BM_decode_osd_kvs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_osd_kvl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_osd_only_kvs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_osd_only_kvl)->Unit(benchmark::kMicrosecond);

void BM_build_160_69(benchmark::State& state)
{
    auto code = std::make_unique<ldpc_code>();
    uint32_t seed = 1;
    for (auto _ : state) {
        // A new seed each iteration spreads the timing over different constructions instead of
        // repeating one.
        benchmark::DoNotOptimize(ldpc_build(code.get(), 160, 69, 3, seed++));
    }
}
BENCHMARK(BM_build_160_69)->Unit(benchmark::kMillisecond);

void BM_encode_kvl(benchmark::State& state)
{
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv_encode(1, "DL1ABC", "JO62QM", chips));
    }
}
BENCHMARK(BM_encode_kvl);

void BM_llr_kvl(benchmark::State& state)
{
    kvtest::gauss_rng rng(5);
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    float e0[KV_MAX_CODED], e1[KV_MAX_CODED], llr[KV_MAX_CODED];
    kv_encode(1, "DL1ABC", "JO62QM", chips);
    kvtest::frame_energies(1, chips, kvtest::esn0_at(1, -26.0), rng, e0, e1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv_llr(e0, e1, 160, llr, 0, 1.0));
    }
}
BENCHMARK(BM_llr_kvl);

}  // namespace

BENCHMARK_MAIN();
