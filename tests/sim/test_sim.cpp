// Simulator: SNR under both conventions, placement in time and frequency,
// drift, fading and spread statistics, FSK envelopes, determinism, bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/support/transmitter.h"
#include "support/sim_recording.h"

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// The chips of the OPERA frame of Q6ABC: 120 ON chips of 239.
const char* const kChips =
    "10110101001100110100101011001100101011001010110011010101010010110100110100101101010101001010"
    "10110100110011010011010011001011010101010010110101001011010100110010110011010101010011001101"
    "0100101101001011001100110011010100110011001010110101001";

// Builds an on-off keyed frame with the chips above, without going through the encoder. The text
// and the protocol number match what opera_step() fills in for the same callsign.
kvl_step ook_frame(double chip_s)
{
    // Clearing the step leaves spacing at 0, which is how measure() tells on-off keying from
    // tones.
    kvl_step s{};
    s.kind = KVL_STEP_FRAME;
    s.proto = 1;
    s.count = 239;
    s.symbol_seconds = chip_s;
    for (int i = 0; i < 239; ++i)
        s.symbols[i] = kChips[i] == '1';
    std::strcpy(s.text, "Q6ABC");
    return s;
}

// A PI4-shaped frame: 146 symbols of 1/6 s on four tones 234.375 Hz apart.
kvl_step fsk_frame()
{
    kvl_step s{};
    s.kind = KVL_STEP_FRAME;
    s.proto = 8;
    s.count = 146;
    s.symbol_seconds = 1.0 / 6;
    s.spacing = 234.375;
    // The tones lie at offset + symbol * spacing from the signal frequency: -117.1875, 117.1875,
    // 351.5625 and 585.9375 Hz. At 800 Hz, symbol 0 is therefore sent at 682.8125 Hz.
    s.offset = -117.1875;
    // The pattern starts 0 3 2 1 0 0, so it uses all four tones and includes neighbours that are
    // equal as well as jumps between tones.
    for (int i = 0; i < 146; ++i)
        s.symbols[i] = (uint8_t)((i * 7 + i / 5) % 4);
    return s;
}

kvl_step carrier(double seconds) { return txsupport::timed_step(KVL_STEP_CARRIER, seconds); }

// Noise-free, with the signal parts kept: for measuring placement and shape.
kvsim::Config clean(double seconds, bool iq, int rate = 12000)
{
    kvsim::Config c = simrec::config(rate, seconds, iq, 1, false);
    // The signal parts sx and sq are what at() reads, so every helper built on it needs this flag.
    c.keep_parts = true;
    return c;
}

using simrec::render;

// A real recording gets a zero imaginary part, so std::norm() of the result is the squared sample
// in both layouts. The index is not checked.
cplx at(const kvsim::Recording& r, int64_t n) { return {r.sx[n], r.iq ? r.sq[n] : 0.0}; }

// Instantaneous frequency of the noise-free I/Q signal around sample n.
double inst_freq(const kvsim::Recording& r, int64_t n)
{
    // The product with the conjugate of the sample before has the phase advance of one sample as
    // its angle. At 12000 Hz a 1000 Hz tone advances by pi/6, which scales back to 1000 Hz. This
    // needs an I/Q recording, since a real one has no phase to follow, and sample n + 1 must
    // exist.
    return std::arg(at(r, n + 1) * std::conj(at(r, n))) * r.rate / (2 * kPi);
}

// Measured noise density (from the noise alone) and signal power over the frame.
struct Measured {
    double n0, p_avg, p_carrier;
};

// Works on the first placed signal. The recording must have its parts kept and must hold the whole
// frame, because the loops below index it without a bounds check.
Measured measure(const kvsim::Recording& r, const kvsim::Signal& s)
{
    const kvsim::Placed& pl = r.placed.at(0);
    double noise = 0;
    for (size_t i = 0; i < r.x.size(); ++i) {
        // Taking the signal part out of the sum leaves the noise that was really added.
        const double a = r.x[i] - r.sx[i], b = r.iq ? r.q[i] - r.sq[i] : 0.0;
        noise += a * a + b * b;
    }
    const double rails = r.iq ? 2.0 : 1.0;
    Measured m{};
    // The density is twice the variance of one rail divided by the rate, so an RMS of 0.05 at
    // 12000 Hz gives 2 * 0.0025 / 12000, about 4.17e-7. For I/Q the sum holds two rails and is
    // averaged over them.
    m.n0 = 2.0 * noise / rails / (double)r.x.size() / r.rate;
    const int64_t frame = std::llround(pl.seconds * r.rate);
    double e = 0;
    for (int64_t n = pl.first; n < pl.first + pl.samples; ++n)
        e += std::norm(at(r, n));
    // The divisor is the nominal length of the frame with its OFF chips included, which makes this
    // the average and not the keyed power.
    m.p_avg = e / (double)frame;
    // Carrier power while keyed: the middle halves of the keyed symbols.
    double ek = 0;
    int64_t nk = 0;
    const int count = s.step.kind == KVL_STEP_FRAME ? s.step.count : 1;
    const double sym = s.step.kind == KVL_STEP_FRAME ? s.step.symbol_seconds : s.step.seconds;
    for (int k = 0; k < count; ++k) {
        // OFF chips are skipped in on-off keying alone. In a frame with tone spacing, symbol 0 is
        // a tone like the others and carries full power.
        if (s.step.kind == KVL_STEP_FRAME && s.step.spacing == 0 && !s.step.symbols[k])
            continue;
        // The quarter points keep clear of the keying edges: in a 0.128 s chip the window runs
        // from 32 to 96 ms, well away from a 5 ms ramp.
        const int64_t a = pl.first + std::llround((k + 0.25) * sym * r.rate);
        const int64_t b = pl.first + std::llround((k + 0.75) * sym * r.rate);
        for (int64_t n = a; n < b; ++n)
            ek += std::norm(at(r, n));
        nk += b - a;
    }
    // The step must have at least one keyed symbol, or the count is zero.
    m.p_carrier = ek / (double)nk;
    return m;
}

