// False and misplaced spots of the known-message searches of PI4 and KVS in
// scenes with other stations' frames (a plain program):
//   known_interference pi4|kvs [scenes per kind (50)] [threads (4)] [--noise N]
//                      [fa=X] [--verbose] [--scene KIND WITH J]
// Each 45 s recording (12 kHz) is decoded with a list of 16 known messages
// (PI4: kv_table_pi4, the known-message search) or callsigns (KVS: kv_table_kavro
// with KVS and KVL, the KVS deep search, own scale and noise scale). PI4 kinds,
// the interference near F = 800 +- 100 Hz (nominal frequency):
//   0 a strong PI4 frame of an unlisted message (-12 to -22 dB) within 3 Hz, any
//     start, up to 30 % of it outside the recording
//   1 a weak one (-24 to -29 dB) within 3 Hz
//   2 an unlisted PI4 frame (-12 to -26 dB) 3-60 Hz away, or 1-3 tone spacings
//     (+- 6 Hz) away so that its tones fall on the others' tones
//   3 a strong frame of a listed message (-12 to -22 dB): reported at its place only
//   4 two weak unlisted PI4 frames (-24 to -29 dB) 1-6 Hz apart
//   5 an OPERA Op05 frame (-10 to -26 dB) on one of the tones (+- 3 Hz)
//   6 a KVS or KVL frame (-10 to -26 dB) likewise
//   7 a steady carrier (-5 to +10 dB) for 35 s likewise
//   8 a keyed carrier of random chips (0.128 s or 1/6 s, -10 to -24 dB) likewise
//   9 noise only
// KVS kinds, the interference at F = 1500 +- 100 Hz:
//   0 an unlisted KVS frame (-18 to -28 dB)
//   1 a weak unlisted KVS frame (-25 to -30 dB)
//   2 a KVL frame of a listed callsign (-22 to -29 dB)
//   3 an unlisted KVL frame (-18 to -28 dB)
//   4 an OPERA frame of a listed callsign (-15 to -28 dB)
//   5 an unlisted OPERA frame (-20 to -29 dB)
//   6 two weak unlisted KVS frames (-25 to -29 dB) 1-6 Hz apart
//   7 noise only
// Every kind is run without and with a weak frame of another listed message
// (PI4 -27 dB, KVS -27 dB) 2-8 Hz from the interference. A spot is allowed
// when the scene holds its message and type (KVS/KVL) with the start within
// 0.1 s (PI4) or one chip (KVS) and the frequency within 3 Hz; the scene's
// message elsewhere is misplaced, any other spot false. --noise N: N
// noise-only blocks more; fa=X sets the accepted false alarms per search
// (kv_params.deep_fa). Seeds are fixed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "opera_calls.h"
#include "pi4_messages.h"
#include "proto/kvproto.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"
#include "sweep.h"

