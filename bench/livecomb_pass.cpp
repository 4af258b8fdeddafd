// kavrolive's passes on a file (-i FILE -F) with the keyed history on: every
// 3 s the newest 45 s go through kavrolive's decoders (apps/livedec.h), the
// pass's new samples into the keyed history (apps/livecomb.h), and once a
// minute of new audio (and at the end) the history is decoded as one block.
// The recording: 8 OPERA frames of DL1ABC back to back (-27 dB, 1500 Hz,
// drift 0.001 Hz/s, each frame its own phase, seed 11), 300 s at 12 kHz, so
// that the last combining passes hold all 8 in the default window of 4.5
// minutes. Each call is timed in the same run (processor time of the thread,
// one worker thread per decoder): the ordinary passes (mean, median,
// longest) and every combining pass with the spots it combined. The capture
// filter of the file path is left out (the file is at the decode rate).
//
// Usage: livecomb_pass [keyed window in minutes (4.5)] [pi4: 0|1 (0)]
//                      [SNR dB (-27)]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/livecomb.h"
#include "apps/livedec.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int kRate = 12000;
constexpr double kPeriod = 3.0;   // s between passes
constexpr double kWindow = 45.0;  // s of audio a pass decodes
constexpr double kRing = 60.0;    // s the capture ring holds
constexpr double kNeeds = 31.0;   // s of audio before the first pass
constexpr double kT0 = 43200.0;   // UTC of the first sample (12:00, as -T 120000)
constexpr int kSpots = 96;

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 4.5;
    const bool pi4 = argc > 2 && std::atoi(argv[2]) != 0;
    const double snr = argc > 3 ? std::atof(argv[3]) : -27.0;
    if (!(minutes > 0.0 && minutes <= 60.0)) {
        std::fprintf(stderr, "usage: %s [keyed window in minutes] [pi4 0|1] [SNR dB]\n", argv[0]);
        return 2;
    }
    bool ok = true;
    const kvsim::Signal one = simrec::opera_signal("DL1ABC", 0.5, snr, 1500.0, 1.0, 0.001, &ok);
    const std::vector<kvsim::Signal> sig = kvsim::repeat_signal(one, 8, 30.592, {}, false);
    kvsim::Recording rec;
    std::string err;
    if (!ok || !kvsim::render(simrec::config(kRate, 300.0, false, 11), sig, rec, &err)) {
        std::fprintf(stderr, "livecomb_pass: %s\n", ok ? err.c_str() : "cannot encode DL1ABC");
        return 1;
    }
    const std::vector<float> file(rec.x.begin(), rec.x.end());

    kvdec_settings settings{};
    kvt_settings_default(&settings);
    settings.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | (pi4 ? KV_PROTO_PI4 : 0);
    live_decoders decoders;
    live_comb comb;
    if (!decoders.create() || decoders.set_threads(1) != 0 || decoders.set_combine(600.0) != 0 ||
        !comb.create(minutes * 60.0, 1)) {
        std::fputs("livecomb_pass: the decoders could not be made\n", stderr);
        return 1;
    }

    const int chunk = static_cast<int>(kPeriod * kRate);
    const size_t ring = static_cast<size_t>(kRing * kRate);
    const size_t window = static_cast<size_t>(kWindow * kRate);
    std::vector<float> held;  // the capture ring: the newest kRing s
    std::vector<double> ordinary;
    int singles = 0;
    auto combining = [&](double now, bool flush, const float* x, int n) {
        if (x)
            comb.add(x, n, kRate, now);
        if (!comb.due(flush))
            return;
        kvdec_spot spots[kSpots];
        int frames[kSpots];
        double w = 0.0;
        const char* failed = nullptr;
        const int got = comb.decode(&settings, false, spots, frames, kSpots, &w, &failed);
        std::printf(
            "combining pass %d at %6.1f s: %.3f s processor time, block %.1f s, %d "
            "combined spot(s)",
            comb.passes(), now - kT0, comb.last_seconds(), now - w, got);
        for (int k = 0; k < got; ++k)
            std::printf("%s %s N=%d", k ? "," : ":", spots[k].call, frames[k]);
        std::printf("\n");
    };
    const int64_t total = static_cast<int64_t>(file.size()) + 2 * chunk;
    bool first = true;
    for (int64_t p = 0; p < total; p += chunk) {
        for (int64_t k = p; k < p + chunk; ++k)
            held.push_back(k < static_cast<int64_t>(file.size()) ? file[static_cast<size_t>(k)]
                                                                 : 0.0f);
        if (held.size() > ring)
            held.erase(held.begin(),
                       held.begin() + static_cast<std::ptrdiff_t>(held.size() - ring));
        const size_t got = std::min(held.size(), window);
        if (static_cast<double>(got) < kNeeds * kRate)
            continue;
        const float* x = held.data() + (held.size() - got);
        const double now = kT0 + static_cast<double>(p + chunk) / kRate;
        const double block = static_cast<double>(got) / kRate;
        kvdec_spot spots[kSpots];
        const char* failed = nullptr;
        decoders.set_clock(now);
        const double c0 = thread_seconds();
        const int n = decoders.decode(x, static_cast<int>(got), kRate, &settings,
                                      first ? block : kPeriod + 1.0, false, spots, kSpots, &failed);
        ordinary.push_back(thread_seconds() - c0);
        if (n < 0) {
            std::fprintf(stderr, "livecomb_pass: %s\n", failed ? failed : "a pass failed");
            return 1;
        }
        singles += n;
        first = false;
        combining(now, false, x, static_cast<int>(got));
    }
    combining(kT0 + static_cast<double>(total) / kRate, true, nullptr, 0);

    std::vector<double> sorted = ordinary;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double s : ordinary)
        sum += s;
    std::printf(
        "ordinary passes (45 s, frames ended in the last 4 s%s): %zu, mean %.1f ms, median "
        "%.1f ms, longest %.1f ms, %d single spot(s)\n",
        pi4 ? ", PI4 with its history" : "", ordinary.size(), 1e3 * sum / ordinary.size(),
        1e3 * sorted[sorted.size() / 2], 1e3 * sorted.back(), singles);
    return 0;
}
