// Speed of classicd's decode (the pipeline entries it calls, on recordings
// held in memory; reading the file adds about 1 ms per MB):
//   - 45 s and 10 min of 12 kHz audio with OPERA Op05 frames, blind and with
//     256 known callsigns (the deep search);
//   - a 60 s 100 kHz I/Q capture holding 5 keyed carriers, as "-i -t 50000"
//     (the wideband path), on 1 thread and on one per core.
//   - the same decodes beside the FFT floor of the same recording (fft_floor.h),
//     timed in the same iteration: counters floor_ms, decode_ms and their
//     ratio (fastest of the iterations each), and nproc.
// Each benchmark reports the spots found, which must be the frames sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/kvpipe.h"
#include "fft_floor.h"
#include "opera/kvcdeep.h"
#include "opera_calls.h"
#include "proto/kvproto.h"
#include "sim/sim.h"

namespace {

constexpr int kMaxSpots = 64;

struct Frame {
    const char* call;
    double freq, start, snr;
};

// Audio: one frame per 45 s, at -20 dB; I/Q: five carriers across the band.
const Frame kAudioFrames[] = {
    {"DL1ABC", 1470, 3, -20},   {"PA3FXB", 1540, 48, -20},  {"G4JNT", 1420, 93, -20},
    {"OZ7IT", 1600, 140, -20},  {"SM6XYZ", 1500, 186, -20}, {"VK2AB", 1380, 231, -20},
    {"K1ABC", 1620, 277, -20},  {"F5XYZ", 1450, 322, -20},  {"OK1DEF", 1560, 368, -20},
    {"JA1XYZ", 1490, 413, -20}, {"W2AB", 1530, 459, -20},   {"ON4ABC", 1410, 504, -20},
    {"I2XYZ", 1580, 550, -20}};
const Frame kIqFrames[] = {{"DL1ABC", -41000, 3, -15},
                           {"PA3FXB", -17500, 8, -15},
                           {"G4JNT", 2300, 13, -15},
                           {"OZ7IT", 21800, 18, -15},
                           {"SM6XYZ", 44100, 23, -15}};

const kvsim::Recording& recording(double seconds, bool iq)
{
    static std::map<std::pair<double, bool>, kvsim::Recording> made;
    kvsim::Recording& rec = made[{seconds, iq}];
    if (!rec.x.empty())
        return rec;
    kvsim::Config cfg;
    cfg.rate = iq ? 100000 : 12000;
    cfg.seconds = seconds;
    cfg.iq = iq;
    cfg.seed = 9;
    std::vector<kvsim::Signal> sig;
    auto add = [&](const Frame& f) {
        kvsim::Signal s;
        kvsim::opera_step(f.call, 0.5, s.step);
        s.freq_hz = f.freq;
        s.start_s = f.start;
        s.snr_db = f.snr;
        if (f.start + 239 * 0.128 < seconds)
            sig.push_back(s);
    };
    if (iq)
        for (const Frame& f : kIqFrames)
            add(f);
    else
        for (const Frame& f : kAudioFrames)
            add(f);
    std::string err;
    if (!kvsim::render(cfg, sig, rec, &err))
        rec = {};
    return rec;
}

// Worker threads of the decode (0 = one per core).
void set_threads(kv_params* p, int threads) { p->threads = threads; }

// 256 known callsigns: the ones sent and random others.
const std::vector<kvk_known>& known_256()
{
    static std::vector<kvk_known> known;
    if (!known.empty())
        return known;
    known.resize(256);
    size_t k = 0;
    for (const Frame& f : kAudioFrames)
        kvc_known_init(f.call, &known[k++]);
    kvsim::Rng rng(17, 0);
    while (k < known.size())
        kvc_known_init(random_call(rng).c_str(), &known[k++]);
    return known;
}

// The decode as classicd runs it on audio: OPERA, blind or with 256 known callsigns.
kv_params opera_params(bool known)
{
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    if (known) {
        p.opera.known = known_256().data();
        p.opera.known_count = static_cast<int32_t>(known_256().size());
    }
    return p;
}

// Arguments: seconds of audio, and 0 (blind) or 256 known callsigns.
void BM_ClassicdAudio(benchmark::State& state)
{
    const kvsim::Recording& rec = recording(static_cast<double>(state.range(0)), false);
    kv_params p = opera_params(state.range(1) > 0);
    kv_spot spots[kMaxSpots];
    int n = 0;
    for (auto _ : state) {
        n = kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, spots, kMaxSpots);
        benchmark::DoNotOptimize(n);
    }
    state.counters["spots"] = n;
}
BENCHMARK(BM_ClassicdAudio)
    ->Args({45, 0})
    ->Args({45, 256})
    ->Args({600, 0})
    ->Args({600, 256})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Arguments: seconds of audio, 0 (blind) or 256 known callsigns, worker
