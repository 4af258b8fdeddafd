/*
 * Turns beacon signals and a configuration into a noisy recording, held in memory or written
 * straight to a WAV file. check, render and render_to_file share one path: Stream::open validates
 * the input, plans the static crashes and builds a Source per signal, and Stream::next then gives
 * consecutive blocks (check stops after open). Within a block the sources that overlap it add
 * their frames, shifted to the carrier and faded, before noise and crashes go on top.
 * Transmitters, generators and the file position only move forward, so blocks have to be taken in
 * file order. The step builders fill the kvl_step a Signal carries, and repeat_signal turns one
 * Signal into a series.
 */
#include "sim/sim.h"

#include "tx/kvtx_internal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

#include "core/wavwrite.h"
#include "kavro/kavro.h"
#include "opera/kvcenc.h"
#include "pi4/pi4enc.h"

namespace kvsim {
namespace {

using cplx = std::complex<double>;

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Source::fa and Source::fb are resized to this length in add_signal, so no single kvtx_render
// call may ask for more.
constexpr int kBlock = 4096;                         // transmitter samples per render call
constexpr int64_t kFileBlock = 65536;                // file samples per stream step
constexpr int kPaths = 64;                           // phasors of one fading or spread process
// Signals use streams index + 1 and the noise uses stream 0, so the two crash streams sit far
// above them: a clash would take over three billion signals.
constexpr uint64_t kCrashStream = 0xC2A5'0001;       // static crashes: times and levels
constexpr uint64_t kCrashNoiseStream = 0xC2A5'0002;  // static crashes: their noise
constexpr double kMaxSeconds = 86400.0;

// Advances the caller's x by a fixed odd step and returns a mixed copy of it. The mixing is
// reversible, so successive calls give distinct values.
uint64_t splitmix64(uint64_t& x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// k must be 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit value.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Fraction of a cycle count, so that phases stay exact over long frames.
double frac(double cycles) { return cycles - std::floor(cycles); }

struct TxDelete {
    void operator()(kvtx_transmitter* tx) const { kvtx_destroy(tx); }
};
using TxPtr = std::unique_ptr<kvtx_transmitter, TxDelete>;

// Multiplicative channel of unit mean power: g(t) = sum_m e^(j(2 pi f_m t + psi_m)) / sqrt(M)
// with f_m ~ N(0, (width / 2)^2), a Gaussian Doppler spectrum of width 2 sigma
// and, with M = 64 paths, a Rayleigh amplitude. Evaluated on a grid of 64
// points per cycle of its fastest path and interpolated linearly.
struct Process {
    bool on = false;
    double f[kPaths]{};
    double psi[kPaths]{};
    double step_s = 1.0;
    // Times passed to at() are never negative, so -2 can match neither k nor k - 1 and the first
    // call evaluates both grid points.
    int64_t k0 = -2;
    cplx g0, g1;

    // A process that is off returns before drawing anything. Fading and spread of a signal share
    // one generator, fading first, so switching fading on or off also changes that signal's
    // spread, but not other signals.
    void init(double width, Rng& rng, int rate)
    {
        on = width > 0;
        if (!on)
            return;
        // Starting at width / 2 keeps fmax above zero even if the drawn Doppler shifts are all
        // tiny, so the division below is defined.
        double fmax = width / 2;
        for (int m = 0; m < kPaths; ++m) {
            f[m] = width / 2 * rng.gauss();
            psi[m] = kTwoPi * rng.uniform();
            fmax = std::max(fmax, std::fabs(f[m]));
        }
        // The grid is never finer than the sample spacing. For a width of 1 Hz fmax is at least
        // 0.5, so the step is at most 1/32 s.
        step_s = std::max(1.0 / (64.0 * fmax), 1.0 / rate);
    }

    // Depends only on k, not on earlier calls, so a grid point has the same value wherever a block
    // happens to start.
    cplx eval(int64_t k) const
    {
        const double t = (double)k * step_s;
        cplx g;
        for (int m = 0; m < kPaths; ++m) {
            const double a = kTwoPi * frac(f[m] * t) + psi[m];
            g += cplx(std::cos(a), std::sin(a));
        }
        // 64 unit phasors with independent random phases have a mean power of 64; dividing by 8
        // brings it to 1, so fading does not shift the average SNR.
        return g / std::sqrt((double)kPaths);
    }

    // Keeps the two grid points around t. Moving to the next interval costs one eval, staying in
    // it none, and a jump two, so rising times are the cheap case. With a step of 1/32 s, t = 0.05
    // gives u = 1.6: k = 1 and a weight of 0.6 on g1.
    cplx at(double t)
    {
        const double u = t / step_s;
        const int64_t k = (int64_t)std::floor(u);
        if (k == k0 + 1) {
            g0 = g1;
            g1 = eval(k + 1);
        } else if (k != k0) {
            g0 = eval(k);
            g1 = eval(k + 1);
        }
        k0 = k;
        return g0 + (g1 - g0) * (u - (double)k);
    }
};

// One signal being rendered. Transmitter b renders the same frame d samples
// later than a, after a pause at rate / 4 Hz with d = 1 mod 4, so its phase
// is a quarter cycle ahead: b + j a = envelope x e^(j phase) exactly.
struct Source {
    TxPtr a, b;
    Placed pl;
    double df = 0.0;     // carrier minus the transmitter tone, Hz
    double drift = 0.0;  // Hz/s
    int64_t next = 0;    // next frame sample the transmitters give
    Process fade, spread;
    std::vector<float> fa, fb;

    // Renders frame samples [n0, n0 + n) into x (and q), adding.
    void add(int64_t n0, int64_t n, int rate, bool iq, double* x, double* q)
    {
        // The transmitters cannot seek, so skipped samples are rendered and thrown away. This is
        // how a frame with a negative start reaches file sample 0. For the same reason n0 must not
        // lie before next.
        while (next < n0) {  // frame began before this block: skip to it
            const int k = (int)std::min<int64_t>(kBlock, n0 - next);
            kvtx_render(a.get(), fa.data(), k);
            kvtx_render(b.get(), fb.data(), k);
            next += k;
        }
        for (int64_t done = 0; done < n;) {
            const int k = (int)std::min<int64_t>(kBlock, n - done);
            kvtx_render(a.get(), fa.data(), k);
            kvtx_render(b.get(), fb.data(), k);
            for (int j = 0; j < k; ++j) {
                const double t = (double)(next + j) / rate;
                // Drift is a linear change of frequency, so its phase is the integral, half the
                // drift times t squared. Time counts from the frame start, not the file start.
                const double ang = pl.phase + kTwoPi * frac(df * t + 0.5 * drift * t * t);
                // a carries the sine and b, a quarter cycle ahead, the cosine, hence fb is the
                // real part. The product then has a single-sided spectrum, and shifting it by df
                // leaves no mirror image.
                cplx y = pl.amplitude * cplx(fb[j], fa[j]) * cplx(std::cos(ang), std::sin(ang));
                if (fade.on)
                    y *= fade.at(t);
                if (spread.on)
                    y *= spread.at(t);
                x[done + j] += y.real();
                if (iq)
                    q[done + j] += y.imag();
            }
            next += k;
            done += k;
        }
    }
};

// Callback for cw_walk: ctx points to a double that sums the lengths of the key-down elements;
// gaps add nothing.
int cw_keyed(void* ctx, int key, double, double length)
{
    if (key)
        *(double*)ctx += length;
    return 0;
}

// Share of the step's duration that the carrier is keyed; lowest and highest
// tone relative to the carrier. False for a step the simulator cannot key.
bool keying(const kvl_step& s, double& keyed, double& lo, double& hi)
{
    lo = hi = 0.0;
    keyed = 0.0;
    if (s.kind == KVL_STEP_CARRIER) {
        keyed = 1.0;
    } else if (s.kind == KVL_STEP_CW) {
        double down = 0.0;
        const int units = cw_walk(&s, cw_keyed, &down);
        if (units > 0)
            keyed = down / units;
    } else if (s.kind == KVL_STEP_FRAME) {
        // A bad count is the transmitter's to report; only read what exists.
        const int n = std::clamp(s.count, 0, 324);
        int on = 0, top = 0;
        for (int i = 0; i < n; ++i) {
            on += s.symbols[i] != 0;
            top = std::max<int>(top, s.symbols[i]);
        }
        // The spacing decides the meaning of the symbols. With spacing they select tones and the
        // carrier is on throughout; without it a nonzero symbol is key down, so 120 ones in 239
        // chips give 0.502. Only the highest symbol used counts for hi.
        if (s.spacing > 0) {
            keyed = 1.0;
            lo = s.offset;
            hi = s.offset + s.spacing * top;
        } else {
            keyed = n > 0 ? (double)on / n : 0.0;
        }
    } else {
        return false;
    }
    return true;
}

bool finite(double v) { return std::isfinite(v); }

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

// One static crash: its first sample, starting amplitude (RMS per rail) and
// decay per sample.
struct Crash {
    int64_t first;
    int64_t last;  // past this the envelope is below 1e-3 of the start
    double amplitude;
    double decay;
};

// State of one rendering pass. open() must succeed before next() is called; the generator seeds
// given here are placeholders that open() replaces.
struct Stream {
    Config cfg;
    int64_t total = 0;
    int64_t pos = 0;
    double n0 = 0.0;
    Rng noise{1, 0};
    Rng crash_noise{1, 0};
    std::vector<Source> src;
    std::vector<Crash> crashes;  // by first sample
    size_t crash_next = 0;       // first crash not yet wholly past

    bool fail(std::string* err, const std::string& text)
    {
        if (err)
            *err = text;
        // Drops the sources already built, so a failed open leaves no half-prepared signals
        // behind.
        src.clear();
        return false;
    }

    bool open(const Config& c, const std::vector<Signal>& signals, std::string* err)
    {
        cfg = c;
        if (c.rate < 8000 || c.rate > 384000)
            return fail(err, "sample rate out of range (8000-384000 Hz)");
        if (!finite(c.seconds) || c.seconds <= 0 || c.seconds > kMaxSeconds)
            return fail(err, "length out of range (0-86400 s)");
        if (!finite(c.noise_rms) || c.noise_rms <= 0 || c.noise_rms > 1)
            return fail(err, "noise RMS out of range (0 < rms <= 1)");
        total = std::max<int64_t>(1, std::llround(c.seconds * c.rate));
        pos = 0;
        // With the default RMS of 0.05 at 12000 Hz this is 2 x 0.0025 / 12000 = 4.17e-7 per Hz.
        // add_signal needs it to turn an SNR into a power.
        n0 = 2.0 * c.noise_rms * c.noise_rms / c.rate;
        noise = Rng(c.seed, 0);
        // crash_ms is range-checked only when crashes are on, but it must be finite either way.
        if (!finite(c.crash_rate) || !finite(c.crash_db) || !finite(c.crash_ms) ||
            c.crash_rate < 0 || c.crash_rate > 100 || c.crash_db < -20 || c.crash_db > 80 ||
            (c.crash_rate > 0 && (c.crash_ms < 0.1 || c.crash_ms > 1000)))
            return fail(err, "static crashes out of range (0-100 per s, -20-80 dB, 0.1-1000 ms)");
        // Needs total and the checked crash values, so it has to come after them.
        plan_crashes();
        src.clear();
        src.reserve(signals.size());
        for (size_t i = 0; i < signals.size(); ++i) {
            std::string e;
            if (!add_signal(signals[i], i, e))
                return fail(err, "signal " + std::to_string(i + 1) + ": " + e);
        }
        return true;
    }

    // Builds the transmitter pair, places the frame in the file and sets its level. On failure it
    // returns false with the reason in e and adds nothing to src; the index selects the random
    // stream of the signal.
    bool add_signal(const Signal& sg, size_t index, std::string& e)
    {
        if (!finite(sg.snr_db) || !finite(sg.freq_hz) || !finite(sg.start_s) ||
            !finite(sg.drift_hz_s) || std::fabs(sg.start_s) > kMaxSeconds) {
            e = "SNR, frequency, start and drift must be finite (|start| <= 86400 s)";
            return false;
        }
        if (!finite(sg.fading_bw_hz) || !finite(sg.spread_hz) || sg.fading_bw_hz < 0 ||
            sg.spread_hz < 0 || sg.fading_bw_hz > 1000 || sg.spread_hz > 1000) {
            e = "fading bandwidth and spread out of range (0-1000 Hz)";
            return false;
        }
        double keyed, lo, hi;
        if (!keying(sg.step, keyed, lo, hi)) {
            e = "only frame, carrier and CW steps can be simulated";
            return false;
        }
        const int rate = cfg.rate;
        const double quarter = rate / 4.0;
        // Transmitter tone: the tone band centred on rate / 4, on a 1/64 Hz grid
        // so that the float segment frequency is exactly this value.
        const double tone = quarter - std::round((lo + hi) / 2 * 64.0) / 64.0;
        kvl_tx_settings set;
        kvtx_settings_default(&set);
        set.rate = rate;
        set.tone = quarter;
        set.level = 1.0;

        Source s;
        s.a.reset(kvtx_create());
        s.b.reset(kvtx_create());
        if (!s.a || !s.b) {
            e = "out of memory";
            return false;
        }
        kvl_step steps[2]{};
        steps[0].kind = KVL_STEP_PAUSE;
        // The pause is at least 50 ms, rounded up to a multiple of four samples plus one. At 12000
        // Hz that is 601 samples; at a quarter cycle each they make 150.25 cycles, which is the
        // quarter cycle b needs.
        const int64_t d = (int64_t)std::ceil(0.05 * rate / 4.0) * 4 + 1;
        steps[0].seconds = (double)d / rate;
        steps[0].tone = quarter;
        steps[1] = sg.step;
        steps[1].tone = tone;
        if (kvtx_start(s.a.get(), &set, &steps[1], 1) != 0) {
            e = kvtx_error(s.a.get());
            return false;
        }
        if (kvtx_start(s.b.get(), &set, steps, 2) != 0) {
            e = kvtx_error(s.b.get());
            return false;
        }
        // Tested after both starts so that a step the transmitter rejects is reported in its own
        // words. From here on keyed is above zero and can be a divisor.
        if (keyed <= 0) {
            e = "the frame has no keyed symbols";
            return false;
        }
        // Must run before b renders its first sample, because it moves the starts of b's segments.
        align(*s.a, *s.b, d);
        s.fa.resize(kBlock);
        s.fb.resize(kBlock);
        // Afterwards both transmitters stand at frame sample 0, which is what Source::next = 0
        // means.
        for (int64_t left = d; left > 0;) {  // b: past the pause
            const int k = (int)std::min<int64_t>(kBlock, left);
            kvtx_render(s.b.get(), s.fb.data(), k);
            left -= k;
        }

        s.pl.samples = s.a->end;
        s.pl.seconds = kvtx_step_seconds(&sg.step);
        s.pl.first = std::llround(sg.start_s * rate);
        s.pl.keyed_fraction = keyed;
        // Source::add shifts by this amount. A 1500 Hz signal made at 2765.625 Hz is moved by
        // -1265.625 Hz.
        s.df = sg.freq_hz - tone;
        s.drift = sg.drift_hz_s;

        // The signed total drift widens only the side it moves towards: -0.5 Hz/s over 60 s lowers
        // f_lo by 30 Hz and leaves f_hi alone. The limits apply to the tone frequencies, and a
        // tone exactly on a band edge is refused.
        const double span = sg.drift_hz_s * (double)s.pl.samples / rate;
        const double f_lo = sg.freq_hz + lo + std::min(0.0, span);
        const double f_hi = sg.freq_hz + hi + std::max(0.0, span);
        const double band_lo = cfg.iq ? -rate / 2.0 : 0.0;
        if (f_lo <= band_lo || f_hi >= rate / 2.0) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "tones from %.2f to %.2f Hz leave the band %.0f to %.0f Hz", f_lo, f_hi,
                          band_lo, rate / 2.0);
            e = buf;
            return false;
        }

        // The order of draws is fixed: phase, fading, spread. Changing it would give different
        // recordings for the same seed.
        Rng rng(cfg.seed, index + 1);
        const double drawn = kTwoPi * rng.uniform();
        s.pl.phase = std::isnan(sg.phase_rad) ? drawn : sg.phase_rad;
        s.fade.init(sg.fading_bw_hz, rng, rate);
        s.spread.init(sg.spread_hz, rng, rate);

        // For -10 dB at N0 = 4.17e-7, p is 0.1 x 4.17e-7 x 2500 = 1.04e-4. An on-off frame keyed
        // 120/239 of the time needs 2.07e-4 while keyed to reach that average, so in real audio
        // the amplitude is sqrt(4.15e-4) = 0.0204.
        const double p = snr_power(sg.snr_db, n0);
        s.pl.carrier_power = cfg.carrier_on_snr ? p : p / keyed;
        s.pl.amplitude = std::sqrt(cfg.iq ? s.pl.carrier_power : 2.0 * s.pl.carrier_power);
        // An overflowing power would turn the silent samples into NaN (inf x 0),
        // an underflowing one would drop the signal without a word.
        if (!finite(s.pl.amplitude) || !(s.pl.amplitude > 0)) {
            e = "signal level out of range (SNR too far from the noise RMS)";
            return false;
        }
        src.push_back(std::move(s));
        return true;
    }

