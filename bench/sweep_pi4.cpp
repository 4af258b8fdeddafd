// PI4 decode sensitivity of the whole pass through libquatro (pi4l_decode),
// in simulated recordings: 45 s at 12 kHz, one frame of a random message (a
// plausible callsign, with "/P" now and then, or a "/" locator message)
// starting anywhere a whole frame fits, nominal frequency 800 +- 150 Hz, in
// white noise. Each recording is decoded twice: blind, and by an object that
// knows 16 messages, the one sent among them. SNR steps of 1 dB from -10 dB
// down until neither way decodes anything; then noise-only recordings,
// decoded both ways, for the false spots.
//
// Usage: sweep_pi4 [recordings per step (40)] [threads (8)] [noise-only runs (1000)]
//                  [first SNR (-10)] [dB per step (1)]
#include <libquatro.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pi4_messages.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"
#include "sweep.h"

namespace {

constexpr int kRate = 12000;
constexpr double kSeconds = 45.0;
// Frame length in seconds, about 24.33, so a 45 s recording leaves some 20.6 s of play for the
// start.
constexpr double kFrame = 146.0 / 6.0;
constexpr int kKnown = 16;
constexpr int kMaxSpots = 16;
constexpr double kDtTol = 0.1;  // s: a spot of the sent message this close is the frame
constexpr double kDfTol = 3.0;  // Hz

// Lets unique_ptr release the decoder with the library's own destroy call, on each way out of the
// scope that owns it.
struct DecoderFree {
    void operator()(pi4l_decoder* d) const { pi4l_destroy(d); }
};
using Decoder = std::unique_ptr<pi4l_decoder, DecoderFree>;

// The text a spot carries for its message.
std::string spot_text(const kvdec_spot& s)
{
    // An empty call field marks a locator message. The slash is put back so that the text compares
    // equal to what random_message built.
    return s.call[0] ? std::string(s.call) : "/" + std::string(s.locator);
}

// Outcome of one decode of one recording. wrong is a subset of false_spots, so the two must not be
// added up.
struct Way {
    bool found = false;
    bool deep = false;    // found by the known-message search only
    int false_spots = 0;  // spots of another message, or elsewhere
    int wrong = 0;        // spots at the frame with another message
    double snr_err = 0.0;
};

struct Result {
    Way blind, known;
};

// Sorts the spots of one decode into w. Only the first spot that matches in text, start and
// frequency counts as the find; the rest are false spots, a repeat of the sent message included.
void tally(const std::vector<kvdec_spot>& spots, const std::string& message, double start,
           double freq, double snr, Way& w)
{
    for (const kvdec_spot& s : spots) {
        const bool here = std::fabs(s.start - start) < kDtTol && std::fabs(s.freq - freq) < kDfTol;
        if (here && spot_text(s) == message && !w.found) {
            w.found = true;
            w.deep = s.deep != 0;
            w.snr_err = s.snr - snr;
        } else {
            ++w.false_spots;
            // Adds 1 only for a spot within both tolerances of the frame; one elsewhere raises
            // false_spots alone.
            w.wrong += here;
        }
    }
}

// The buffer is handed over at full capacity and then cut to the number of spots returned. A
// negative return ends the whole program, even from a worker thread, so no rate is printed from
// failed decodes.
std::vector<kvdec_spot> decode(pi4l_decoder* d, const std::vector<float>& x)
{
    kvdec_settings s;
    pi4l_settings_default(&s);
    s.protocols = KV_PROTO_PI4;
    std::vector<kvdec_spot> spots(kMaxSpots);
    const int n =
        pi4l_decode(d, x.data(), static_cast<int>(x.size()), kRate, &s, spots.data(), kMaxSpots);
    if (n < 0) {
        std::fprintf(stderr, "sweep_pi4: %s\n", pi4l_last_error(d));
        std::exit(1);
    }
    spots.resize(static_cast<size_t>(n));
    return spots;
}

Result one(double snr, bool signal, uint64_t seed)
{
    kvsim::Rng rng(seed, 9);
    const std::string message = random_pi4_message(rng);
    std::string known = message;
    for (int k = 1; k < kKnown; ++k)
        known += " " + random_pi4_message(rng);
    const double start = (kSeconds - kFrame - 0.05) * rng.uniform();
    const double freq = 800.0 + 300.0 * (rng.uniform() - 0.5);

    std::vector<kvsim::Signal> sig;
    if (signal) {
        kvl_step step;
        pi4l_frame_step(message.c_str(), nullptr, &step);
        sig.push_back(simrec::signal(step, snr, freq, start));
    }
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(simrec::config(kRate, kSeconds, false, seed), sig, rec, &err)) {
        std::fprintf(stderr, "sweep_pi4: %s\n", err.c_str());
        std::exit(1);
    }
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    const std::string want = signal ? message : std::string();