// threads (0 = one per core). Wall-clock times of the fastest iteration.
void BM_ClassicdVsFloor(benchmark::State& state)
{
    const kvsim::Recording& rec = recording(static_cast<double>(state.range(0)), false);
    const int64_t count = static_cast<int64_t>(rec.x.size());
    kv_params p = opera_params(state.range(1) > 0);
    set_threads(&p, static_cast<int>(state.range(2)));
    kv_spot spots[kMaxSpots];
    int n = 0;
    double floor_s = 1e30, decode_s = 1e30;
    for (auto _ : state) {
        floor_s = std::min(floor_s, fft_floor_seconds(rec.x.data(), count, rec.rate, 1));
        const auto t0 = std::chrono::steady_clock::now();
        n = kv_decode_real(kv_table_opera(), rec.x.data(), count, rec.rate, &p, spots, kMaxSpots);
        benchmark::DoNotOptimize(n);
        decode_s = std::min(
            decode_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["floor_ms"] = 1e3 * floor_s;
    state.counters["decode_ms"] = 1e3 * decode_s;
    state.counters["ratio"] = decode_s / floor_s;
    state.counters["spots"] = n;
    state.counters["nproc"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_ClassicdVsFloor)
    ->ArgNames({"s", "known", "threads"})
    ->Args({45, 0, 1})
    ->Args({45, 256, 1})
    ->Args({600, 0, 1})
    ->Args({600, 256, 1})
    ->Args({600, 256, 2})
    ->Args({600, 256, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Blind, 45 s, the frame recording or noise only (arg 2 = 1): the list of
// list_depth on energy differences only (blind_osd -1, soft_llr 0), the
// defaults with decodes beyond the list off (osd_loss_per_z 0), the defaults.
const kvsim::Recording& noise_45()
{
    static kvsim::Recording rec;
    if (rec.x.empty()) {
        kvsim::Config cfg;
        cfg.rate = 12000;
        cfg.seconds = 45.0;
        cfg.seed = 9;
        std::string err;
        kvsim::render(cfg, {}, rec, &err);
    }
    return rec;
}

void BM_ClassicdBlindList(benchmark::State& state)
{
    const kvsim::Recording& rec = state.range(2) ? noise_45() : recording(45.0, false);
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    if (state.range(0) < 0) {
        p.opera.blind_osd = -1;
        p.opera.soft_llr = 0;
    }
    p.opera.osd_loss_per_z = static_cast<double>(state.range(1));
    kv_spot spots[kMaxSpots];
    int n = 0;
    for (auto _ : state) {
        n = kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, spots, kMaxSpots);
        benchmark::DoNotOptimize(n);
    }
    state.counters["spots"] = n;
}
BENCHMARK(BM_ClassicdBlindList)
    ->Args({-1, 0, 0})
    ->Args({3, 0, 0})
    ->Args({3, 2, 0})
    ->Args({-1, 0, 1})
    ->Args({3, 0, 1})
    ->Args({3, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Argument: worker threads of the wideband path (0 = one per core).
void BM_ClassicdWideIq(benchmark::State& state)
{
    const kvsim::Recording& rec = recording(60.0, true);
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    p.freq = 0.0;
    p.tol = 50000.0;
    kv_spot spots[kMaxSpots];
    int n = 0;
    for (auto _ : state) {
        n = kv_decode_wide_threads(kv_table_opera(), rec.x.data(), rec.q.data(),
                                   static_cast<int64_t>(rec.x.size()), rec.rate, &p, 40, 6.0, spots,
                                   kMaxSpots, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(n);
    }
    state.counters["spots"] = n;
}
BENCHMARK(BM_ClassicdWideIq)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