    // Poisson times over the file, each with its level; the noise of the
    // bursts is drawn sample by sample in file order (crash_noise).
    void plan_crashes()
    {
        crashes.clear();
        crash_next = 0;
        crash_noise = Rng(cfg.seed, kCrashNoiseStream);
        if (!(cfg.crash_rate > 0) || !cfg.noise)
            return;
        Rng when(cfg.seed, kCrashStream);
        const double per_sample = cfg.crash_rate / cfg.rate;
        const double tau = cfg.crash_ms * 1e-3 * cfg.rate;  // samples
        // Samples until the envelope falls to 1/1000, tau x ln 1000. For 10 ms at 12000 Hz tau is
        // 120 and the span 829.
        const int64_t span = static_cast<int64_t>(std::ceil(tau * std::log(1e3)));
        const double mean_power =
            cfg.noise_rms * cfg.noise_rms * std::pow(10.0, cfg.crash_db / 10.0);
        double t = 0.0;
        for (;;) {
            // Exponential gap between crashes. uniform() can return 0 but not 1, so the logarithm
            // stays finite. At one crash per second and 12000 Hz, a draw of 0.5 gives a gap of
            // 8318 samples.
            t += -std::log(1.0 - when.uniform()) / per_sample;
            if (t >= static_cast<double>(total))
                break;
            Crash c;
            c.first = static_cast<int64_t>(t);
            c.last = c.first + span;
            // The second exponential draw scales the power, so single crashes vary while their
            // mean stays at mean_power.
            c.amplitude = std::sqrt(mean_power * -std::log(1.0 - when.uniform()));
            c.decay = std::exp(-1.0 / tau);
            crashes.push_back(c);
        }
    }