    Result r;
    Decoder d(pi4l_create());
    tally(decode(d.get(), x), want, start, freq, snr, r.blind);
    pi4l_set_known(d.get(), known.c_str());
    tally(decode(d.get(), x), want, start, freq, snr, r.known);
    return r;
}

// Run k uses seed base + k and builds its own generator and decoder, so the workers share neither.
std::vector<Result> batch(double snr, bool signal, int count, int threads, uint64_t base)
{
    return sweep::runs(count, threads,
                       [&](int k) { return one(snr, signal, base + static_cast<uint64_t>(k)); });
}

}  // namespace

int main(int argc, char** argv)
{
    const int per_step = argc > 1 ? std::atoi(argv[1]) : 40;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const int noise_runs = argc > 3 ? std::atoi(argv[3]) : 1000;
    const double first = argc > 4 ? std::atof(argv[4]) : -10.0;
    const double db_step = argc > 5 ? std::atof(argv[5]) : 1.0;
    if (per_step < 1 || threads < 1 || noise_runs < 0 || !(db_step > 0)) {
        std::fprintf(stderr,
                     "usage: %s [recordings per step] [threads] [noise-only runs] [first SNR] "
                     "[dB per step]\n",
                     argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "PI4 pass (pi4l_decode): %d recordings per step (45 s, 12 kHz, 800 +- 150 Hz), "
        "%d threads;\nknown: an object with %d known messages, the sent one among them\n\n",
        per_step, threads, kKnown);
    std::printf(
        "SNR dB  blind   known  (deep)  wrong b/k  false b/k  SNR error blind: mean  |mean|\n");
    std::vector<double> snrs, blind_rate, known_rate;
    // Whole-dB steps print as before.
    const int decimals = db_step == std::floor(db_step) && first == std::floor(first) ? 0 : 1;
    for (int step = 0; step < 40; ++step) {
        const double snr = first - step * db_step;
        const auto res =
            batch(snr, true, per_step, threads, 1000000ull * static_cast<uint64_t>(step + 1));
        int nb = 0, nk = 0, deep = 0, wb = 0, wk = 0, fb = 0, fk = 0;
        double eb = 0.0, ab = 0.0;
        for (const auto& r : res) {
            nb += r.blind.found;
            nk += r.known.found;
            deep += r.known.found && r.known.deep;
            wb += r.blind.wrong;
            wk += r.known.wrong;
            fb += r.blind.false_spots;
            fk += r.known.false_spots;
            eb += r.blind.found ? r.blind.snr_err : 0.0;
            ab += r.blind.found ? std::fabs(r.blind.snr_err) : 0.0;
        }
        snrs.push_back(snr);
        blind_rate.push_back(static_cast<double>(nb) / per_step);
        known_rate.push_back(static_cast<double>(nk) / per_step);
        char e1[32] = "    -        -";
        if (nb)
            std::snprintf(e1, sizeof e1, "%+5.2f    %5.2f", eb / nb, ab / nb);
        std::printf("%6.*f  %5.1f%%  %5.1f%%  %5d  %4d/%-4d  %4d/%-4d            %s\n", decimals,
                    snr, 100.0 * nb / per_step, 100.0 * nk / per_step, deep, wb, wk, fb, fk, e1);
        std::fflush(stdout);
        if (nb == 0 && nk == 0)
            break;
    }
    std::printf("\n50 %% threshold: blind %.1f dB, known %.1f dB\n",
                sweep::half_rate(snrs, blind_rate), sweep::half_rate(snrs, known_rate));

    if (noise_runs > 0) {
        const auto res = batch(0.0, false, noise_runs, threads, 900000000ull);
        int fb = 0, fk = 0, rb = 0, rk = 0;
        for (const auto& r : res) {
            fb += r.blind.false_spots;
            fk += r.known.false_spots;
            rb += r.blind.false_spots > 0;
            rk += r.known.false_spots > 0;
        }
        std::printf(
            "\nNoise only: %d recordings; false spots blind %d (in %d recordings), "
            "with %d known %d (in %d recordings)\n",
            noise_runs, fb, rb, kKnown, fk, rk);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n%.0f s\n", secs);
    return 0;
}