// Noise power is taken in a bandwidth of 2500 Hz, whatever the sample rate.
double snr_db(double p, double n0) { return 10 * std::log10(p / (n0 * 2500.0)); }

struct SnrCase {
    const char* name;
    bool iq;
    bool carrier_on;
    int kind;  // 0 OPERA frame, 1 FSK frame, 2 carrier
    double snr;
};

class SnrTest : public ::testing::TestWithParam<SnrCase> {};

// Renders a signal together with noise, measures both from the samples and compares the ratio with
// the request. The same run checks the convention that was not asked for, through the keyed
// fraction.
TEST_P(SnrTest, MeasuredSnrMatchesTheRequest)
{
    const SnrCase& c = GetParam();
    kvsim::Config cfg;
    // Long enough for the longest step: the OPERA frame starts at 1.5 s and ends at 1.5 + 239 *
    // 0.128 = 32.092 s.
    cfg.seconds = 34;
    cfg.iq = c.iq;
    cfg.carrier_on_snr = c.carrier_on;
    cfg.keep_parts = true;
    cfg.seed = 7;
    kvsim::Signal s;
    s.step = c.kind == 0 ? ook_frame(0.128) : c.kind == 1 ? fsk_frame() : carrier(20);
    s.snr_db = c.snr;
    // The I/Q cases use a negative offset, which a real recording could not tell from a positive
    // one.
    s.freq_hz = c.iq ? -900.0 : 1500.0;
    s.start_s = 1.5;
    s.drift_hz_s = 0.05;
    const kvsim::Recording r = render(cfg, {s});
    ASSERT_EQ(r.placed.size(), 1u);
    const Measured m = measure(r, s);
    // The measured noise is checked against the density the renderer states before it serves as
    // the reference for the ratio below.
    EXPECT_NEAR(10 * std::log10(m.n0 / r.n0), 0.0, 0.05);
    const double got = snr_db(c.carrier_on ? m.p_carrier : m.p_avg, m.n0);
    EXPECT_NEAR(got, c.snr, 0.2);
    // The other convention differs by the keyed fraction (OPERA: 120/239).
    const double frac = c.kind == 0 ? 120.0 / 239.0 : 1.0;
    EXPECT_NEAR(r.placed[0].keyed_fraction, frac, 1e-12);
    EXPECT_NEAR(10 * std::log10(m.p_avg / m.p_carrier), 10 * std::log10(frac), 0.1);
}