    // Adds the crashes to samples pos .. pos + n - 1.
    void add_crashes(int64_t n, double* x, double* q)
    {
        // The crashes have equal spans and rising first samples, so they also end in order and
        // those before crash_next can be dropped for good.
        while (crash_next < crashes.size() && crashes[crash_next].last < pos)
            ++crash_next;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t at = pos + i;
            for (size_t k = crash_next; k < crashes.size() && crashes[k].first <= at; ++k) {
                const Crash& c = crashes[k];
                // A finished crash is skipped without a draw, and the loop goes on because a later
                // one may still be sounding. Overlapping crashes each draw their own noise, in
                // list order, so the result does not depend on the block size.
                if (at > c.last)
                    continue;
                const double a = c.amplitude * std::pow(c.decay, static_cast<double>(at - c.first));
                x[i] += a * crash_noise.gauss();
                if (cfg.iq)
                    q[i] += a * crash_noise.gauss();
            }
        }
    }

    // b's segments must be a's shifted by d samples. Rounding of the start
    // times can differ by one sample where a start falls on half a sample;
    // a's samples are the reference.
    static void align(const kvtx_transmitter& a, kvtx_transmitter& b, int64_t d)
    {
        // b should hold exactly one segment more than a, the pause. With any other count the
        // segments cannot be paired, and b stays as kvtx_start left it.
        if (b.segs.size() != a.segs.size() + 1)
            return;
        for (size_t j = 0; j < a.segs.size(); ++j)
            b.segs[j + 1].start = a.segs[j].start + d;
        b.total = a.total + d;
        b.end = b.total + b.ramp;
    }

