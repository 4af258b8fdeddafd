// Spectra and basebands: size choice, tone scaling, centre rounding, the cut
// at 0 Hz and Nyquist for real input, and concurrent extraction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/kvbb.h"
#include "support/dsp_records.h"
#include "support/sim_recording.h"

namespace {

using cplx = std::complex<double>;
constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Turns one FFTW pair into std::complex so that abs, arg and norm apply. There is no range check,
// so k has to lie inside the record's buffer.
cplx at(const kv_baseband& b, int64_t k) { return {b.iq[k][0], b.iq[k][1]}; }

using dsp_records::Baseband;
using dsp_records::Spectrum;

std::vector<double> cosine(int64_t count, int rate, double f, double amp, double phase)
{
    // The product f * k is formed in double before the division by rate, so long recordings lose
    // nothing to integer arithmetic. Sample 0 has exactly the phase given.
    std::vector<double> x(count);
    for (int64_t k = 0; k < count; ++k)
        x[k] = amp * std::cos(TWO_PI * f * k / rate + phase);
    return x;
}

using simrec::carrier;
using simrec::render;

// One call of choose_sizes and its expected results. The failure table fills n and n_out with
// zeros that its loop does not read.
struct SizeCase {
    int64_t count;
    int32_t rate_in, rate_out;
    int64_t n, n_out;
};

TEST(ChooseSizes, Examples)
{
    // The step is rate_in over the common divisor of both rates. For 12000 -> 500 it is 24, so
    // 1,000,003 samples need at least 41,667 steps; the first 7-smooth step count from there is
    // 42,000, and 42,000 * 24 = 1,008,000. An empty input takes one step, hence 24 and 1.
    const SizeCase cases[] = {
        {2880000, 48000, 500, 2880000, 30000},  // first candidate fits
        {1000003, 12000, 500, 1008000, 42000},  // 333 candidates rejected
        {248000, 8000, 500, 248832, 15552},
        {0, 12000, 500, 24, 1},  // empty input still gets one step
        {1, 48000, 12000, 4, 1},
        {100000, 100000, 100000, 100000, 100000},
    };
    for (const auto& c : cases) {
        int64_t n = -1, n_out = -1;
        EXPECT_EQ(choose_sizes(c.count, c.rate_in, c.rate_out, &n, &n_out), 0) << c.count;
        EXPECT_EQ(n, c.n) << c.count << " at " << c.rate_in << " -> " << c.rate_out;
        EXPECT_EQ(n_out, c.n_out) << c.count << " at " << c.rate_in << " -> " << c.rate_out;
        // The transform may be padded but must hold the whole recording.
        EXPECT_GE(n, c.count);
        // Cross-multiplied so that the ratio is tested exactly, without a rounding division:
        // 1,008,000 * 500 = 42,000 * 12,000. An inexact ratio would put the output rate off 500
        // Hz.
        EXPECT_EQ(n * c.rate_out, n_out * c.rate_in);
    }
}

TEST(ChooseSizes, Failures)
{
    const SizeCase cases[] = {
        {1000, 12000, 0, 0, 0},  // no positive baseband length exists
        {1000, 0, 500, 0, 0},    // no input rate
        {1000, -8000, 500, 0, 0},
        {1000, 8000, -500, 0, 0},
        {-1, 8000, 500, 0, 0},
        // A prime ratio: no 7-smooth multiple within the search limit.
        {1000, 1000003, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // Values no failing case would produce, so the checks below show that a refused call
        // leaves both outputs as they were.
        int64_t n = 7, n_out = 9;
        EXPECT_EQ(choose_sizes(c.count, c.rate_in, c.rate_out, &n, &n_out), -1)
            << c.count << " at " << c.rate_in << " -> " << c.rate_out;
        EXPECT_EQ(n, 7);
        EXPECT_EQ(n_out, 9);
    }
}

TEST(Spectrum, RecordFields)
{
    Spectrum s;
    std::vector<double> x(1000003, 0.0);
    ASSERT_EQ(kv_spectrum_real(x.data(), 1000003, 12000, 500, &s), 0);
    EXPECT_NE(s.bins, nullptr);
    EXPECT_EQ(s.n, 1008000);
    // A real input has a mirrored spectrum, so the bins from 0 Hz to Nyquist are enough: 504,001
    // of them, both ends included.
    EXPECT_EQ(s.nbins, 1008000 / 2 + 1);
    EXPECT_EQ(s.is_iq, 0);
    EXPECT_EQ(s.rate_in, 12000);
    EXPECT_EQ(s.rate_out, 500);
    EXPECT_EQ(s.n_out, 42000);
    // count_out follows the recording, n_out the padded transform: 1,000,003 * 500 / 12000 gives
    // 41,666 whole samples, while 42,000 also cover the padding. An extraction reports the shorter
    // count.
    EXPECT_EQ(s.count_out, 41666);  // floor(41,666.79)

    Baseband b;
    ASSERT_EQ(kv_baseband_extract(&s, &b, 1500.0), 0);
    EXPECT_EQ(b.count, 41666);
    EXPECT_EQ(b.rate, 500.0);

    Spectrum q;
    std::vector<double> i(2880000, 0.0);
    // The same zero vector serves as both rails because only the sizes matter here. Without mirror
    // symmetry nbins equals n.
    ASSERT_EQ(kv_spectrum_iq(i.data(), i.data(), 2880000, 48000, 500, &q), 0);
    EXPECT_EQ(q.n, 2880000);
    EXPECT_EQ(q.nbins, 2880000);
    EXPECT_EQ(q.is_iq, 1);
    EXPECT_EQ(q.n_out, 30000);
    EXPECT_EQ(q.count_out, 30000);
    Baseband bq;
    ASSERT_EQ(kv_baseband_extract(&q, &bq, 0.0), 0);
    EXPECT_EQ(bq.count, 30000);

    // Freeing has to clear the sizes along with the pointer, which is what makes the second call
    // on the same record possible.
    kv_spectrum_free(&s);
    EXPECT_EQ(s.bins, nullptr);
    EXPECT_EQ(s.n, 0);
    EXPECT_EQ(s.n_out, 0);
    kv_spectrum_free(&s);  // a zeroed record frees again harmlessly
    kv_spectrum_free(nullptr);
    kv_baseband_free(nullptr);
}

TEST(Baseband, RealCosineAtCentreIsHalfAmplitudeConstantPhase)
{
    // 60 s at 12 kHz: n = count, so no padding edge; 1500 Hz is bin 90,000.
    const int64_t count = 720000;
    const double phase = 0.7;
    // A real cosine is two half-amplitude lines at +1500 and -1500 Hz. The 500 Hz band around
    // +1500 takes in one of them, so the result is a constant 0.5 * e^{j0.7}.
    const auto x = cosine(count, 12000, 1500.0, 1.0, phase);
    Baseband b;
    ASSERT_EQ(kv_baseband_real(x.data(), count, 12000, 500, &b, 1500.0), 0);
    ASSERT_EQ(b.count, 30000);
    EXPECT_EQ(b.center, 1500.0);
    for (int64_t k = 0; k < b.count; ++k) {
        ASSERT_NEAR(std::abs(at(b, k)), 0.5, 1e-9) << k;
        // The phase of 0.7 is far from the +/-pi seam, so arg can be compared directly without
        // unwrapping.
        ASSERT_NEAR(std::arg(at(b, k)), phase, 1e-9) << k;
    }
}

TEST(Baseband, IqToneLandsAtItsOffset)
{
    // 20 s at 8 kHz, bin width 0.05 Hz; tones e^{+j2pi f t} around a centre,
    // including a negative centre, which wraps to the top of the spectrum.
    struct Case {
        // Both in Hz. At 0.05 Hz per bin the centre -2000 is bin -40,000, stored at 160,000 -
        // 40,000 = 120,000. The offset -240 sits just inside the band edge at -250.
        double center, offset;
    } cases[] = {{1000.0, 10.0}, {1000.0, -10.0}, {-2000.0, 10.0}, {0.0, -240.0}};
    const int rate = 8000;
    const int64_t count = 160000;
    for (const auto& c : cases) {
        const double f = c.center + c.offset;
        std::vector<double> i(count), q(count);
        for (int64_t k = 0; k < count; ++k) {
            i[k] = std::cos(TWO_PI * f * k / rate);
            q[k] = std::sin(TWO_PI * f * k / rate);
        }
        Baseband b;
        ASSERT_EQ(kv_baseband_iq(i.data(), q.data(), count, rate, 500, &b, c.center), 0);
        ASSERT_EQ(b.count, 10000);
        EXPECT_EQ(b.center, c.center);
        // The first sample is the reference, so the loop tests the rotation from sample to sample
        // and leaves the absolute phase open. For an offset of 10 Hz at 500 Hz one turn takes 50
        // samples.
        const cplx first = at(b, 0);
        for (int64_t k = 0; k < b.count; ++k) {
            const cplx want = first * std::polar(1.0, TWO_PI * c.offset * k / 500.0);
            // The magnitude is 1 here, not 0.5, because a complex tone is a single line and has no
            // mirror half to lose.
            ASSERT_NEAR(std::abs(at(b, k)), 1.0, 1e-9) << c.center << " " << k;
            ASSERT_NEAR(std::abs(at(b, k) - want), 0.0, 1e-8) << c.center << " " << k;
        }
    }
}

TEST(Baseband, CentreRoundsToNearestBin)
{
    // 2 s at 8 kHz: n = 16,000, bins exactly 0.5 Hz apart.
    const int64_t count = 16000;
    const auto x = cosine(count, 8000, 1000.0, 1.0, 0.0);
    Spectrum s, q;
    ASSERT_EQ(kv_spectrum_real(x.data(), count, 8000, 500, &s), 0);
    // The rounding table uses this I/Q spectrum because it includes a negative centre. What the
    // rails hold is irrelevant there, since the loop looks at the reported centre alone.
    ASSERT_EQ(kv_spectrum_iq(x.data(), x.data(), count, 8000, 500, &q), 0);
    ASSERT_EQ(s.n, 16000);
    // In bins of 0.5 Hz, 1000.25 is 2000.5 and goes to 2001, that is 1000.5 Hz; -1000.25 goes to
    // -2001 in the same way. These requests are exact in binary, so the ties are real ties.
    struct Case {
        double request, center;
    } cases[] = {
        {1000.2, 1000.0}, {1000.3, 1000.5},    {1000.25, 1000.5},  // half a bin: away from zero
        {999.75, 1000.0}, {-1000.25, -1000.5}, {0.1, 0.0},
    };
    for (const auto& c : cases) {
        Baseband b;
        ASSERT_EQ(kv_baseband_extract(&q, &b, c.request), 0);
        EXPECT_EQ(b.center, c.center) << c.request;
    }
    // The reported centre is where the tone sits: 1000.2 rounds onto the tone.
    Baseband b;
    // The caller learns the centre actually used from b.center. Taking the requested 1000.2 as the
    // centre would misplace the tone by 0.2 Hz.
    ASSERT_EQ(kv_baseband_extract(&s, &b, 1000.2), 0);
    EXPECT_EQ(b.center, 1000.0);
    EXPECT_NEAR(std::abs(at(b, 100)), 0.5, 1e-9);
}

// Energy of the baseband's own spectrum, split by offset from the centre.
struct BandEnergy {
    double inside = 0.0;   // offsets the source spectrum covers
    double outside = 0.0;  // offsets below 0 Hz or above Nyquist of the source
};

// Transforms a copy of the baseband and sorts the power of its bins by absolute frequency against
// low_hz and high_hz. It reads n_out samples, not b.count, so b.iq must hold the full transform
// length.
BandEnergy band_energy(const kv_baseband& b, int64_t n_out, double low_hz, double high_hz)
{
    auto buf = kv_fftw_alloc<fftw_complex>(n_out);
    std::memcpy(buf.get(), b.iq, sizeof(fftw_complex) * n_out);
    kv_plan plan = kv_plan_dft_1d(static_cast<int>(n_out), buf.get(), buf.get(), FFTW_FORWARD);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a result.
    EXPECT_TRUE(plan);
    fftw_execute(plan.get());
    BandEnergy e;
    for (int64_t k = 0; k < n_out; ++k) {
        // FFT order to signed offset: the upper half of the bins stands for negative frequencies.
        // With n_out = 5000, k = 2499 stays 2499 while k = 2500 becomes -2500.
        const int64_t d = k < n_out - n_out / 2 ? k : k - n_out;
        // With 5000 bins at a 500 Hz rate a bin is 0.1 Hz, so d = -2500 around a centre of 100 Hz
        // is -150 Hz and counts as outside.
        const double f = b.center + d * b.rate / n_out;
        const double p = buf[k][0] * buf[k][0] + buf[k][1] * buf[k][1];
        (f < low_hz || f > high_hz ? e.outside : e.inside) += p;
    }
    return e;
}

TEST(Baseband, RealSpectrumFoldsNothingBackAtZeroOrNyquist)
{
    // White noise fills the whole band; centres near 0 Hz and near Nyquist
    // leave the offsets beyond them empty. An I/Q spectrum wraps instead.
    const auto rec = render({}, 10.0, 11, false, 8000);
    Spectrum s;
    ASSERT_EQ(kv_spectrum_real(rec.x.data(), rec.x.size(), 8000, 500, &s), 0);
    // The bands reach from -150 to 350 Hz and from 3650 to 4150 Hz, so both have 150 Hz beyond the
    // source spectrum, one at each end.
    for (double center : {100.0, 3900.0}) {
        Baseband b;
        ASSERT_EQ(kv_baseband_extract(&s, &b, center), 0);
        const BandEnergy e = band_energy(b, s.n_out, 0.0, 4000.0);
        EXPECT_GT(e.inside, 0.0);
        // An energy ratio of 1e-20 is 1e-10 in amplitude: room for rounding noise in the
        // transforms, but not for folded bins.
        EXPECT_LT(e.outside, 1e-20 * e.inside) << center;
    }
    const auto iq = render({}, 10.0, 12, true, 8000);
    Spectrum q;
    ASSERT_EQ(kv_spectrum_iq(iq.x.data(), iq.q.data(), iq.x.size(), 8000, 500, &q), 0);
    Baseband b;
    ASSERT_EQ(kv_baseband_extract(&q, &b, 100.0), 0);
    const BandEnergy e = band_energy(b, q.n_out, 0.0, 4000.0);
    // Evenly spread noise would give 150 / 350 = 0.43, so 0.2 leaves a wide margin while still
    // proving that the wrapped bins are filled.
    EXPECT_GT(e.outside, 0.2 * e.inside);  // 150 of 500 Hz lie below 0 Hz
}

TEST(Baseband, CarrierAndNoiseScaleWithTheBand)
{
    // A simulated carrier in white noise: the carrier keeps A/2 (real) or A
    // (I/Q), the noise keeps its density, so its power scales with rate_out.
    for (bool iq : {false, true}) {
        const int rate = 12000;
        // The I/Q carrier is put at a negative frequency, which a real recording could not tell
        // from its positive mirror.
        const double freq = iq ? -700.0 : 1500.0;
        const auto rec = render({carrier(10.0, freq, 30.0)}, 30.0, 5, iq, rate);
        const double amp = rec.placed.at(0).amplitude;
        Baseband b;
        const int rc =
            iq ? kv_baseband_iq(rec.x.data(), rec.q.data(), rec.x.size(), rate, 500, &b, freq)
               : kv_baseband_real(rec.x.data(), rec.x.size(), rate, 500, &b, freq);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(b.count, 15000);
        // Away from the keying ramps at both ends.
        cplx mean = 0.0;
        // Drops 500 samples, one second at 500 Hz, from each end; the ramps would otherwise lower
        // the mean and raise the variance.
        const int64_t lo = 500, hi = b.count - 500;
        for (int64_t k = lo; k < hi; ++k)
            mean += at(b, k);
        mean /= static_cast<double>(hi - lo);
        double var = 0.0;
        // The mean over the steady part is the carrier itself, so what is left after subtracting
        // it is noise.
        for (int64_t k = lo; k < hi; ++k)
            var += std::norm(at(b, k) - mean);
        var /= static_cast<double>(hi - lo);
        const double sigma2 = 0.05 * 0.05;  // per sample (real) or per rail (I/Q)
        // For a real input 0.0025 * 500 / 12000 = 1.04e-4. The I/Q case doubles it because two
        // independent rails add their power.
        const double noise = iq ? 2.0 * sigma2 * 500 / rate : sigma2 * 500 / rate;
        EXPECT_NEAR(std::abs(mean), iq ? amp : amp / 2, 0.01 * amp) << iq;
        // With 14,000 samples the variance estimate of Gaussian noise scatters by about 0.8 %, so
        // 5 % is roughly six standard deviations.
        EXPECT_NEAR(var / noise, 1.0, 0.05) << iq;
    }
}

TEST(Baseband, EmptyRecordingHasNoSamples)
{
    Baseband b;
    // Null input is accepted when the count is 0. The transform still has one step (24 in, 1 out),
    // so iq is allocated although count is 0.
    ASSERT_EQ(kv_baseband_real(nullptr, 0, 12000, 500, &b, 1500.0), 0);
    EXPECT_NE(b.iq, nullptr);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.rate, 500.0);
    Baseband q;
    ASSERT_EQ(kv_baseband_iq(nullptr, nullptr, 0, 12000, 500, &q, 0.0), 0);
    EXPECT_EQ(q.count, 0);
}

TEST(Baseband, FailuresLeaveZeroedRecords)
{
    std::vector<double> x(1000, 0.0);
    Spectrum s;
    // Dirty fields beforehand show that the failing call clears the record rather than leaving it
    // untouched.
    s.n = 77;
    s.rate_in = 5;
    EXPECT_EQ(kv_spectrum_real(x.data(), 1000, 12000, 0, &s), -1);
    EXPECT_EQ(s.bins, nullptr);
    EXPECT_EQ(s.n, 0);
    EXPECT_EQ(s.rate_in, 0);
    EXPECT_EQ(kv_spectrum_iq(x.data(), x.data(), 1000, 12000, 0, &s), -1);
    EXPECT_EQ(kv_spectrum_real(nullptr, 1000, 12000, 500, &s), -1);
    EXPECT_EQ(kv_spectrum_iq(x.data(), nullptr, 1000, 12000, 500, &s), -1);
    EXPECT_EQ(kv_spectrum_real(x.data(), 1000, 12000, 500, nullptr), -1);
    EXPECT_EQ(s.bins, nullptr);

    Baseband b;
    b.count = 3;
    b.rate = 1.0;
    EXPECT_EQ(kv_baseband_real(x.data(), 1000, 12000, 0, &b, 1500.0), -1);
    EXPECT_EQ(b.iq, nullptr);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.rate, 0.0);
    EXPECT_EQ(kv_baseband_iq(x.data(), x.data(), 1000, 12000, 0, &b, 1500.0), -1);
    // Relies on s still being empty from the failed calls above, so this line must stay ahead of
    // the successful one below.
    EXPECT_EQ(kv_baseband_extract(&s, &b, 1500.0), -1);  // zeroed spectrum
    EXPECT_EQ(kv_baseband_extract(nullptr, &b, 1500.0), -1);

