// Speed of one pi4l_decode call (libquatro, as kavrolive calls it): 45 s of
// audio at 12 and 48 kHz holding one PI4 frame at -20 dB around 800 Hz, the
// default search (800 +- 150 Hz, the whole block), blind and with 16 known
// messages (the known-message search). Each benchmark reports the spots,
// which must be the one frame sent.
#include <libquatro.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr double kSeconds = 45.0;
constexpr char kKnown[] =
    "DL1ABC PA3FXB G4JNT OZ7IT SM6XYZ VK2AB K1ABC/P /JO65FR F5XYZ OK1DEF JA1XYZ W2AB ON4ABC "
    "I2XYZ EA8AB ZL2ABC";

const std::vector<float>& recording(int rate)
{
    static std::map<int, std::vector<float>> made;
    std::vector<float>& x = made[rate];
    if (x.empty()) {
        kvl_step step;
        pi4l_frame_step("PA3FXB", nullptr, &step);
        kvsim::Recording rec;
        std::string err;
        if (!kvsim::render(simrec::config(rate, kSeconds, false, 7),
                           {simrec::signal(step, -20.0, 812.0, 9.5)}, rec, &err))
            std::abort();
        x.assign(rec.x.begin(), rec.x.end());
    }
    return x;
}

void BM_Decode(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const bool known = state.range(1) != 0;
    const std::vector<float>& x = recording(rate);
    std::unique_ptr<pi4l_decoder, void (*)(pi4l_decoder*)> d(pi4l_create(), pi4l_destroy);
    if (known)
        pi4l_set_known(d.get(), kKnown);
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    kvdec_spot spots[16];
    int n = 0;
    for (auto _ : state) {
        n = pi4l_decode(d.get(), x.data(), static_cast<int>(x.size()), rate, &s, spots, 16);
        benchmark::DoNotOptimize(n);
    }
    state.counters["spots"] = n;
}
BENCHMARK(BM_Decode)
    ->ArgNames({"rate", "known"})
    ->Args({12000, 0})
    ->Args({12000, 1})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