    // The next n file samples: x (and q) overwritten; sx, sq (may be null) get the signals alone.
    void next(int64_t n, double* x, double* q, double* sx, double* sq)
    {
        std::fill(x, x + n, 0.0);
        if (cfg.iq)
            std::fill(q, q + n, 0.0);
        for (Source& s : src) {
            // Cuts the frame to the block. With pos = 65536, n = 65536 and a frame starting at
            // 100000, from is 100000 and to 131072: 31072 samples from frame sample 0 land at x +
            // 34464.
            const int64_t from = std::max(pos, s.pl.first);
            const int64_t to = std::min(pos + n, s.pl.first + s.pl.samples);
            if (from < to)
                s.add(from - s.pl.first, to - from, cfg.rate, cfg.iq, x + (from - pos),
                      cfg.iq ? q + (from - pos) : nullptr);
        }
        // Copied before any noise is added, which is what makes sx and sq the clean signal sum.
        if (sx)
            std::copy(x, x + n, sx);
        if (sq && cfg.iq)
            std::copy(q, q + n, sq);
        if (cfg.noise) {
            const double r = cfg.noise_rms;
            for (int64_t i = 0; i < n; ++i) {
                x[i] += r * noise.gauss();
                if (cfg.iq)
                    q[i] += r * noise.gauss();
            }
            if (!crashes.empty())
                add_crashes(n, x, q);
        }
        pos += n;
    }

