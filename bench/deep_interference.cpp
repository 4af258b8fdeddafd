// False spots of the deep search in interference scenes (a plain program):
//   deep_interference [scenes per kind (50)] [threads (8)] [key=value ...] [--verbose]
//                     [--scene KIND WITH J WAY] [--coherent-only]
// Each 45 s Op05 recording (12 kHz) is decoded as classicd would with a list
// of 16 known callsigns, once per deep-search form: at the data's own scale
// (the default), at the map's noise scale (-A) and coherent (-H). Kinds:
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
//   9 two weak unlisted OPERA frames (-25 to -29 dB) 1-6 Hz apart
//  10 a keyed carrier: 239 random chips of 0.128 s (-20 to -26 dB)
//  11 an unlisted KVS frame (-18 to -26 dB)
//  12 a listed OPERA frame (-18 to -24 dB) 10-45 % outside the recording
//  13 the same of an unlisted callsign
//  14 an unlisted KVL frame (-18 to -26 dB)
//  15 noise only
// Every kind is run without and with a weak listed frame (-26 dB, another
// listed callsign) 2-8 Hz from the interference, started 0-10 s in.
// key=value sets decoder fields as in the OPERA sweeps (bench/opera_trial.h),
// e.g. osd=3 llr=1 for classicd -B.
// A spot is false unless it is a frame the scene holds (its callsign, start
// within 4 chips, frequency within 3 Hz); the KAVRO frames and the CW allow none.
// Also counted: how often the listed frame of the scenes "with", and the weak
// listed frame of kinds 4 and 5, were found. Seeds are fixed.
// --coherent-only decodes the coherent way alone (the others shown as -).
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
#include "opera/kvcenc.h"
#include "opera_calls.h"
#include "opera_trial.h"
#include "proto/kvproto.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int kKinds = 16;
constexpr int kWays = 3;
const char* const kKindName[kKinds] = {
    "listed OPERA",   "unlisted OPERA",  "KVS frame",     "keyed CW",
    "carrier +10 dB", "static crashes",  "weak unlisted", "weak KVL",
    "PI4 frame",      "two weak unlist", "keyed carrier", "unlisted KVS",
    "listed outside", "unlist outside",  "unlisted KVL",  "noise only"};
const char* const kWayName[kWays] = {"own", "noise", "coherent"};
constexpr int kKnown = 16;
constexpr int kMaxSpots = 64;
constexpr double kPresentDb = -26.0;  // the listed frame added to the scenes "with"

struct Outcome {
    int false_spots[kWays] = {};
    bool weak_found[kWays] = {};
    bool present_found[kWays] = {};
};

// A frame a spot may report: its callsign, start and frequency.
struct Allowed {
    std::string call;
    double t = 0, f = 0;
    bool present = false;  // the listed frame of the scenes "with"
};

kv_params g_base;     // the decoder settings of every scene
int g_first_way = 0;  // the ways decoded: g_first_way to the last

// A 239-chip on/off sequence of random chips at the OPERA Op05 chip (a KAVRO-like
// keyed carrier that is no frame of any listed callsign).
kvsim::Signal keyed_carrier(kvsim::Rng& rng, double snr, double freq, double start)
{
    kvl_step step{};
    step.kind = KVL_STEP_FRAME;
    step.proto = 0;
    step.count = 239;
    step.symbol_seconds = 0.128;
    std::snprintf(step.text, sizeof step.text, "keyed");
    for (int k = 0; k < step.count; ++k)
        step.symbols[k] = static_cast<uint8_t>(rng.next() & 1u);
    return simrec::signal(step, snr, freq, start);
}

// Chips of a spot's OPERA frame at dt against those of a sent on/off frame:
// "ON a/b OFF c/d", the spot's ON (OFF) chips that the frame sends ON, where they overlap.
std::string agreement(const char* call, double dt, const kvsim::Signal& g)
{
    uint8_t chips[KVC_CHIPS];
    if (kvc_encode(call, chips, nullptr) != 0 || g.step.spacing != 0.0)
        return "-";
    const double chip = g.step.symbol_seconds;
    int on = 0, on_hit = 0, off = 0, off_hit = 0;
    for (int k = 0; k < KVC_CHIPS; ++k) {
        const double t = dt + (k + 0.5) * 0.128 - g.start_s;
        const int j = static_cast<int>(std::floor(t / chip));
        if (j < 0 || j >= g.step.count)
            continue;
        const bool sent = g.step.symbols[j] != 0;
        (chips[k] ? on : off) += 1;
        (chips[k] ? on_hit : off_hit) += sent;
    }
    char b[64];
    std::snprintf(b, sizeof b, "ON %d/%d OFF %d/%d", on_hit, on, off_hit, off);
    return b;
}