    // From here the spectrum is valid, so the failures in the loop can come only from the centre.
    ASSERT_EQ(kv_spectrum_real(x.data(), 1000, 12000, 500, &s), 0);
    // 1e300 is finite but far beyond what an integer bin index can hold, so a test for NaN and
    // infinity alone would not stop it.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
        b.count = 3;
        EXPECT_EQ(kv_baseband_extract(&s, &b, bad), -1) << bad;
        EXPECT_EQ(b.iq, nullptr);
        EXPECT_EQ(b.count, 0);
    }
    EXPECT_EQ(kv_baseband_extract(&s, nullptr, 1500.0), -1);
}

TEST(Baseband, OneSpectrumServesConcurrentExtractions)
{
    std::vector<kvsim::Signal> sig;
    for (int k = 0; k < 6; ++k)
        sig.push_back(carrier(0.0, 300.0 + 450.0 * k, 20.0));
    const auto rec = render(sig, 20.0, 21);
    Spectrum s;
    ASSERT_EQ(kv_spectrum_real(rec.x.data(), rec.x.size(), 12000, 250, &s), 0);

    constexpr int CENTRES = 24, THREADS = 6;
    // Centres run from 80 to 5721.9 Hz. The first band starts at 80 - 125 = -45 Hz, so the cut at
    // 0 Hz is exercised concurrently as well.
    auto centre = [](int c) { return 80.0 + 245.3 * c; };
    std::vector<Baseband> seq(CENTRES), par(CENTRES);
    for (int c = 0; c < CENTRES; ++c)
        ASSERT_EQ(kv_baseband_extract(&s, &seq[c], centre(c)), 0);

    // The start value 1 is neither success nor failure, so a slot that no thread filled would show
    // up.
    std::vector<int> rc(CENTRES, 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&, t] {
            // Thread t takes t, t + 6, t + 12 and t + 18. No two threads share an element of rc or
            // par, so no lock is needed; s is the one shared input.
            for (int c = t; c < CENTRES; c += THREADS)
                rc[c] = kv_baseband_extract(&s, &par[c], centre(c));
        });
    for (auto& th : pool)
        th.join();

    for (int c = 0; c < CENTRES; ++c) {
        ASSERT_EQ(rc[c], 0) << c;
        EXPECT_EQ(par[c].count, seq[c].count);
        EXPECT_EQ(par[c].center, seq[c].center);
        // Compares bytes, not values within a tolerance, and covers n_out samples, the full
        // transform length, rather than count.
        EXPECT_EQ(std::memcmp(par[c].iq, seq[c].iq, sizeof(fftw_complex) * s.n_out), 0) << c;
    }
}

TEST(Baseband, ConcurrentSpectraMatchSequential)
{
    const auto rec = render({carrier(5.0, 400.0, 5.0)}, 5.0, 31, true, 8000);
    const int64_t count = static_cast<int64_t>(rec.x.size());
    Baseband want;
    // The sequential result is made before the threads start and serves as the reference for them.
    ASSERT_EQ(kv_baseband_iq(rec.x.data(), rec.q.data(), count, 8000, 500, &want, 400.0), 0);
    constexpr int THREADS = 8;
    std::vector<Baseband> got(THREADS);
    std::vector<int> rc(THREADS, 1);
    std::vector<std::thread> pool;
    // Here the threads share just the samples: each runs the whole path into its own record, so
    // the forward transforms overlap too. FFTW allows concurrent execution of plans, but planning
    // has to be serialised.
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&, t] {
            rc[t] = kv_baseband_iq(rec.x.data(), rec.q.data(), count, 8000, 500, &got[t], 400.0);
        });
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(rc[t], 0);
        ASSERT_EQ(got[t].count, want.count);
        EXPECT_EQ(std::memcmp(got[t].iq, want.iq, sizeof(fftw_complex) * want.count), 0) << t;
    }
}

}  // namespace
