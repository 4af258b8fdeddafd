// Repeated PI4 frames combined, through libquatro as kavrolive calls it: a
// recording of N frames of one random message one minute apart (each with
// its own carrier phase, the beacon drifting up to +-0.002 Hz/s, 800 +- 150
// Hz) is fed in blocks of 60 s every 30 s to pi4l_decode_recent_at with a
// combining window of N - 1 minutes. The message counts as found when any
// spot of it lies at one of its frames. SNR steps of 1 dB down until nothing
// is found, for N = 1, 2, 4, 8, 16; then N = 4 with half of 8 periods
// silent, noise-only recordings of 10 minutes, and two beacons taking turns
// on one frequency (spots of a third message are false), and the time of a
// kavrolive pass on the PI4 decoder with and without a history of 8 frames.
//
// Usage: sweep_pi4comb [recordings per step (20)] [threads (6)] [noise runs (20)]
//                      [turn-taking runs (20)] [largest N (16)] [pass times (1)]
//                      [case: all, N or half (all)] [first SNR] [levels]
// A case other than all sweeps only N frames (or the half-silent 4), from the
// first SNR given for at most the levels given, so that many recordings per
// step can go to the few levels around a 50 % point found by a coarser pass.
#include <libquatro.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "opera_calls.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"
#include "sweep.h"

namespace {

constexpr int kRate = 12000;
constexpr double kFrame = 146.0 / 6.0;
constexpr double kBlock = 60.0;  // s of audio per call
constexpr double kEvery = 30.0;  // s between calls
constexpr double kPeriod = 60.0;
constexpr int kMaxSpots = 32;
constexpr double kDtTol = 0.1;
constexpr double kDfTol = 3.0;

struct DecoderFree {
    void operator()(pi4l_decoder* d) const { pi4l_destroy(d); }
};
using Decoder = std::unique_ptr<pi4l_decoder, DecoderFree>;

std::string spot_text(const kvdec_spot& s)
{
    return s.call[0] ? std::string(s.call) : "/" + std::string(s.locator);
}

struct Heard {
    kvdec_spot spot;
    int frames;
};

// Every spot of the recording, as the live loop's calls report them, each
// once.
std::vector<Heard> decode_live(const std::vector<float>& x, double window_s)
{
    Decoder d(pi4l_create());
    pi4l_set_combine(d.get(), window_s);
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    std::vector<Heard> out;
    const int64_t block = static_cast<int64_t>(kBlock * kRate);
    const int64_t every = static_cast<int64_t>(kEvery * kRate);
    const int64_t total = static_cast<int64_t>(x.size());
    for (int64_t end = std::min(block, total);; end = std::min(end + every, total)) {
        const int64_t begin = std::max<int64_t>(0, end - block);
        const bool first = end == std::min(block, total);
        kvdec_spot spots[kMaxSpots];
        const double recent = first ? static_cast<double>(end - begin) / kRate : kEvery + 1.0;
        const int n =
            pi4l_decode_recent_at(d.get(), x.data() + begin, static_cast<int>(end - begin), kRate,
                                  &s, spots, recent, kMaxSpots, static_cast<double>(end) / kRate);
        if (n < 0) {
            std::fprintf(stderr, "sweep_pi4comb: %s\n", pi4l_last_error(d.get()));
            std::exit(1);
        }
        for (int k = 0; k < n; ++k) {
            Heard h{spots[k], pi4l_spot_frames(d.get(), k)};
            h.spot.start += static_cast<double>(begin) / kRate;
            // The overlap of consecutive calls reports a frame twice.
            bool again = false;
            for (const Heard& o : out)
                again = again || (spot_text(o.spot) == spot_text(h.spot) &&
                                  std::fabs(o.spot.start - h.spot.start) < 1.0);
            if (!again)
                out.push_back(h);
        }
        if (end == total)
            break;
    }
    return out;
}

struct Result {
    bool found = false;
    bool combined = false;  // found only by a combined decode
    int false_spots = 0;    // spots of another message
    int misplaced = 0;      // spots of the message away from its frames
};

// One beacon: frames at the starts given, all at snr, the rest silent.
Result one(double snr, const std::vector<double>& starts, double seconds, double window_s,
           uint64_t seed)
{
    kvsim::Rng rng(seed, 11);
    const std::string message = random_call(rng);
    const double freq = 800.0 + 300.0 * (rng.uniform() - 0.5);
    const double drift = 0.004 * (rng.uniform() - 0.5);
    kvl_step step;
    pi4l_frame_step(message.c_str(), nullptr, &step);
    std::vector<kvsim::Signal> sig;
    for (double t : starts)
        if (snr > -99)
            sig.push_back(simrec::signal(step, snr, freq + drift * t, t, drift));
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(simrec::config(kRate, seconds, false, seed), sig, rec, &err)) {
        std::fprintf(stderr, "sweep_pi4comb: %s\n", err.c_str());
        std::exit(1);
    }
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    Result r;
    bool single = false;
    for (const Heard& h : decode_live(x, window_s)) {
        bool at_frame = false;
        for (double t : starts)
            at_frame = at_frame || (std::fabs(h.spot.start - t) < kDtTol &&
                                    std::fabs(h.spot.freq - (freq + drift * t)) < kDfTol);
        if (snr > -99 && at_frame && spot_text(h.spot) == message) {
            r.found = true;
            single = single || h.frames == 1;
        } else {
            const bool ours = snr > -99 && spot_text(h.spot) == message;
            ++(ours ? r.misplaced : r.false_spots);
            std::fprintf(stderr,
                         "%s seed %llu (%.1f dB, %zu frames of %s at %.1f Hz from %.2f s): %s at "
                         "%.2f s %.1f Hz N=%d\n",
                         ours ? "misplaced" : "false", static_cast<unsigned long long>(seed), snr,
                         starts.size(), message.c_str(), freq, starts.empty() ? 0.0 : starts[0],
                         spot_text(h.spot).c_str(), h.spot.start, h.spot.freq, h.frames);
        }
    }
    r.combined = r.found && !single;
    return r;
}