Outcome scene(int kind, bool present, uint64_t seed, bool verbose, int diag_way = -1)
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
    std::vector<Allowed> allowed;
    bool weak = false;  // kinds 4 and 5: the weak listed frame is allowed[0]
    const double start = 10.0 * rng.uniform();
    const double freq = 1500.0 + 300.0 * (rng.uniform() - 0.5);
    const double strong = -15.0 - 6.0 * rng.uniform();
    const double frame_s = 239 * 0.128;
    auto opera = [&](const std::string& call, double snr, double f, double t) {
        sig.push_back(simrec::opera_signal(call, 0.5, snr, f, t));
        allowed.push_back({call, t, f, false});
    };
    switch (kind) {
    case 0:
    case 1:
        opera(kind == 0 ? calls[0] : random_call(rng),
              kind == 0 ? strong : strong - 3.0 * rng.uniform(), freq, start);
        break;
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
        opera(calls[0], -27.0, freq, start);
        weak = true;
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
    case 6: opera(random_call(rng), -25.0 - 5.0 * rng.uniform(), freq, start); break;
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
    case 9: {
        // Two weak frames of other stations within a few hertz of each other.
        const double f2 = freq + (rng.uniform() < 0.5 ? -1 : 1) * (1.0 + 5.0 * rng.uniform());
        opera(random_call(rng), -25.0 - 4.0 * rng.uniform(), freq, start);
        opera(random_call(rng), -25.0 - 4.0 * rng.uniform(), f2, 10.0 * rng.uniform());
        break;
    }
    case 10: sig.push_back(keyed_carrier(rng, -20.0 - 6.0 * rng.uniform(), freq, start)); break;
    case 11: {
        kvl_step step{};
        kvsim::kavro_step(random_call(rng), "", step);
        sig.push_back(simrec::signal(step, -18.0 - 8.0 * rng.uniform(), freq, start));
        break;
    }
    case 12:
    case 13: {
        // 10-45 % of the frame before the recording's start or after its end.
        const double out = (0.10 + 0.35 * rng.uniform()) * frame_s;
        const double t = rng.uniform() < 0.5 ? -out : 45.0 - frame_s + out;
        const std::string call = kind == 12 ? calls[3] : random_call(rng);
        opera(call, -18.0 - 6.0 * rng.uniform(), freq, t);
        break;
    }
    case 14: {
        kvl_step step{};
        kvsim::kavro_step(random_call(rng), "JN79", step);
        sig.push_back(simrec::signal(step, -18.0 - 8.0 * rng.uniform(), freq, start));
        break;
    }
    default: break;  // noise only
    }
    if (present) {
        // A weak listed frame near the interference: within a few hertz.
        const double f = freq + (rng.uniform() < 0.5 ? -1 : 1) * (2.0 + 6.0 * rng.uniform());
        const double t = 10.0 * rng.uniform();
        sig.push_back(simrec::opera_signal(calls[2], 0.5, kPresentDb, f, t));
        allowed.push_back({calls[2], t, f, true});
    }
    if (diag_way >= 0) {
        // The scene as a test would make it: its signals and the list.
        std::fprintf(stderr, "scene kind %d%s, seed %llu:", kind, present ? " with" : "",
                     static_cast<unsigned long long>(seed));
        for (const kvsim::Signal& g : sig)
            std::fprintf(stderr, " {\"%s\" kind %d, %.6f dB, %.6f Hz, %.6f s}", g.step.text,
                         g.step.kind, g.snr_db, g.freq_hz, g.start_s);
        std::fprintf(stderr, "; list");
        for (const std::string& c : calls)
            std::fprintf(stderr, " %s", c.c_str());
        std::fprintf(stderr, "\n");
    }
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
    for (int w = g_first_way; w < kWays; ++w) {
        p.opera.deep_form = w == 0 ? 0 : 1;
        p.opera.deep_coherent = w == 2;
        p.diag = w == diag_way;
        const int n =
            kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, spots, kMaxSpots);
        for (int k = 0; k < n; ++k) {
            const kv_spot& s = spots[k];
            const Allowed* hit = nullptr;
            for (const Allowed& a : allowed)
                if (a.call == s.call && std::fabs(s.dt - a.t) < 0.512 &&
                    std::fabs(s.freq - a.f) < 3.0)
                    hit = &a;
            if (hit) {
                (hit->present ? o.present_found : o.weak_found)[w] |= hit->present || weak;
                continue;
            }
            ++o.false_spots[w];
            if (verbose) {
                std::fprintf(stderr,
                             "kind %d%s seed %llu %s: false spot %s dt %.2f f %.1f snr %.1f%s",
                             kind, present ? " with" : "", static_cast<unsigned long long>(seed),
                             kWayName[w], s.call, s.dt, s.freq, s.snr, s.deep ? " *" : "");
                // How far the spot's chips agree with the frames sent, where they overlap.
                for (const kvsim::Signal& g : sig)
                    if (g.step.kind == KVL_STEP_FRAME)
                        std::fprintf(stderr, " | %s %.2f s: %s", g.step.text, g.start_s,
                                     agreement(s.call, s.dt, g).c_str());
                std::fprintf(stderr, "\n");
            }
        }
    }
    return o;
}