    void placed(std::vector<Placed>& out) const
    {
        out.clear();
        for (const Source& s : src)
            out.push_back(s.pl);
    }
};

// Both file writers call this first, before any signal is set up or file created.
bool check_container(bool iq, bool float32, bool rf64, std::string* err)
{
    if (!iq && (float32 || rf64)) {
        if (err)
            *err = "float32 and RF64 are for I/Q recordings (real audio is 16-bit RIFF)";
        return false;
    }
    return true;
}

}  // namespace

// Stream 0 starts from the seed itself. The four words come from successive splitmix64 calls and
// are distinct, so the state can never be all zeros, in which xoshiro256** would be stuck.
Rng::Rng(uint64_t seed, uint64_t stream)
{
    uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ull);
    for (uint64_t& w : s)
        w = splitmix64(x);
}

uint64_t Rng::next()
{
    const uint64_t r = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
}

// Takes the top 53 bits, as many as a double holds exactly; the largest result is 1 - 2^-53.
double Rng::uniform() { return (double)(next() >> 11) * 0x1.0p-53; }

// Two uniforms give two values; the sine half waits in spare for the next call. Every second call
// therefore leaves the underlying generator untouched, which matters when gauss() and uniform()
// are mixed on one Rng.
double Rng::gauss()
{
    if (have_spare) {
        have_spare = false;
        return spare;
    }
    const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare = r * std::sin(kTwoPi * u2);
    have_spare = true;
    return r * std::cos(kTwoPi * u2);
}

