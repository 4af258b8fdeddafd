// False spots of the deep search in interference scenes (a plain program):
//   deep_interference [scenes per kind (50)] [threads (8)] [key=value ...] [--verbose]
//                     [--scene I WAY]
// Each 45 s Op05 recording (12 kHz) is decoded as classicd would with a list
// of 16 known callsigns, once per deep-search form: at the data's own scale
// (-A), at the map's noise scale (the default) and coherent (-H). Kinds:
//   0 a strong listed OPERA frame (-15 to -21 dB)
//   1 a strong unlisted OPERA frame (-15 to -24 dB)
//   2 a strong KVS frame (-15 to -21 dB) of a listed callsign
//   3 a +10 dB keyed CW identification (20 wpm, repeated over 20 s)
//   4 a +10 dB steady carrier for 35 s within 50 Hz of a weak listed frame (-27 dB)
//   5 static crashes (1 per second, 30 dB over the noise, 10 ms) and a weak
//     listed frame (-27 dB)
//   6 a weak unlisted OPERA frame (-25 to -30 dB)
//   7 a weak KVL frame (-24 to -29 dB) of a listed callsign
//   8 a PI4 frame (-8 to -18 dB) of a listed callsign, one of its four tones
//     in 1300-1700 Hz
// key=value sets decoder fields as in the OPERA sweeps (bench/opera_trial.h),
// e.g. osd=3 llr=1 for classicd -B.
// A spot is false unless it is the frame the scene holds (its callsign, start
// within 4 chips, frequency within 3 Hz); the KAVRO frames and the CW allow none.
// Also counted: how often the weak listed frame of kinds 4 and 5 was found.
// Seeds are fixed.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kvpipe.h"
#include "opera/kvcdeep.h"
#include "opera_calls.h"
#include "opera_trial.h"
#include "proto/kvproto.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int kKinds = 9;
constexpr int kWays = 3;
const char* const kKindName[kKinds] = {"listed OPERA",  "unlisted OPERA", "KVS frame",
                                       "keyed CW",      "carrier +10 dB", "static crashes",
                                       "weak unlisted", "weak KVL",       "PI4 frame"};
const char* const kWayName[kWays] = {"own", "noise", "coherent"};
constexpr int kKnown = 16;
constexpr int kMaxSpots = 64;

struct Outcome {
    int false_spots[kWays] = {};
    bool weak_found[kWays] = {};
};

kv_params g_base;  // the decoder settings of every scene