// The name of each case becomes the end of the test's name, so it must be unique and may hold
// letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(Conventions, SnrTest,
                         ::testing::Values(SnrCase{"OperaAverage", false, false, 0, -20},
                                           SnrCase{"OperaCarrierOn", false, true, 0, -20},
                                           SnrCase{"OperaAverageIq", true, false, 0, -15},
                                           SnrCase{"OperaCarrierOnIq", true, true, 0, -25},
                                           SnrCase{"FskAverage", false, false, 1, -10},
                                           SnrCase{"FskCarrierOnIq", true, true, 1, -10},
                                           SnrCase{"CarrierAverage", false, false, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sim, StartFrequencyAndDriftLandWhereAsked)
{
    // Noise-free I/Q: the phase steps give the frequency, the envelope the start.
    struct Case {
        double start, freq, drift;
    };
    // The three cases are a start inside the file, a start before it with negative frequency and
    // drift, and offset zero with a fast drift.
    for (const Case c :
         {Case{2.25, 1000.0, 0.02}, Case{-1.0, -3000.0, -0.5}, Case{0.5, 0.0, 2.0}}) {
        SCOPED_TRACE(c.freq);
        const kvsim::Config cfg = clean(12, true);
        kvsim::Signal s;
        s.step = carrier(8);
        s.snr_db = 0;
        s.freq_hz = c.freq;
        s.start_s = c.start;
        s.drift_hz_s = c.drift;
        const kvsim::Recording r = render(cfg, {s});
        const double amp = r.placed[0].amplitude;
        // The onset is the first sample at half the full amplitude or more. The size bound ends
        // the search if the signal never gets there.
        int64_t onset = 0;
        while (onset < (int64_t)r.sx.size() && std::abs(at(r, onset)) < 0.5 * amp)
            ++onset;
        const double ramp_half = 0.0025;  // the 5 ms rise reaches half height halfway
        // For a start at 2.25 s half height falls at 2.2525 s, sample 27030. A signal that began
        // before the file is past its rise at sample 0, so the search must stop at once.
        if (c.start >= 0)
            EXPECT_NEAR((double)onset / r.rate, c.start + ramp_half, 2.0 / r.rate);
        else
            EXPECT_EQ(onset, 0);
        // Times count from the start of the signal, not of the file. With a start at -1 s the
        // first of them lands exactly on sample 0.
        for (double t : {1.0, 3.0, 5.0}) {
            const int64_t n = std::llround((c.start + t) * r.rate);
            if (n < 0)
                continue;
            // The phase step gives the frequency half a sample after n. At the fastest drift, 2
            // Hz/s, that adds about 8e-5 Hz, well within the tolerance.
            EXPECT_NEAR(inst_freq(r, n), c.freq + c.drift * t, 1e-3) << "t " << t;
            EXPECT_NEAR(std::abs(at(r, n)), amp, 1e-6 * amp);
        }
    }
}

// Repeats: frame k starts k periods on at the frequency the drift reached,
// skipped repeats are absent, and a coherent train keeps the phase a
// continuous carrier would have (a random one per frame otherwise).
TEST(Sim, RepeatsContinueTheDriftAndKeepOrDrawThePhase)
{
    kvsim::Signal s;
    s.step = carrier(2);
    s.snr_db = 0;
    s.freq_hz = 300.0;
    s.start_s = 0.5;
    s.drift_hz_s = 0.25;
    const std::vector<kvsim::Signal> four = kvsim::repeat_signal(s, 4, 3.0, {}, false);
    ASSERT_EQ(four.size(), 4u);
    // With 0.25 Hz/s and a period of 3 s each repeat begins 0.75 Hz above the one before. A NaN
    // phase marks one that is left for the renderer to draw.
    for (int k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(four[k].start_s, 0.5 + 3.0 * k);
        EXPECT_DOUBLE_EQ(four[k].freq_hz, 300.0 + 0.75 * k);
        EXPECT_TRUE(std::isnan(four[k].phase_rad));
    }
    // Repeats are numbered from 1 and a number past the last is ignored. Dropping 2 and 4 of five
    // leaves 1, 3 and 5, which start at 0.5, 6.5 and 12.5 s.
    const std::vector<kvsim::Signal> gaps = kvsim::repeat_signal(s, 5, 3.0, {2, 4, 9}, false);
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_DOUBLE_EQ(gaps[1].start_s, 6.5);
    EXPECT_DOUBLE_EQ(gaps[2].start_s, 12.5);
    EXPECT_TRUE(kvsim::repeat_signal(s, 2, 3.0, {1, 2}, false).empty());

    // Noise-free I/Q: the coherent train is one carrier sampled in pieces,
    // so the phase just after frame 1 starts follows from frame 0's.
    for (const bool coherent : {true, false}) {
        SCOPED_TRACE(coherent);
        kvsim::Signal c = s;
        // Without drift the phase grows linearly, so the expected value below needs the frequency
        // alone.
        c.drift_hz_s = 0.0;
        const kvsim::Recording r =
            render(clean(8, true), kvsim::repeat_signal(c, 2, 3.0, {}, coherent));
        // Both samples lie 0.5 s into their frame, which starts at 0.5 s or 3.5 s, so the rise is
        // over and they are one period apart.
        const int64_t n0 = std::llround(1.0 * r.rate), n1 = std::llround(4.0 * r.rate);
        const double expected = std::arg(at(r, n0)) + 2 * kPi * 300.0 * 3.0;
        // A phase is known up to whole turns, so the difference is folded into -pi to pi before it
        // is compared.
        const double diff = std::remainder(std::arg(at(r, n1)) - expected, 2 * kPi);
        if (coherent) {
            EXPECT_NEAR(diff, 0.0, 1e-6);
        } else {
            EXPECT_GT(std::fabs(diff), 1e-3);  // seed 1 draws distinct phases
        }
        if (coherent) {  // 900 whole cycles from one start to the next
            // Comparing with 0 and not with the phase of frame 0 also pins that a coherent train
            // starts at phase zero.
            EXPECT_NEAR(std::remainder(r.placed[1].phase, 2 * kPi), 0.0, 1e-9);
        }
    }
}

// Peak of the power spectrum of real samples [a, b) over freq +- 3 Hz.
double peak_freq(const std::vector<double>& x, int rate, int64_t a, int64_t b, double freq)
{
    double best = 0, best_f = 0;
    // The power is computed directly at each trial frequency. The bins of a transform over 4 s
    // would be 0.25 Hz apart, too coarse for the 0.05 Hz the caller asks for.
    for (double f = freq - 3; f <= freq + 3; f += 0.01) {
        cplx acc;
        const cplx w = std::polar(1.0, -2 * kPi * f / rate);
        // The reference phase starts at sample a and is then turned by one fixed step per sample,
        // which saves a sine and cosine for each product.
        cplx ph = std::polar(1.0, -2 * kPi * f * a / rate);
        for (int64_t n = a; n < b; ++n) {
            acc += x[n] * ph;
            ph *= w;
        }
        if (std::norm(acc) > best) {
            best = std::norm(acc);
            best_f = f;
        }
    }
    return best_f;
}

TEST(Sim, SpectrumOfANoisyDriftingCarrierPeaksWhereAsked)
{
    kvsim::Config cfg;
    cfg.rate = 8000;
    cfg.seconds = 40;
    kvsim::Signal s;
    s.step = carrier(36);
    // A 4 s window resolves about 0.25 Hz and so takes in some 40 dB less noise than 2500 Hz. The
    // carrier then stands roughly 35 dB above it, which makes the peak unmistakable.
    s.snr_db = -5;
    s.freq_hz = 1234.5;
    s.start_s = 2;
    s.drift_hz_s = 0.05;
    const kvsim::Recording r = render(cfg, {s});
    for (double t : {4.0, 18.0, 32.0}) {
        // The window reaches 2 s to either side of t. The tone drifts 0.2 Hz within it, evenly
        // about the middle, so the peak stays at the frequency of the centre. The last window ends
        // at 36 s, before the carrier does at 38 s.
        const int64_t a = std::llround((s.start_s + t - 2) * cfg.rate);
        const int64_t b = std::llround((s.start_s + t + 2) * cfg.rate);
        EXPECT_NEAR(peak_freq(r.x, cfg.rate, a, b, s.freq_hz + s.drift_hz_s * t),
                    s.freq_hz + s.drift_hz_s * t, 0.05)
            << "t " << t;
    }
}

TEST(Sim, FskEnvelopeIsConstantAndTonesFollowTheSymbols)
{
    // 12003 Hz puts symbol edges on half samples (2000.5 per symbol).
    for (int rate : {12000, 12003, 48000}) {
        SCOPED_TRACE(rate);
        const kvsim::Config cfg = clean(26, true, rate);
        kvsim::Signal s;
        s.step = fsk_frame();
        s.snr_db = 10;
        s.freq_hz = 800;
        s.start_s = 0.75;
        const kvsim::Recording r = render(cfg, {s});
        const kvsim::Placed& pl = r.placed[0];
        const double amp = pl.amplitude;
        const int64_t ramp = std::llround(0.005 * rate);
        double worst = 0;
        // The rise and the last two ramp lengths are left out because the envelope changes there.
        // Everywhere between, a change of tone must leave the amplitude flat.
        for (int64_t n = pl.first + ramp; n < pl.first + pl.samples - 2 * ramp; ++n)
            worst = std::max(worst, std::fabs(std::abs(at(r, n)) - amp));
        EXPECT_LT(worst, 1e-6 * amp);
        // A stride of 13 visits twelve symbols, which include all four tones.
        for (int k = 0; k < 146; k += 13) {
            // Mid-symbol is as far as possible from both tone changes. Symbol 3, for example, must
            // read 800 - 117.1875 + 703.125 = 1385.9375 Hz.
            const int64_t n = pl.first + std::llround((k + 0.5) * rate / 6.0);
            EXPECT_NEAR(inst_freq(r, n), 800 - 117.1875 + 234.375 * s.step.symbols[k], 1e-3)
                << "symbol " << k;
        }
    }
}

TEST(Sim, FramesStartingBeforeOrEndingAfterTheFileAreCutNotMoved)
{
    const kvsim::Config cfg = clean(40, false);
    kvsim::Signal s;
    s.step = ook_frame(0.128);
    s.snr_db = 0;
    const kvsim::Recording whole = render(cfg, {s});
    s.start_s = -10;
    const kvsim::Recording early = render(cfg, {s});
    s.start_s = 35;
    const kvsim::Recording late = render(cfg, {s});
    // Both shifts are whole seconds and therefore whole samples, so the moved frames can be
    // compared exactly, without a tolerance.
    const int64_t shift = 10 * cfg.rate, tail = 5 * cfg.rate;
    // The frame that started 10 s early must show its own later part from sample 0 on. This holds
    // if tone and keying are computed from the start of the frame and not from the start of the
    // file.
    for (int64_t n = 0; n + shift < (int64_t)whole.sx.size(); ++n)
        ASSERT_EQ(early.sx[n], whole.sx[n + shift]) << n;
    for (int64_t n = 0; n < tail; ++n)
        ASSERT_EQ(late.sx[35 * cfg.rate + n], whole.sx[n]) << n;
    EXPECT_EQ(late.placed[0].first, 35 * cfg.rate);
    // The stated position stays negative, here -120000, and is not clamped to the start of the
    // file.
    EXPECT_EQ(early.placed[0].first, -shift);
    // Past either end: nothing at all.
    s.start_s = -40;
    // The frame lasts 30.592 s and is over more than 9 s before the file begins.
    const kvsim::Recording gone = render(cfg, {s});
    for (double v : gone.sx)
        ASSERT_EQ(v, 0.0);
}

TEST(Sim, SameSeedSameSamplesAndNoiseIndependentOfTheSignals)
{
    kvsim::Config cfg;
    cfg.seconds = 33;
    cfg.keep_parts = true;
    kvsim::Signal a;
    a.step = ook_frame(0.128);
    a.snr_db = -18;
    kvsim::Signal b = a;
    b.freq_hz = 1600;
    b.start_s = 2;
    const kvsim::Recording r1 = render(cfg, {a, b});
    const kvsim::Recording r2 = render(cfg, {a, b});
    EXPECT_EQ(r1.x, r2.x);
    // Two signals in one recording draw separate phases from the same seed.
    EXPECT_NE(r1.placed[0].phase, r1.placed[1].phase);
    // With the second signal gone the noise must stay as it was, so drawing a signal's phase may
    // not use up numbers of the noise. The tolerance covers rounding in the subtraction, and every
    // 997th sample is enough to show a shift.
    const kvsim::Recording one = render(cfg, {a});
    for (size_t i = 0; i < one.x.size(); i += 997)
        ASSERT_NEAR(one.x[i] - one.sx[i], r1.x[i] - r1.sx[i], 1e-12) << i;
    cfg.seed = 2;
    const kvsim::Recording other = render(cfg, {a, b});
    EXPECT_NE(other.x, r1.x);
    EXPECT_NE(other.placed[0].phase, r1.placed[0].phase);
}

TEST(Sim, GeneratorIsTheWrittenDownOne)
{
    // splitmix64 from 0: the published first outputs fill the xoshiro256** state.
    const kvsim::Rng r(0, 0);
    EXPECT_EQ(r.s[0], 0xE220A8397B1DCDAFull);
    EXPECT_EQ(r.s[1], 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(r.s[2], 0x06C45D188009454Full);
    EXPECT_EQ(r.s[3], 0xF88BB8A8724C81ECull);
    // Box-Muller output: zero mean, unit variance, Gaussian tails.
    kvsim::Rng g(42, 3);
    // With 400000 draws the mean has a standard error of about 0.0016, so the limits below are
    // generous. Some 1080 values should lie beyond three sigma on both sides together. The fixed
    // seed makes the outcome repeatable.
    double sum = 0, sq = 0;
    int beyond3 = 0;
    const int n = 400000;
    for (int i = 0; i < n; ++i) {
        const double v = g.gauss();
        sum += v;
        sq += v * v;
        beyond3 += std::fabs(v) > 3;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sq / n, 1.0, 0.01);
    EXPECT_NEAR(beyond3 / (double)n, 0.0027, 0.0006);
}

TEST(Sim, NoiseOnlyAndNoiseFree)
{
    kvsim::Config cfg;
    cfg.seconds = 10;
    cfg.noise_rms = 0.1;
    const kvsim::Recording noise = render(cfg, {});
    ASSERT_EQ(noise.x.size(), 120000u);
    double sq = 0;
    for (double v : noise.x)
        sq += v * v;
    EXPECT_NEAR(std::sqrt(sq / noise.x.size()), 0.1, 0.001);
    // This fixes the convention for a real recording: twice the variance over the rate, the same
    // formula measure() applies to the samples.
    EXPECT_DOUBLE_EQ(noise.n0, 2 * 0.01 / 12000);

    cfg.noise = false;
    cfg.keep_parts = true;
    kvsim::Signal s;
    s.step = carrier(5);
    const kvsim::Recording clean = render(cfg, {s});
    EXPECT_EQ(clean.x, clean.sx);
    // The level still follows from the noise that would be there: -10 dB.
    const double p = kvsim::snr_power(-10, clean.n0);
    // A real sine of amplitude A has power A^2 / 2, hence the factor 2 under the root.
    EXPECT_NEAR(clean.placed[0].amplitude, std::sqrt(2 * p), 1e-12);
}

// Complex gain of a faded or spread carrier at offset 0: mean power, share of
// time 10 dB below the mean, RMS Doppler frequency.
struct Stats {
    double power, deep, rms_hz;
};

// Plays a carrier through the channel and divides by the power it would have unchanged, so a mean
// power of 1 shows that fading and spread neither add nor remove power on average.
Stats channel_stats(double fading, double spread, int rate, double seconds)
{
    kvsim::Config cfg = clean(seconds + 1, true, rate);
    cfg.seed = 11;
    kvsim::Signal s;
    s.step = carrier(seconds);
    s.snr_db = 0;
    // At offset zero the undisturbed carrier stands still, so all movement between samples comes
    // from the channel.
    s.freq_hz = 0;
    s.start_s = 0.5;
    s.fading_bw_hz = fading;
    s.spread_hz = spread;
    const kvsim::Recording r = render(cfg, {s});
    const double a2 = r.placed[0].carrier_power;
    // The carrier runs from 0.5 s to seconds + 0.5, so the measured stretch stays half a second
    // away from both of its edges.
    const int64_t a = std::llround(1.0 * rate), b = std::llround(seconds * rate);
    double p = 0, d = 0;
    int64_t deep = 0;
    for (int64_t n = a; n < b; ++n) {
        const double e = std::norm(at(r, n)) / a2;
        p += e;
        deep += e < 0.1;
        // For slow movement the squared step between samples is close to (2 pi f / rate)^2 times
        // the power. Its mean, rooted and scaled in the return line, is therefore the RMS
        // frequency.
        d += std::norm(at(r, n + 1) - at(r, n)) / a2;
    }
    const double count = (double)(b - a);
    return {p / count, deep / count, std::sqrt(d / p) * rate / (2 * kPi)};
}

TEST(Sim, SlowFadingIsRayleigh)
{
    // A channel 2 Hz wide changes about twice a second, so 200 s hold just a few hundred
    // independent fades. That is why the tolerances are wide.
    const Stats st = channel_stats(2, 0, 8000, 200);
    EXPECT_NEAR(st.power, 1.0, 0.25);
    EXPECT_NEAR(st.deep, 1 - std::exp(-0.1), 0.04);  // Rayleigh: P(|g|^2 < 0.1)
    EXPECT_NEAR(st.rms_hz, 1.0, 0.3);                // 2 sigma = the fading bandwidth
}

TEST(Sim, SpreadSmearsTheCarrierOverTheWidth)
{
    // The RMS frequency is half the width here as well, 20 Hz for 40. The faster changes give
    // steadier averages from 60 s than the slow fading gives from 200 s.
    const Stats st = channel_stats(0, 40, 8000, 60);
    EXPECT_NEAR(st.power, 1.0, 0.15);
    EXPECT_NEAR(st.rms_hz, 20, 5);
}

TEST(Sim, OperaStepForEverySubMode)
{
    for (double mode : {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0}) {
        kvl_step s;
        ASSERT_TRUE(kvsim::opera_step("q6abc", mode, s)) << mode;
        EXPECT_EQ(s.kind, KVL_STEP_FRAME);
        EXPECT_EQ(s.proto, 1);
        EXPECT_EQ(s.count, 239);
        // The chip time scales with the mode, from 0.128 s at 0.5 to 8.192 s at 32, while the
        // chips themselves are the same in all modes.
        EXPECT_DOUBLE_EQ(s.symbol_seconds, 0.256 * mode);
        EXPECT_STREQ(s.text, "Q6ABC");
        for (int i = 0; i < 239; ++i)
            ASSERT_EQ(s.symbols[i], kChips[i] == '1') << i;
    }
    kvl_step s;
    ASSERT_TRUE(kvsim::opera_step("a1bc", 1, s));
    EXPECT_STREQ(s.text, "A1BC");  // without the padding of the normalised form
    // A leftover count shows that a refused call clears the step, so a caller can't go on to send
    // the old frame.
    s.count = 5;
    EXPECT_FALSE(kvsim::opera_step("Q6ABC", 3, s));
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(kvsim::opera_step("Q!ABC", 0.5, s));
    EXPECT_FALSE(kvsim::opera_step("", 0.5, s));
}

TEST(Sim, KavroAndPi4StepsAsTheProducersFillThem)
{
    kvl_step s;
    // An empty locator selects protocol 2 with 239 chips, and the call with one further down
    // selects protocol 4 with 321. Lower case input comes out in upper case in both.
    ASSERT_TRUE(kvsim::kavro_step("q6abc", "", s));
    EXPECT_EQ(s.proto, 2);
    EXPECT_EQ(s.count, 239);
    EXPECT_DOUBLE_EQ(s.symbol_seconds, 0.128);
    EXPECT_EQ(s.spacing, 0.0);
    EXPECT_STREQ(s.text, "Q6ABC");
    int on = 0;
    for (int i = 0; i < s.count; ++i)
        on += s.symbols[i];
    EXPECT_EQ(on, 120);

    ASSERT_TRUE(kvsim::kavro_step("Q6ABC", "jo01ab", s));
    EXPECT_EQ(s.proto, 4);
    EXPECT_EQ(s.count, 321);
    EXPECT_STREQ(s.text, "Q6ABC JO01AB");
    // Z lies beyond R, the last letter a locator can start with.
    EXPECT_FALSE(kvsim::kavro_step("Q6ABC", "ZZ99", s));
    EXPECT_EQ(s.count, 0);
    EXPECT_FALSE(kvsim::kavro_step("Q!ABC", "", s));

    ASSERT_TRUE(kvsim::pi4_step("/jo01", s));
    EXPECT_EQ(s.proto, 8);
    EXPECT_EQ(s.count, 146);
    EXPECT_DOUBLE_EQ(s.symbol_seconds, 1.0 / 6);
    EXPECT_DOUBLE_EQ(s.spacing, 234.375);
    EXPECT_DOUBLE_EQ(s.offset, -117.1875);
    EXPECT_STREQ(s.text, "/JO01");
    for (int i = 0; i < 146; ++i)
        ASSERT_LE(s.symbols[i], 3) << i;
    // One message is empty, one has nine characters where PI4 holds eight, and one contains a
    // hyphen.
    for (const char* bad : {"", "NINECHARS", "Q6-ABC"})
        EXPECT_FALSE(kvsim::pi4_step(bad, s)) << bad;

    // The keyed fraction follows the frame: KVL has 161 ON chips of 321.
    kvsim::Config cfg;
    cfg.seconds = 45;
    kvsim::Signal sig;
    ASSERT_TRUE(kvsim::kavro_step("Q6ABC", "JO01", sig.step));
    kvsim::Recording r = render(cfg, {sig});
    EXPECT_NEAR(r.placed[0].keyed_fraction, 161.0 / 321.0, 1e-12);
}

TEST(Sim, BadInputIsRefusedWithAReason)
{
    struct Case {
        const char* what;
        kvsim::Config cfg;
        kvsim::Signal sig;
        const char* text;
    };
    auto cfg = [](int rate, double seconds, double rms, bool iq = false) {
        kvsim::Config c = simrec::config(rate, seconds, iq, 1);
        c.noise_rms = rms;
        return c;
    };
    auto sig = [](kvl_step step, double freq, double drift = 0, double fading = 0,
                  double snr = -10) {
        kvsim::Signal s = simrec::signal(step, snr, freq, 0.0, drift);
        s.fading_bw_hz = fading;
        return s;
    };
    kvl_step silent = ook_frame(0.128);
    // With every chip OFF there is no keyed power to which a signal-to-noise ratio could refer.
    std::memset(silent.symbols, 0, sizeof silent.symbols);
    kvl_step pause{};
    pause.kind = KVL_STEP_PAUSE;
    pause.seconds = 1;
    kvl_step bad = ook_frame(0.128);
    bad.count = 0;
    // Each case breaks one rule. 7999 is one below the lowest rate, and 6000 and -6000 Hz sit on
    // the band edge at 12000 Hz. The drift case starts at 200 Hz and loses about 306 Hz in 30.592
    // s, so it ends below zero. A level of 4000 dB means a factor of 10^400, which overflows a
    // double, and an RMS of 1e-200 squares to zero.
    const Case cases[] = {
        {"rate", cfg(7999, 10, 0.05), sig(carrier(1), 1500), "sample rate out of range"},
        {"length", cfg(12000, 0, 0.05), sig(carrier(1), 1500), "length out of range"},
        {"rms", cfg(12000, 10, 0), sig(carrier(1), 1500), "noise RMS out of range"},
        {"band", cfg(12000, 10, 0.05), sig(carrier(1), 6000), "signal 1: tones from"},
        {"drift", cfg(12000, 40, 0.05), sig(ook_frame(0.128), 200, -10), "leave the band 0 to"},
        {"iq band", cfg(12000, 10, 0.05, true), sig(carrier(1), -6000), "band -6000 to 6000"},
        {"silent", cfg(12000, 40, 0.05), sig(silent, 1500), "no keyed symbols"},
        {"pause", cfg(12000, 10, 0.05), sig(pause, 1500), "only frame, carrier and CW"},
        {"count", cfg(12000, 10, 0.05), sig(bad, 1500), "frame step without symbols"},
        {"fading", cfg(12000, 10, 0.05), sig(carrier(1), 1500, 0, -1), "fading bandwidth"},
        {"nan", cfg(12000, 10, 0.05), sig(carrier(1), std::nan("")), "must be finite"},
        {"loud", cfg(12000, 10, 0.05), sig(carrier(1), 1500, 0, 0, 4000),
         "signal level out of range"},
        {"tiny rms", cfg(12000, 10, 1e-200), sig(carrier(1), 1500), "signal level out of range"},
    };
    for (const Case& c : cases) {
        kvsim::Recording r;
        // Samples from an earlier use must be gone after a refusal, so the recording is filled
        // before the call.
        r.x.assign(3, 1.0);
        std::string err;
        EXPECT_FALSE(kvsim::render(c.cfg, {c.sig}, r, &err)) << c.what;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.what << ": " << err;
        EXPECT_TRUE(r.x.empty()) << c.what;
    }
}

TEST(Sim, StaticCrashesAreBurstsOnTopOfTheSameNoise)
{
    // 0.5 crashes per second over 200 s, 20 dB over the noise, 10 ms: the
    // background noise is unchanged, the added part comes in decaying bursts
    // whose number, level and decay match the request, and the file does not
    // depend on the block size it is rendered in.
    kvsim::Config cfg = simrec::config(8000, 200, false, 5);
    // The same configuration without crashes. Subtracting it later isolates the crashes, provided
    // they take no numbers away from the noise.
    const kvsim::Recording plain = render(cfg, {});
    cfg.crash_rate = 0.5;
    cfg.crash_db = 20;
    cfg.crash_ms = 10;
    const kvsim::Recording cr = render(cfg, {});
    ASSERT_EQ(cr.x.size(), plain.x.size());
    // Crash part in 1 ms cells: a burst starts where a cell rises far above the one before.
    const int cell = 8;
    std::vector<double> e(cr.x.size() / cell, 0.0);
    for (size_t i = 0; i < e.size() * cell; ++i) {
        const double d = cr.x[i] - plain.x[i];
        e[i / cell] += d * d / cell;
    }
    const double noise_power = cfg.noise_rms * cfg.noise_rms;
    int bursts = 0;
    double start_power = 0, quiet = 0;
    // The bounds keep k - 1 and the cells read after a burst inside the array. Power falls by
    // e^-0.2, to about 0.82, from one cell to the next, so a real burst easily passes the 0.3 test
    // on the following cell.
    for (size_t k = 1; k + 30 < e.size(); ++k)
        if (e[k] > 0.5 * noise_power && e[k - 1] < 0.05 * e[k] && e[k + 1] > 0.3 * e[k]) {
            ++bursts;
            start_power += e[k];
        }
    // Exact zero is meant here: outside a burst both recordings must hold identical samples.
    for (double v : e)
        quiet += v == 0.0;
    // 0.5 per second over 200 s gives 100 on average, and 30 is three standard deviations of such
    // a random count.
    EXPECT_NEAR(bursts, 100, 30);
    // Mean starting power 20 dB over the noise (exponential levels, so broad).
    EXPECT_NEAR(10 * std::log10(start_power / bursts / noise_power), 20.0, 3.0);
    // Most of the time untouched: bursts last about 7 decay times (70 ms).
    EXPECT_GT(quiet / e.size(), 0.9);
    // Decay: the power of a cell 10 ms (one time constant) later, summed over
    // the bursts, is e^-2 of the first whole cell.
    double first = 0, later = 0;
    for (size_t k = 1; k + 30 < e.size(); ++k)
        if (e[k] > 0.5 * noise_power && e[k - 1] < 0.05 * e[k] && e[k + 1] > 0.3 * e[k]) {
            // A burst may begin partway through cell k, which then holds less than its share. Cell
            // k + 1 is the first one filled throughout, and k + 11 lies ten decay milliseconds
            // after it.
            first += e[k + 1];
            later += e[k + 11];
        }
    EXPECT_NEAR(later / first, std::exp(-2.0), 0.05);
    // Written in one go or block by block: the same bytes.
    std::string err;
    ASSERT_TRUE(
        kvsim::render_to_file(cfg, {}, "sim_crash.wav", false, false, nullptr, nullptr, &err))
        << err;
    kvsim::Recording copy = cr;
    ASSERT_TRUE(kvsim::write("sim_crash2.wav", copy, false, false, &err)) << err;
    std::ifstream a("sim_crash.wav", std::ios::binary), b("sim_crash2.wav", std::ios::binary);
    const std::string ba((std::istreambuf_iterator<char>(a)), {}),
        bb((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(ba, bb);
    // Two files that could not be read would compare as equal empty strings, so a minimum size is
    // required as well.
    EXPECT_GT(ba.size(), 1000u);
    std::remove("sim_crash.wav");
    std::remove("sim_crash2.wav");
    // Without noise there are no crashes; out-of-range values are refused.
    cfg.noise = false;
    // The crash rate is still set at this point, so the zeros show that turning off the noise
    // turns off the crashes too.
    const kvsim::Recording silent = render(cfg, {});
    for (double v : silent.x)
        ASSERT_EQ(v, 0.0);
    // One value lies below the range and one above it. NaN compares false with everything, so the
    // range check has to be written in a way that refuses it.
    for (const double rate : {-1.0, 101.0, std::nan("")}) {
        kvsim::Config bad = simrec::config(8000, 10, false, 1);
        bad.crash_rate = rate;
        kvsim::Recording r;
        EXPECT_FALSE(kvsim::render(bad, {}, r, &err)) << rate;
        EXPECT_NE(err.find("static crashes out of range"), std::string::npos) << err;
    }
}

TEST(Sim, CwStepKeyedShare)
{
    kvsim::Config cfg;
    cfg.seconds = 3;
    kvl_step cw{};
    cw.kind = KVL_STEP_CW;
    // A takes 5 units with 4 keyed, the gap between the letters 3, and B 9 units with 6 keyed.
    std::strcpy(cw.text, "AB");  // 17 units, 10 of them keyed
    kvsim::Signal s;
    s.step = cw;
    kvsim::Recording r = render(cfg, {s});
    EXPECT_NEAR(r.placed[0].keyed_fraction, 10.0 / 17.0, 1e-12);
    // 17 units in 1.7 s make the default unit 0.1 s long.
    EXPECT_NEAR(r.placed[0].seconds, 1.7, 1e-12);
}

}  // namespace