double snr_power(double snr_db, double n0) { return std::pow(10.0, snr_db / 10.0) * n0 * 2500.0; }

bool opera_step(const std::string& call, double mode, kvl_step& step)
{
    step = kvl_step{};
    static const double modes[] = {0.5, 1, 2, 4, 8, 16, 32};
    // The exact comparison works because all these modes are exactly representable as doubles.
    if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes))
        return false;
    uint8_t chips[KVC_CHIPS];
    char norm[8] = {};
    if (call.size() > 31 || kvc_encode(call.c_str(), chips, norm) != 0)
        return false;
    step.kind = KVL_STEP_FRAME;
    step.proto = 1;
    step.count = KVC_CHIPS;
    // Mode 2 gives 0.512 s chips. spacing stays 0 from the cleared step, so keying() treats the
    // frame as on-off keyed.
    step.symbol_seconds = 0.256 * mode;
    std::memcpy(step.symbols, chips, KVC_CHIPS);
    // The label is the normalised callsign without its padding blanks.
    std::string label = norm;
    // An all-blank label is handled too: the first erase empties it, and the second then erases
    // from position 0 of an empty string.
    label.erase(0, label.find_first_not_of(' '));
    label.erase(label.find_last_not_of(' ') + 1);
    std::snprintf(step.text, sizeof step.text, "%s", label.c_str());
    return true;
}