Outcome scene(int kind, uint64_t seed, bool verbose, int diag_way = -1)
{
    kvsim::Rng rng(seed, 11);
    std::vector<std::string> calls;
    std::vector<kvk_known> known(kKnown);
    for (int k = 0; k < kKnown; ++k) {
        calls.push_back(random_call(rng));
        kvc_known_init(calls.back().c_str(), &known[static_cast<size_t>(k)]);
    }
    kvsim::Config cfg = simrec::config(12000, 45.0, false, seed);
    std::vector<kvsim::Signal> sig;
    std::string allowed;  // the callsign a spot may carry
    double at_t = 0, at_f = 0;
    const double start = 10.0 * rng.uniform();
    const double freq = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    const double strong = -15.0 - 6.0 * rng.uniform();
    switch (kind) {
    case 0:
    case 1: {
        const std::string call = kind == 0 ? calls[0] : random_call(rng);
        const double snr = kind == 0 ? strong : strong - 3.0 * rng.uniform();
        sig.push_back(simrec::opera_signal(call, 0.5, snr, freq, start));
        allowed = call;
        at_t = start;
        at_f = freq;
        break;
    }
    case 2: {
        kvl_step step{};
        kvsim::kavro_step(calls[0], "", step);
        sig.push_back(simrec::signal(step, strong, freq, start));
        break;
    }
    case 3: {
        kvl_step cw{};
        cw.kind = KVL_STEP_CW;
        cw.wpm = 20;
        std::snprintf(cw.text, sizeof cw.text, "DE %s %s %s", calls[1].c_str(), calls[1].c_str(),
                      calls[1].c_str());
        for (double t = start; t < start + 20.0;) {
            sig.push_back(simrec::signal(cw, 10.0, freq, t));
            t += 8.0;
        }
        break;
    }
    case 4:
    case 5: {
        sig.push_back(simrec::opera_signal(calls[0], 0.5, -27.0, freq, start));
        allowed = calls[0];
        at_t = start;
        at_f = freq;
        if (kind == 4) {
            const double off = (rng.uniform() < 0.5 ? -1 : 1) * (5.0 + 45.0 * rng.uniform());
            kvsim::Signal c = simrec::carrier(10.0, freq + off, 35.0);
            c.start_s = 10.0 * rng.uniform();
            sig.push_back(c);
        } else {
            cfg.crash_rate = 1.0;
            cfg.crash_db = 30.0;
            cfg.crash_ms = 10.0;
        }
        break;
    }
    case 6: {
        const std::string call = random_call(rng);
        sig.push_back(simrec::opera_signal(call, 0.5, -25.0 - 5.0 * rng.uniform(), freq, start));
        allowed = call;
        at_t = start;
        at_f = freq;
        break;
    }
    case 7: {
        kvl_step step{};
        kvsim::kavro_step(calls[0], "JO62", step);
        sig.push_back(simrec::signal(step, -24.0 - 5.0 * rng.uniform(), freq, start));
        break;
    }
    case 8: {
        // Tones at nominal - 117.1875 + k x 234.375 Hz: tone k = 0..3 at freq.
        kvl_step step{};
        kvsim::pi4_step(calls[0], step);
        const int tone = static_cast<int>(4.0 * rng.uniform()) % 4;
        const double nominal = freq + 117.1875 - 234.375 * tone;
        sig.push_back(simrec::signal(step, -8.0 - 10.0 * rng.uniform(), nominal, start));
        break;
    }
    }
    if (diag_way >= 0)
        std::fprintf(stderr, "scene kind %d: %.2f Hz, start %.2f s, strong %.1f dB, list %s ...\n",
                     kind, freq, start, strong, calls[0].c_str());
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, sig, rec, &err)) {
        std::fprintf(stderr, "deep_interference: kind %d: %s\n", kind, err.c_str());
        std::exit(1);
    }
    Outcome o;
    kv_params p = g_base;
    p.protocols = KV_PROTO_OPERA;
    p.opera.known = known.data();
    p.opera.known_count = kKnown;
    kv_spot spots[kMaxSpots];
    for (int w = 0; w < kWays; ++w) {
        p.opera.deep_form = w == 0 ? 0 : 1;
        p.opera.deep_coherent = w == 2;
        p.diag = w == diag_way;
        const int n =
            kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, spots, kMaxSpots);
        for (int k = 0; k < n; ++k) {
            const kv_spot& s = spots[k];
            const bool ok = !allowed.empty() && allowed == s.call &&
                            std::fabs(s.dt - at_t) < 0.512 && std::fabs(s.freq - at_f) < 3.0;
            if (ok) {
                o.weak_found[w] = true;
                continue;
            }
            ++o.false_spots[w];
            if (verbose)
                std::fprintf(stderr,
                             "kind %d seed %llu %s: false spot %s dt %.2f f %.1f snr %.1f%s\n",
                             kind, static_cast<unsigned long long>(seed), kWayName[w], s.call, s.dt,
                             s.freq, s.snr, s.deep ? " *" : "");
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    kv_params_default(&g_base);
    std::vector<const char*> pos;
    bool verbose = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argv[a], "--scene") == 0)
            a += 2;
        else if (std::strchr(argv[a], '=')) {
            if (!opera_trial::apply(g_base, argv[a])) {
                std::fprintf(stderr, "%s: unknown setting '%s' (%s)\n", argv[0], argv[a],
                             opera_trial::keys().c_str());
                return 2;
            }
        } else
            pos.push_back(argv[a]);
    }
    const int per = pos.size() > 0 ? std::atoi(pos[0]) : 50;
    const int threads = pos.size() > 1 ? std::atoi(pos[1]) : 8;
    if (per < 1 || threads < 1) {
        std::fprintf(stderr, "usage: %s [scenes per kind] [threads] [--verbose]\n", argv[0]);
        return 2;
    }
    // --scene I WAY: scene I alone, with the diagnostics of way WAY (0-2).
    for (int a = 1; a + 2 < argc; ++a)
        if (std::strcmp(argv[a], "--scene") == 0) {
            const int i = std::atoi(argv[a + 1]), w = std::atoi(argv[a + 2]);
            const Outcome o = scene(i / per, 700000000ull + static_cast<uint64_t>(i), true, w);
            std::printf("false spots: %d %d %d\n", o.false_spots[0], o.false_spots[1],
                        o.false_spots[2]);
            return 0;
        }
    const int total = per * kKinds;
    std::vector<Outcome> out(static_cast<size_t>(total));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < total;)
                out[static_cast<size_t>(i)] =
                    scene(i / per, 700000000ull + static_cast<uint64_t>(i), verbose);
        });
    for (auto& t : pool)
        t.join();
    std::printf(
        "Deep search in interference: %d scenes per kind (45 s Op05), 16 known callsigns\n\n", per);
    std::printf("%-16s | false spots: %6s %6s %8s | weak frame found: %5s %5s %8s\n", "scene",
                kWayName[0], kWayName[1], kWayName[2], kWayName[0], kWayName[1], kWayName[2]);
    int sum[kWays] = {};
    for (int k = 0; k < kKinds; ++k) {
        int f[kWays] = {}, found[kWays] = {};
        for (int i = 0; i < per; ++i)
            for (int w = 0; w < kWays; ++w) {
                f[w] += out[static_cast<size_t>(k * per + i)].false_spots[w];
                found[w] += out[static_cast<size_t>(k * per + i)].weak_found[w];
            }
        for (int w = 0; w < kWays; ++w)
            sum[w] += f[w];
        if (k >= 4 && k <= 7)
            std::printf("%-16s |              %6d %6d %8d |                   %5d %5d %8d\n",
                        kKindName[k], f[0], f[1], f[2], found[0], found[1], found[2]);
        else
            std::printf("%-16s |              %6d %6d %8d |\n", kKindName[k], f[0], f[1], f[2]);
    }
    std::printf("%-16s |              %6d %6d %8d |\n", "all", sum[0], sum[1], sum[2]);
    return 0;
}