// N frames one minute apart (present[k] false: period k silent), the first
// 1 to 6 s into the recording.
Result repeated(double snr, const std::vector<bool>& present, uint64_t seed)
{
    kvsim::Rng rng(seed, 12);
    const double t0 = 1.0 + 5.0 * rng.uniform();
    std::vector<double> starts;
    for (size_t k = 0; k < present.size(); ++k)
        if (present[k])
            starts.push_back(t0 + kPeriod * static_cast<double>(k));
    const double span = kPeriod * static_cast<double>(present.size() - 1);
    return one(snr, starts, t0 + span + kFrame + 2.0, span, seed);
}

// Two beacons on one frequency taking turns minute by minute for 10 minutes,
// each at its own SNR from -30 to -20 dB: a spot of any third message, or of
// A or B away from its frames, is false.
int turn_taking(uint64_t seed)
{
    kvsim::Rng rng(seed, 13);
    const std::string a = random_call(rng), b = random_call(rng);
    const double freq = 800.0 + 300.0 * (rng.uniform() - 0.5);
    const double t0 = 1.0 + 5.0 * rng.uniform();
    const double snr_a = -30.0 + 10.0 * rng.uniform(), snr_b = -30.0 + 10.0 * rng.uniform();
    kvl_step sa, sb;
    pi4l_frame_step(a.c_str(), nullptr, &sa);
    pi4l_frame_step(b.c_str(), nullptr, &sb);
    std::vector<kvsim::Signal> sig;
    for (int k = 0; k < 10; ++k)
        sig.push_back(simrec::signal(k % 2 ? sb : sa, k % 2 ? snr_b : snr_a,
                                     freq + 2.0 * (rng.uniform() - 0.5), t0 + kPeriod * k));
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(simrec::config(kRate, 610.0 + t0, false, seed), sig, rec, &err)) {
        std::fprintf(stderr, "sweep_pi4comb: %s\n", err.c_str());
        std::exit(1);
    }
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    int bad = 0;
    for (const Heard& h : decode_live(x, 540.0)) {
        const std::string t = spot_text(h.spot);
        bool ok = false;
        for (int k = 0; k < 10; ++k)
            ok = ok || (t == (k % 2 ? b : a) && std::fabs(h.spot.start - (t0 + kPeriod * k)) < 1.0);
        if (!ok)
            std::fprintf(stderr,
                         "turn-taking seed %llu: %s at %.2f s N=%d (A %s %.1f dB, B %s %.1f dB, "
                         "first frame %.2f s)\n",
                         static_cast<unsigned long long>(seed), t.c_str(), h.spot.start, h.frames,
                         a.c_str(), snr_a, b.c_str(), snr_b, t0);
        bad += !ok;
    }
    return bad;
}