bool kavro_step(const std::string& call, const std::string& locator, kvl_step& step)
{
    step = kvl_step{};
    const int type = locator.empty() ? KV_KVS : KV_KVL;
    std::string label = upper(call) + (locator.empty() ? "" : " " + upper(locator));
    if (label.size() > 31 || kv_encode(type, call.c_str(), locator.c_str(), step.symbols) != 0) {
        // The encoder writes directly into step.symbols, so the step is cleared again in case a
        // refused call left something there.
        step = kvl_step{};
        return false;
    }
    step.kind = KVL_STEP_FRAME;
    step.proto = type == KV_KVS ? 2 : 4;
    // Gives 239 chips for KVS and 321 for KVL, so kv_ncoded is 119 and 160.
    step.count = 2 * kv_ncoded(type) + 1;
    step.symbol_seconds = 0.128;
    std::snprintf(step.text, sizeof step.text, "%s", label.c_str());
    return true;
}

bool pi4_step(const std::string& message, kvl_step& step)
{
    step = kvl_step{};
    const std::string m = upper(message);
    if (m.empty() || m.size() > 8)
        return false;
    for (char c : m)
        if (pi4_char_value(c) < 0)
            return false;
    // Filled in only after the whole message has passed, so a refusal leaves the step cleared. The
    // nonzero spacing makes keying() count the carrier as always on.
    step.kind = KVL_STEP_FRAME;
    step.proto = 8;
    step.count = 146;
    step.symbol_seconds = 1.0 / 6;
    step.spacing = 234.375;
    step.offset = -117.1875;
    pi4_make_symbols(m.c_str(), step.symbols);
    std::snprintf(step.text, sizeof step.text, "%s", m.c_str());
    return true;
}

bool check(const Config& cfg, const std::vector<Signal>& signals, std::vector<Placed>* placed,
           std::string* err)
{
    // Runs the same open() as render(), so both accept and refuse the same input with the same
    // messages. placed is written on success only.
    Stream st;
    if (!st.open(cfg, signals, err))
        return false;
    if (placed)
        st.placed(*placed);
    return true;
}

bool render(const Config& cfg, const std::vector<Signal>& signals, Recording& out, std::string* err)
{
    // Reset before anything can fail, so a refused call returns an empty recording rather than old
    // samples.
    out = Recording{};
    Stream st;
    if (!st.open(cfg, signals, err))
        return false;
    out.rate = cfg.rate;
    out.iq = cfg.iq;
    out.n0 = st.n0;
    out.x.resize((size_t)st.total);
    if (cfg.iq)
        out.q.resize((size_t)st.total);
    if (cfg.keep_parts) {
        out.sx.resize((size_t)st.total);
        if (cfg.iq)
            out.sq.resize((size_t)st.total);
    }
    for (int64_t at = 0; at < st.total; at += kFileBlock) {
        const int64_t n = std::min(kFileBlock, st.total - at);
        st.next(n, out.x.data() + at, cfg.iq ? out.q.data() + at : nullptr,
                cfg.keep_parts ? out.sx.data() + at : nullptr,
                cfg.keep_parts && cfg.iq ? out.sq.data() + at : nullptr);
    }
    st.placed(out.placed);
    return true;
}