namespace {

constexpr int kKnown = 16;
constexpr int kMaxSpots = 64;
constexpr double kSeconds = 45.0;
constexpr double kPi4Frame = 146.0 / 6.0;
constexpr double kPi4Spacing = 234.375;
constexpr double kPi4Offset = -117.1875;  // tone 0 from the nominal frequency
constexpr double kChip = 0.128;
constexpr double kPresentDb = -27.0;

const char* const kPi4Kinds[] = {
    "strong PI4 other", "weak PI4 other",  "PI4 nearby",      "listed PI4 strong", "two weak PI4",
    "OPERA on a tone",  "KAVRO on a tone", "carrier on tone", "keyed on a tone",   "noise only"};
const char* const kKvsKinds[] = {"unlisted KVS", "weak unlisted KVS", "KVL of listed",
                                 "unlisted KVL", "OPERA of listed",   "unlisted OPERA",
                                 "two weak KVS", "noise only"};

// A frame a spot may report.
struct Allowed {
    std::string text;
    int protocol = 0;
    double t = 0, f = 0;
    bool present = false;  // the weak listed frame of the scenes "with"
};

struct Scene {
    kvsim::Config cfg;
    std::vector<kvsim::Signal> sig;
    std::vector<Allowed> allowed;
    char names[kKnown][12] = {};
};

constexpr int kForms = 2;  // KVS: own scale, noise scale; PI4: one search

struct Outcome {
    int false_spots[kForms] = {};
    int misplaced[kForms] = {};
    bool present_found[kForms] = {};
};

double uniform(kvsim::Rng& rng, double lo, double hi) { return lo + (hi - lo) * rng.uniform(); }
double either(kvsim::Rng& rng) { return rng.uniform() < 0.5 ? -1.0 : 1.0; }

// Random on/off chips of chip_s seconds over the whole frame's time.
kvsim::Signal keyed_carrier(kvsim::Rng& rng, double chip_s, double snr, double freq, double start)
{
    kvl_step step{};
    step.kind = KVL_STEP_FRAME;
    step.count = static_cast<int>(std::min(30.0 / chip_s, 239.0));
    step.symbol_seconds = chip_s;
    std::snprintf(step.text, sizeof step.text, "keyed");
    for (int k = 0; k < step.count; ++k)
        step.symbols[k] = static_cast<uint8_t>(rng.next() & 1u);
    return simrec::signal(step, snr, freq, start);
}

void add_pi4(Scene& s, const std::string& message, double snr, double nominal, double t,
             bool present = false)
{
    kvl_step step{};
    if (!kvsim::pi4_step(message, step)) {
        std::fprintf(stderr, "known_interference: no PI4 frame for %s\n", message.c_str());
        std::exit(1);
    }
    s.sig.push_back(simrec::signal(step, snr, nominal, t));
    s.allowed.push_back({message, KV_PROTO_PI4, t, nominal, present});
}

Scene pi4_scene(int kind, bool present, uint64_t seed)
{
    kvsim::Rng rng(seed, 13);
    Scene s;
    s.cfg = simrec::config(12000, kSeconds, false, seed);
    std::vector<std::string> listed;
    for (int k = 0; k < kKnown; ++k) {
        listed.push_back(random_pi4_message(rng));
        std::snprintf(s.names[k], sizeof s.names[k], "%s", listed.back().c_str());
    }
    const double f = 800.0 + uniform(rng, -100.0, 100.0);
    const double last = kSeconds - kPi4Frame - 0.05;
    const double start = uniform(rng, 0.0, last);
    // A place on one of the tones of a frame at f.
    const double on_tone =
        f + kPi4Offset + kPi4Spacing * static_cast<int>(rng.next() % 4) + uniform(rng, -3, 3);
    switch (kind) {
    case 0:
        add_pi4(s, random_pi4_message(rng), uniform(rng, -22, -12), f + uniform(rng, -3, 3),
                uniform(rng, -0.3 * kPi4Frame, kSeconds - 0.7 * kPi4Frame));
        break;
    case 1:
        add_pi4(s, random_pi4_message(rng), uniform(rng, -29, -24), f + uniform(rng, -3, 3), start);
        break;
    case 2: {
        double d = rng.uniform() < 0.5
                       ? either(rng) * uniform(rng, 3, 60)
                       : either(rng) * (kPi4Spacing * (1 + static_cast<int>(rng.next() % 3)) +
                                        uniform(rng, -6, 6));
        if (f + d + kPi4Offset < 50.0)  // the other way, so that its tones stay in the band
            d = -d;
        add_pi4(s, random_pi4_message(rng), uniform(rng, -26, -12), f + d,
                uniform(rng, -0.3 * kPi4Frame, kSeconds - 0.7 * kPi4Frame));
        break;
    }
    case 3: add_pi4(s, listed[0], uniform(rng, -22, -12), f, start); break;
    case 4:
        add_pi4(s, random_pi4_message(rng), uniform(rng, -29, -24), f, start);
        add_pi4(s, random_pi4_message(rng), uniform(rng, -29, -24),
                f + either(rng) * uniform(rng, 1, 6), uniform(rng, 0.0, last));
        break;
    case 5:
        s.sig.push_back(simrec::opera_signal(random_call(rng), 0.5, uniform(rng, -26, -10), on_tone,
                                             uniform(rng, 0.0, 12.0)));
        break;
    case 6: {
        const std::string loc = rng.uniform() < 0.5 ? "" : "JO62";
        s.sig.push_back(simrec::kavro_signal(random_call(rng), loc, uniform(rng, -26, -10), on_tone,
                                             uniform(rng, 0.0, 3.0)));
        break;
    }
    case 7: {
        kvsim::Signal c = simrec::carrier(uniform(rng, -5, 10), on_tone, 35.0);
        c.start_s = uniform(rng, 0.0, 10.0);
        s.sig.push_back(c);
        break;
    }
    case 8:
        s.sig.push_back(keyed_carrier(rng, rng.uniform() < 0.5 ? kChip : 1.0 / 6.0,
                                      uniform(rng, -24, -10), on_tone, uniform(rng, 0.0, 12.0)));
        break;
    default: break;  // noise only
    }
    if (present)
        add_pi4(s, listed[2], kPresentDb, f + either(rng) * uniform(rng, 2, 8),
                uniform(rng, 0.0, last), true);
    return s;
}

void add_kavro(Scene& s, const std::string& call, const std::string& loc, double snr, double f,
               double t, bool present = false)
{
    bool ok = false;
    s.sig.push_back(simrec::kavro_signal(call, loc, snr, f, t, 0.0, &ok));
    if (!ok) {
        std::fprintf(stderr, "known_interference: no KAVRO frame for %s\n", call.c_str());
        std::exit(1);
    }
    s.allowed.push_back({call, loc.empty() ? KV_PROTO_KVS : KV_PROTO_KVL, t, f, present});
}

Scene kvs_scene(int kind, bool present, uint64_t seed)
{
    kvsim::Rng rng(seed, 17);
    Scene s;
    s.cfg = simrec::config(12000, kSeconds, false, seed);
    std::vector<std::string> listed;
    for (int k = 0; k < kKnown; ++k) {
        listed.push_back(random_call(rng));
        std::snprintf(s.names[k], sizeof s.names[k], "%s", listed.back().c_str());
    }
    const double f = 1500.0 + uniform(rng, -100.0, 100.0);
    const double start = uniform(rng, 0.0, 10.0);
    switch (kind) {
    case 0: add_kavro(s, random_call(rng), "", uniform(rng, -28, -18), f, start); break;
    case 1: add_kavro(s, random_call(rng), "", uniform(rng, -30, -25), f, start); break;
    case 2:
        add_kavro(s, listed[0], "JO62", uniform(rng, -29, -22), f, uniform(rng, 0.0, 3.0));
        break;
    case 3:
        add_kavro(s, random_call(rng), "JN79", uniform(rng, -28, -18), f, uniform(rng, 0.0, 3.0));
        break;
    case 4:
    case 5: {
        const std::string call = kind == 4 ? listed[0] : random_call(rng);
        const double snr = kind == 4 ? uniform(rng, -28, -15) : uniform(rng, -29, -20);
        s.sig.push_back(simrec::opera_signal(call, 0.5, snr, f, start));
        s.allowed.push_back({call, KV_PROTO_OPERA, start, f, false});
        break;
    }
    case 6:
        add_kavro(s, random_call(rng), "", uniform(rng, -29, -25), f, start);
        add_kavro(s, random_call(rng), "", uniform(rng, -29, -25),
                  f + either(rng) * uniform(rng, 1, 6), uniform(rng, 0.0, 10.0));
        break;
    default: break;  // noise only
    }
    if (present)
        add_kavro(s, listed[2], "", kPresentDb, f + either(rng) * uniform(rng, 2, 8),
                  uniform(rng, 0.0, 10.0), true);
    return s;
}

struct Family {
    bool pi4 = true;
    int kinds = 0;
    int forms = 1;
    const char* const* names = nullptr;
};

double g_fa = 0;  // fa=X: kv_params.deep_fa (0: the default)

std::string spot_text(const kv_spot& sp)
{
    if (sp.protocol == KV_PROTO_PI4 && !sp.call[0])
        return "/" + std::string(sp.locator);
    return sp.call;
}

Outcome run(const Family& fam, const Scene& s, bool verbose, const char* what, int diag_form = -1)
{
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(s.cfg, s.sig, rec, &err)) {
        std::fprintf(stderr, "known_interference: %s\n", err.c_str());
        std::exit(1);
    }
    kv_params p;
    kv_params_default(&p);
    p.protocols = fam.pi4 ? KV_PROTO_PI4 : KV_PROTO_KVS | KV_PROTO_KVL;
    p.known_names = s.names;
    p.known_names_count = kKnown;
    if (g_fa > 0)
        p.deep_fa = g_fa;
    Outcome o;
    for (const Allowed& a : s.allowed)
        if (verbose && a.present)
            std::fprintf(stderr, "%s: listed frame %s t %.2f f %.2f\n", what, a.text.c_str(), a.t,
                         a.f);
    kv_spot spots[kMaxSpots];
    for (int w = 0; w < fam.forms; ++w) {
        p.opera.deep_form = w;
        p.diag = w == diag_form;
        const int n =
            kv_decode_real(fam.pi4 ? kv_table_pi4() : kv_table_kavro(), rec.x.data(),
                           static_cast<int64_t>(rec.x.size()), rec.rate, &p, spots, kMaxSpots);
        for (int k = 0; k < n; ++k) {
            const kv_spot& sp = spots[k];
            const std::string text = spot_text(sp);
            const double dt_tol = fam.pi4 ? 0.1 : kChip;
            bool placed = false, same = false;
            for (const Allowed& a : s.allowed) {
                if (a.text != text || (!fam.pi4 && a.protocol != sp.protocol))
                    continue;
                same = true;
                if (std::fabs(sp.dt - a.t) < dt_tol && std::fabs(sp.freq - a.f) < 3.0) {
                    placed = true;
                    o.present_found[w] |= a.present;
                }
            }
            if (placed)
                continue;
            ++(same ? o.misplaced : o.false_spots)[w];
            if (verbose)
                std::fprintf(stderr, "%s form %d: %s spot %s (%s) dt %.2f f %.2f snr %.1f%s\n",
                             what, w, same ? "misplaced" : "false", text.c_str(),
                             sp.protocol == KV_PROTO_PI4   ? "PI4"
                             : sp.protocol == KV_PROTO_KVL ? "KVL"
                                                           : "KVS",
                             sp.dt, sp.freq, sp.snr, sp.deep ? " deep" : "");
        }
    }
    return o;
}