// kavrolive's pass on the PI4 decoder: 45 s blocks every 3 s (frames ended in
// the last 4 s) over 8 frames one minute apart at -27 dB; the mean and the
// longest call in ms, combining off (window 0) or over 7 minutes.
void pass_times(double window_s, double* mean_ms, double* max_ms, int* combined)
{
    std::vector<bool> present(8, true);
    kvsim::Rng rng(77, 12);
    std::vector<kvsim::Signal> sig;
    kvl_step step;
    pi4l_frame_step("DL1ABC", nullptr, &step);
    for (int k = 0; k < 8; ++k)
        sig.push_back(simrec::signal(step, -27.0, 800.0, 2.5 + kPeriod * k));
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(simrec::config(kRate, 2.5 + 7 * kPeriod + kFrame + 4.0, false, 77), sig, rec,
                       &err)) {
        std::fprintf(stderr, "sweep_pi4comb: %s\n", err.c_str());
        std::exit(1);
    }
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    Decoder d(pi4l_create());
    pi4l_set_combine(d.get(), window_s);
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    const int64_t block = 45 * kRate, every = 3 * kRate;
    double total = 0, longest = 0;
    int calls = 0;
    *combined = 0;
    for (int64_t end = block; end <= static_cast<int64_t>(x.size()); end += every) {
        kvdec_spot spots[kMaxSpots];
        const auto t0 = std::chrono::steady_clock::now();
        const int n = pi4l_decode_recent_at(
            d.get(), x.data() + (end - block), static_cast<int>(block), kRate, &s, spots,
            calls == 0 ? 45.0 : 4.0, kMaxSpots, static_cast<double>(end) / kRate);
        const double ms =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
        for (int k = 0; k < n; ++k)
            *combined += pi4l_spot_frames(d.get(), k) > 1;
        if (calls > 0) {  // the first pass decodes its whole block
            total += ms;
            longest = std::max(longest, ms);
        }
        ++calls;
    }
    *mean_ms = total / (calls - 1);
    *max_ms = longest;
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 20;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 6;
    const int noise_runs = argc > 3 ? std::atoi(argv[3]) : 20;
    const int turn_runs = argc > 4 ? std::atoi(argv[4]) : 20;
    const int largest = argc > 5 ? std::atoi(argv[5]) : 16;
    const bool speed = argc > 6 ? std::atoi(argv[6]) != 0 : true;
    const std::string only = argc > 7 ? argv[7] : "all";
    const bool half_only = only == "half";
    const int only_n = only == "all" || half_only ? 0 : std::atoi(only.c_str());
    const bool first_given = argc > 8;
    const double first_snr = first_given ? std::atof(argv[8]) : 0.0;
    const int levels = argc > 9 ? std::atoi(argv[9]) : 30;
    if (per_step < 1 || threads < 1 || noise_runs < 0 || turn_runs < 0 || largest < 1 ||
        (only != "all" && !half_only && only_n < 1) || levels < 1) {
        std::fprintf(stderr,
                     "usage: %s [recordings per step] [threads] [noise runs] [turn-taking runs] "
                     "[largest N] [pass times 0|1] [all|N|half] [first SNR] [levels]\n",
                     argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "PI4 frames combined (pi4l_decode_recent_at, 60 s blocks every 30 s): %d "
        "recordings per step, %d threads\n\n",
        per_step, threads);
    auto sweep_of = [&](const char* label, const std::vector<bool>& present, double first) {
        std::printf("%s\nSNR dB  found  (combined only)  false  misplaced\n", label);
        std::vector<double> snrs, rate;
        // The recordings of a level are the same whichever level the sweep starts at.
        const double base = first;
        if (first_given)
            first = first_snr;
        for (int step = 0; step < levels; ++step) {
            const double snr = first - step;
            const auto level = static_cast<uint64_t>(std::lround(base - snr));
            const auto res = sweep::runs(per_step, threads, [&](int k) {
                return repeated(
                    snr, present,
                    1000000ull * (level + 1) + static_cast<uint64_t>(k) + 7919ull * present.size());
            });
            int found = 0, comb = 0, fa = 0, off = 0;
            for (const Result& r : res) {
                found += r.found;
                comb += r.combined;
                fa += r.false_spots;
                off += r.misplaced;
            }
            snrs.push_back(snr);
            rate.push_back(static_cast<double>(found) / per_step);
            std::printf("%6.1f  %5.1f%%  %5d            %5d  %5d\n", snr, 100.0 * found / per_step,
                        comb, fa, off);
            std::fflush(stdout);
            if (found == 0)
                break;
        }
        const double half = sweep::half_rate(snrs, rate);
        std::printf("50 %% point: %.1f dB\n\n", half);
        return half;
    };
    std::vector<int> ns;
    for (int n = 1; n <= largest && !half_only; n *= 2)
        if (only_n == 0 || n == only_n)
            ns.push_back(n);
    if (only_n > 0 && ns.empty())
        ns.push_back(only_n);
    std::vector<double> halves;
    for (int n : ns) {
        char label[64];
        std::snprintf(label, sizeof label, "N = %d frames, one minute apart", n);
        halves.push_back(sweep_of(label, std::vector<bool>(static_cast<size_t>(n), true),
                                  -22.0 - 1.5 * std::log2(n)));
    }
    std::printf("N   50 %% point   dB per doubling (from N / 2)\n");
    for (size_t k = 0; k < ns.size(); ++k) {
        if (k == 0)
            std::printf("%-3d %6.1f dB\n", ns[k], halves[k]);
        else
            std::printf("%-3d %6.1f dB   %5.2f\n", ns[k], halves[k], halves[k - 1] - halves[k]);
    }
    if ((largest >= 4 && only == "all") || half_only) {
        // 4 frames in 8 periods, the last present: silent ones cost their noise.
        const std::vector<bool> half{true, false, true, true, false, false, false, true};
        const double h = sweep_of("N = 4 frames in 8 periods (half silent)", half, -24.0);
        if (half_only)
            std::printf("half silent: %.1f dB\n\n", h);
        else
            std::printf("half silent: %.1f dB, %+.2f dB against 4 frames in a row\n\n", h,
                        h - halves[2]);
    }
    if (noise_runs > 0) {
        const auto res = sweep::runs(noise_runs, threads, [&](int k) {
            return one(-100.0, {}, 600.0, 540.0, 900000000ull + static_cast<uint64_t>(k));
        });
        int fa = 0, with = 0;
        for (const Result& r : res) {
            fa += r.false_spots;
            with += r.false_spots > 0;
        }
        std::printf(
            "Noise only: %d recordings of 10 minutes, window 9 minutes: %d false spots "
            "(in %d recordings)\n",
            noise_runs, fa, with);
    }
    if (turn_runs > 0) {
        const auto res = sweep::runs(turn_runs, threads, [&](int k) {
            return turn_taking(800000000ull + static_cast<uint64_t>(k));
        });
        int bad = 0, with = 0;
        for (int r : res) {
            bad += r;
            with += r > 0;
        }
        std::printf(
            "Turn-taking: %d recordings of two beacons (-30 to -20 dB) on one "
            "frequency, window 9 minutes: %d spots of a third message or off their "
            "frames (in %d recordings)\n",
            turn_runs, bad, with);
    }
    if (speed) {
        double mean0, max0, mean1, max1;
        int c0, c1;
        pass_times(0.0, &mean0, &max0, &c0);
        pass_times(7 * kPeriod, &mean1, &max1, &c1);
        std::printf(
            "\nPass (45 s every 3 s, 8 frames at -27 dB, one thread): off %.0f ms mean, "
            "%.0f ms longest; 7-minute window %.0f ms mean, %.0f ms longest (%d combined "
            "spots)\n",
            mean0, max0, mean1, max1, c1);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