bool write(const std::string& path, const Recording& rec, bool float32, bool rf64, std::string* err)
{
    if (!check_container(rec.iq, float32, rf64, err))
        return false;
    // One sample count is passed on for both rails, so q must be as long as x.
    if (rec.x.empty() || (rec.iq && rec.q.size() != rec.x.size())) {
        if (err)
            *err = path + ": empty or inconsistent recording";
        return false;
    }
    wav_format fmt;
    fmt.rate = rec.rate;
    fmt.float32 = float32;
    fmt.rf64 = rf64;
    return wav_write_file(path, fmt, rec.x.data(), rec.iq ? rec.q.data() : nullptr, rec.x.size(),
                          err);
}

bool render_to_file(const Config& cfg, const std::vector<Signal>& signals, const std::string& path,
                    bool float32, bool rf64, std::vector<Placed>* placed, uint64_t* clipped,
                    std::string* err)
{
    if (!check_container(cfg.iq, float32, rf64, err))
        return false;
    Stream st;
    if (!st.open(cfg, signals, err))
        return false;
    wav_format fmt;
    fmt.rate = cfg.rate;
    fmt.channels = cfg.iq ? 2 : 1;
    fmt.float32 = float32;
    fmt.rf64 = rf64;
    fmt.origination = cfg.origination;
    // Checked before wav_create so that a recording too long for the container creates no file. At
    // 384000 Hz, 16-bit I/Q takes 4 bytes per sample pair and reaches 4 GiB after about 46
    // minutes.
    if (!rf64 && !wav_fits_riff(fmt, (uint64_t)st.total)) {
        if (err)
            *err = path + ": too large for a RIFF file (4 GiB); RF64 is needed";
        return false;
    }
    wav_writer w;
    if (!wav_create(w, path, fmt)) {
        if (err)
            *err = w.error;
        return false;
    }
    // One block long and reused, so memory does not grow with the file length. For real audio q
    // and frames stay empty, and next() does not touch q then.
    std::vector<double> x(kFileBlock), q(cfg.iq ? kFileBlock : 0),
        frames(cfg.iq ? 2 * kFileBlock : 0);
    for (int64_t at = 0; at < st.total; at += kFileBlock) {
        const int64_t n = std::min(kFileBlock, st.total - at);
        st.next(n, x.data(), q.data(), nullptr, nullptr);
        const double* out = x.data();
        if (cfg.iq) {
            for (int64_t i = 0; i < n; ++i) {
                frames[2 * i] = x[i];
                frames[2 * i + 1] = q[i];
            }
            out = frames.data();
        }
        if (!wav_append(w, out, (size_t)n)) {
            if (err)
                *err = w.error;
            return false;
        }
    }
    if (!wav_finish(w)) {
        if (err)
            *err = w.error;
        return false;
    }
    // placed and clipped are set only once the file is finished; on failure the caller's values
    // stay as they were.
    if (placed)
        st.placed(*placed);
    if (clipped)
        *clipped = w.clipped;
    return true;
}

std::vector<Signal> repeat_signal(const Signal& s, int n, double period_s,
                                  const std::vector<int>& skip, bool coherent)
{
    std::vector<Signal> out;
    for (int k = 0; k < n; ++k) {
        // A skipped repeat leaves no entry, so later ones move down one index and, when add_signal
        // uses that index, take another random stream.
        if (std::find(skip.begin(), skip.end(), k + 1) != skip.end())
            continue;
        const double t = k * period_s;
        Signal r = s;
        r.start_s = s.start_s + t;
        // With a 240 s period and 0.01 Hz/s drift, the third frame (k = 2) starts 480 s later and
        // 4.8 Hz higher.
        r.freq_hz = s.freq_hz + s.drift_hz_s * t;
        // A 1500.25 Hz carrier has made 1500.25 cycles after 1 s, so the phase is a quarter cycle.
        // Without coherent the copies keep s.phase_rad, and NaN there gives each one its own
        // random phase.
        if (coherent)  // the phase a continuous carrier has reached after t
            r.phase_rad = kTwoPi * frac(s.freq_hz * t + 0.5 * s.drift_hz_s * t * t);
        out.push_back(r);
    }
    return out;
}

}  // namespace kvsim