// The scene as a test would make it: its signals and the list.
void print_scene(const Scene& s)
{
    for (const kvsim::Signal& g : s.sig)
        std::fprintf(stderr, "  {\"%s\" kind %d, %.6f dB, %.6f Hz, %.6f s, chip %.6f s}\n",
                     g.step.text, g.step.kind, g.snr_db, g.freq_hz, g.start_s,
                     g.step.symbol_seconds);
    std::fprintf(stderr, "  list:");
    for (const auto& n : s.names)
        std::fprintf(stderr, " %s", n);
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> pos;
    bool verbose = false;
    int noise = 0, scene_kind = -1, scene_with = 0, scene_j = 0;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--verbose") == 0)
            verbose = true;
        else if (std::strncmp(argv[a], "fa=", 3) == 0)
            g_fa = std::atof(argv[a] + 3);
        else if (std::strcmp(argv[a], "--noise") == 0 && a + 1 < argc)
            noise = std::atoi(argv[++a]);
        else if (std::strcmp(argv[a], "--scene") == 0 && a + 3 < argc) {
            scene_kind = std::atoi(argv[a + 1]);
            scene_with = std::atoi(argv[a + 2]);
            scene_j = std::atoi(argv[a + 3]);
            a += 3;
        } else
            pos.push_back(argv[a]);
    }
    Family fam;
    const bool ok_family =
        !pos.empty() && (std::strcmp(pos[0], "pi4") == 0 || std::strcmp(pos[0], "kvs") == 0);
    fam.pi4 = ok_family && std::strcmp(pos[0], "pi4") == 0;
    fam.kinds = fam.pi4 ? 10 : 8;
    fam.forms = fam.pi4 ? 1 : 2;
    fam.names = fam.pi4 ? kPi4Kinds : kKvsKinds;
    const int per = pos.size() > 1 ? std::atoi(pos[1]) : 50;
    const int threads = pos.size() > 2 ? std::atoi(pos[2]) : 4;
    if (!ok_family || per < 0 || threads < 1 || noise < 0 || scene_kind >= fam.kinds) {
        std::fprintf(stderr,
                     "usage: %s pi4|kvs [scenes per kind] [threads] [--noise N] [--verbose] "
                     "[--scene KIND WITH J]\n",
                     argv[0]);
        return 2;
    }
    auto make = [&](int k, bool with, uint64_t seed) {
        return fam.pi4 ? pi4_scene(k, with, seed) : kvs_scene(k, with, seed);
    };
    auto seed_of = [](int k, int with, int j) {
        return 810000000ull + 100000ull * static_cast<uint64_t>(k) +
               50000ull * static_cast<uint64_t>(with) + static_cast<uint64_t>(j);
    };
    if (scene_kind >= 0) {
        const uint64_t seed = seed_of(scene_kind, scene_with, scene_j);
        const Scene s = make(scene_kind, scene_with != 0, seed);
        std::fprintf(stderr, "scene kind %d%s, seed %llu:\n", scene_kind, scene_with ? " with" : "",
                     static_cast<unsigned long long>(seed));
        print_scene(s);
        for (int w = 0; w < fam.forms; ++w) {
            const Outcome o = run(fam, s, true, "scene", w);
            std::printf("form %d: false %d misplaced %d\n", w, o.false_spots[w], o.misplaced[w]);
        }
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int total = per * fam.kinds * 2;
    const std::vector<Outcome> out = sweep::runs(total, threads, [&](int i) {
        const int k = i / (2 * per), with = (i / per) % 2, j = i % per;
        char what[64];
        std::snprintf(what, sizeof what, "kind %d%s j %d", k, with ? " with" : "", j);
        return run(fam, make(k, with != 0, seed_of(k, with, j)), verbose, what);
    });
    std::printf(
        "%s known search in interference: %d scenes per kind without and %d with a listed "
        "frame at %.0f dB 2-8 Hz away (45 s, 12 kHz), %d known, %d threads\n\n",
        fam.pi4 ? "PI4" : "KVS", per, per, kPresentDb, kKnown, threads);
    std::printf("%-18s | %s\n", "scene",
                fam.pi4
                    ? "false/misplaced without | with | listed found"
                    : "false/misplaced without own, noise | with own, noise | found own, noise");
    int sum_f[kForms] = {}, sum_m[kForms] = {}, sum_found[kForms] = {};
    for (int k = 0; k < fam.kinds; ++k) {
        int f[2][kForms] = {}, m[2][kForms] = {}, found[kForms] = {};
        for (int with = 0; with < 2; ++with)
            for (int j = 0; j < per; ++j) {
                const Outcome& o = out[static_cast<size_t>((2 * k + with) * per + j)];
                for (int w = 0; w < fam.forms; ++w) {
                    f[with][w] += o.false_spots[w];
                    m[with][w] += o.misplaced[w];
                    found[w] += o.present_found[w];
                }
            }
        std::printf("%-18s |", fam.names[k]);
        for (int with = 0; with < 2; ++with) {
            for (int w = 0; w < fam.forms; ++w) {
                std::printf(" %3d/%-3d", f[with][w], m[with][w]);
                sum_f[w] += f[with][w];
                sum_m[w] += m[with][w];
            }
            std::printf(" |");
        }
        for (int w = 0; w < fam.forms; ++w) {
            std::printf(" %3d/%d", found[w], per);
            sum_found[w] += found[w];
        }
        std::printf("\n");
    }
    std::printf("all (%d scenes): false", total);
    for (int w = 0; w < fam.forms; ++w)
        std::printf(" %d", sum_f[w]);
    std::printf(", misplaced");
    for (int w = 0; w < fam.forms; ++w)
        std::printf(" %d", sum_m[w]);
    std::printf(", listed frame found");
    for (int w = 0; w < fam.forms; ++w)
        std::printf(" %d", sum_found[w]);
    std::printf(" of %d\n", per * fam.kinds);
    if (noise > 0) {
        Family quiet = fam;
        const std::vector<Outcome> nout = sweep::runs(noise, threads, [&](int i) {
            kvsim::Rng rng(920000000ull + static_cast<uint64_t>(i), 19);
            Scene s;
            s.cfg = simrec::config(12000, kSeconds, false, 920000000ull + static_cast<uint64_t>(i));
            for (int k = 0; k < kKnown; ++k)
                std::snprintf(s.names[k], sizeof s.names[k], "%s",
                              (fam.pi4 ? random_pi4_message(rng) : random_call(rng)).c_str());
            char what[48];
            std::snprintf(what, sizeof what, "noise %d", i);
            return run(quiet, s, verbose, what);
        });
        int fs[kForms] = {}, blocks[kForms] = {};
        for (const Outcome& o : nout)
            for (int w = 0; w < fam.forms; ++w) {
                fs[w] += o.false_spots[w] + o.misplaced[w];
                blocks[w] += o.false_spots[w] + o.misplaced[w] > 0;
            }
        std::printf("noise only: %d blocks of 45 s, false spots", noise);
        for (int w = 0; w < fam.forms; ++w)
            std::printf(" %d (in %d blocks)", fs[w], blocks[w]);
        std::printf("\n");
    }
    std::printf("%.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}