// One row of the table: false spots without and with the listed frame, and
// the listed frames found, per way ("-" for a way not decoded).
void print_row(const char* name, const int* without, const int* with, const int* found)
{
    auto group = [](const int* v) {
        std::string g;
        char b[16];
        for (int w = 0; w < kWays; ++w) {
            if (w < g_first_way)
                std::snprintf(b, sizeof b, " %5s", "-");
            else
                std::snprintf(b, sizeof b, " %5d", v[w]);
            g += b;
        }
        return g;
    };
    std::printf("%-16s |               %s |            %s |       %s", name, group(without).c_str(),
                group(with).c_str(), group(found).c_str());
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
            a += 4;
        else if (std::strcmp(argv[a], "--coherent-only") == 0)
            g_first_way = kWays - 1;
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
    // Scene j of kind k, without (0) or with (1) the listed frame: the same
    // recording whatever the number of scenes per kind.
    auto seed_of = [](int k, int with, int j) {
        return 700000000ull + 100000ull * static_cast<uint64_t>(k) +
               50000ull * static_cast<uint64_t>(with) + static_cast<uint64_t>(j);
    };
    // --scene K W J WAY: scene J of kind K (W 1: with the listed frame) alone,
    // with the diagnostics of way WAY (0-2).
    for (int a = 1; a + 4 < argc; ++a)
        if (std::strcmp(argv[a], "--scene") == 0) {
            const int k = std::atoi(argv[a + 1]), with = std::atoi(argv[a + 2]);
            const int j = std::atoi(argv[a + 3]), w = std::atoi(argv[a + 4]);
            const Outcome o = scene(k, with != 0, seed_of(k, with, j), true, w);
            std::printf("false spots: %d %d %d\n", o.false_spots[0], o.false_spots[1],
                        o.false_spots[2]);
            return 0;
        }
    const int total = per * kKinds * 2;
    std::vector<Outcome> out(static_cast<size_t>(total));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < total;) {
                const int k = i / (2 * per), with = (i / per) % 2, j = i % per;
                out[static_cast<size_t>(i)] = scene(k, with != 0, seed_of(k, with, j), verbose);
            }
        });
    for (auto& t : pool)
        t.join();
    std::printf(
        "Deep search in interference: %d scenes per kind without and %d with a listed frame at "
        "%.0f dB within 2-8 Hz (45 s Op05), 16 known callsigns\n\n",
        per, per, kPresentDb);
    std::printf(
        "%-16s | false without: %5s %5s %5s | false with: %5s %5s %5s | found: %5s %5s %5s\n",
        "scene", "own", "noise", "coh", "own", "noise", "coh", "own", "noise", "coh");
    int sum[2][kWays] = {}, found_sum[kWays] = {};
    for (int k = 0; k < kKinds; ++k) {
        int f[2][kWays] = {}, found[kWays] = {}, weak[kWays] = {};
        for (int with = 0; with < 2; ++with)
            for (int j = 0; j < per; ++j) {
                const Outcome& o = out[static_cast<size_t>((2 * k + with) * per + j)];
                for (int w = 0; w < kWays; ++w) {
                    f[with][w] += o.false_spots[w];
                    found[w] += o.present_found[w];
                    weak[w] += o.weak_found[w];
                }
            }
        for (int w = 0; w < kWays; ++w) {
            sum[0][w] += f[0][w];
            sum[1][w] += f[1][w];
            found_sum[w] += found[w];
        }
        print_row(kKindName[k], f[0], f[1], found);
        if (k == 4 || k == 5)
            std::printf("  (-27 dB listed: %d %d %d)", weak[0], weak[1], weak[2]);
        std::printf("\n");
    }
    print_row("all", sum[0], sum[1], found_sum);
    std::printf("\n");
    return 0;
}
