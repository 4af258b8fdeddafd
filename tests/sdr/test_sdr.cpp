// The SDR receivers below kavrolive: the ring between the stream thread and
// the program, the resampler and the upper-sideband filter (liquid-dsp), and
// the SoapySDR source on the kvfile test module: enumeration, the rate of the
// stream at real speed, tuning, frequency correction, gain and the errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "sdr/iqdsp.h"
#include "sdr/iqring.h"
#include "sdr/soapy.h"
#include "sdr_support.h"

namespace {

using kvsdr::cf32;
constexpr double kPi = std::numbers::pi;

// Each sample's real part is its own index in the stream, so a value read back tells which sample
// it is: ramp(6, 3) gives 6, 7, 8. Floats hold whole numbers exactly up to 2^24, far above the
// counts used here, so the tests can compare with EXPECT_EQ.
std::vector<cf32> ramp(int64_t from, int64_t n)
{
    std::vector<cf32> v;
    for (int64_t k = 0; k < n; ++k)
        v.emplace_back(static_cast<float>(from + k), 0.0f);
    return v;
}

TEST(IqRing, ReadsInOrderAcrossTheWrap)
{
    // Room for 10 samples, of which 2 are slack: a reader may be at most 8 behind the writer
    // before it loses samples.
    kvsdr::iq_ring ring(10, 2);
    std::vector<cf32> out(10);
    int64_t next = 0;
    // Blocks of 3 written and read in turn: the ring wraps every few rounds.
    for (int round = 0; round < 20; ++round) {
        // Each block goes on where the last one ended, so the indices run without a gap over all
        // rounds. Round 3 writes 9, 10 and 11, the first block to cross the end of the ring.
        const std::vector<cf32> in = ramp(3 * round, 3);
        ring.write(in.data(), 3);
        // Asks for more than was written: read hands over the 3 samples there are and does not
        // wait for 10.
        const int64_t got = ring.read(out.data(), 10);
        ASSERT_EQ(got, 3);
        for (int64_t k = 0; k < got; ++k)
            EXPECT_EQ(out[static_cast<size_t>(k)].real(), static_cast<float>(next++));
    }
    // An empty ring reads as 0 samples, and reading it is neither a loss nor a skip.
    EXPECT_EQ(ring.read(out.data(), 10), 0);
    EXPECT_EQ(ring.lost(), 0);
    EXPECT_EQ(ring.skips(), 0);
}

TEST(IqRing, ReadTakesAtMostWhatIsAsked)
{
    kvsdr::iq_ring ring(16, 4);
    const std::vector<cf32> in = ramp(0, 7);
    ring.write(in.data(), 7);
    std::vector<cf32> out(7);
    EXPECT_EQ(ring.read(out.data(), 4), 4);
    EXPECT_EQ(out[3].real(), 3.0f);
    // Of the 7 written 4 are gone, so the same request now gives the remaining 3, beginning at
    // index 4.
    EXPECT_EQ(ring.read(out.data(), 4), 3);
    EXPECT_EQ(out[0].real(), 4.0f);
    EXPECT_EQ(ring.read(out.data(), 0), 0);
}

TEST(IqRing, AReaderTooFarBehindSkipsAndCountsTheLoss)
{
    kvsdr::iq_ring ring(10, 2);  // the reader may be 8 behind
    const std::vector<cf32> in = ramp(0, 25);
    // Five writes with no read between them leave the reader 25 samples behind, where 8 are
    // allowed.
    for (int k = 0; k < 5; ++k)
        ring.write(in.data() + 5 * k, 5);
    std::vector<cf32> out(10);
    ASSERT_EQ(ring.read(out.data(), 10), 8);
    EXPECT_EQ(out[0].real(), 17.0f);  // the newest 8 of 25
    EXPECT_EQ(out[7].real(), 24.0f);
    // lost() counts samples, 25 - 8 = 17, while skips() counts the times the reader was moved on,
    // here once however many samples that cost.
    EXPECT_EQ(ring.lost(), 17);
    EXPECT_EQ(ring.skips(), 1);
}

TEST(IqRing, LastGivesTheNewestWithoutMovingTheReader)
{
    kvsdr::iq_ring ring(10, 2);
    std::vector<cf32> out(10);
    EXPECT_EQ(ring.last(out.data(), 5), 0);  // nothing written yet
    const std::vector<cf32> in = ramp(0, 12);
    ring.write(in.data(), 12);  // a block larger than the ring: its newest 10 kept
    ASSERT_EQ(ring.last(out.data(), 5), 5);
    // The indices written are 0 to 11, so the newest five are 7 to 11, in the order of writing.
    EXPECT_EQ(out[0].real(), 7.0f);
    EXPECT_EQ(out[4].real(), 11.0f);
    EXPECT_EQ(ring.last(out.data(), 10), 8);  // capacity less slack
    EXPECT_EQ(ring.written(), 12);
    // The reader still stands at 0 after both calls of last(). Now 12 behind, it skips 4 samples
    // and gets the 8 from index 4 on; had last() moved it, fewer would be left.
    EXPECT_EQ(ring.read(out.data(), 10), 8);
    EXPECT_EQ(out[0].real(), 4.0f);
}

// A complex tone turning hz times a second; a negative hz turns the other way and so lies below
// the centre. The phase is worked out from k for every sample, so no rounding error builds up over
// long runs.
std::vector<cf32> tone(double hz, double rate, int64_t n, double amplitude = 1.0)
{
    std::vector<cf32> v(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k)
        v[static_cast<size_t>(k)] = std::polar(amplitude, 2.0 * kPi * hz * k / rate);
    return v;
}

// Frequency (mean phase step) and mean amplitude of x from sample `skip` on.
struct measured {
    double hz = 0.0, amplitude = 0.0;
};
// Each sample times the conjugate of the one before has the phase step between them as its angle.
// Summing these products before taking the angle averages the steps without trouble at the jump
// from pi to -pi. At 12000 Hz a step of pi/6 gives 1000 Hz. The result lies within half the rate
// on either side of 0, and x needs at least skip + 2 samples.
measured measure(const std::vector<cf32>& x, double rate, size_t skip)
{
    std::complex<double> turn = 0.0;
    double a = 0.0;
    for (size_t k = skip + 1; k < x.size(); ++k) {
        turn += std::complex<double>(x[k]) * std::conj(std::complex<double>(x[k - 1]));
        a += std::abs(x[k]);
    }
    const double n = static_cast<double>(x.size() - skip - 1);
    return {std::arg(turn) * rate / (2.0 * kPi), a / n};
}

// The first skip samples are left out so that a filter's start does not count; y must be longer
// than skip.
double rms(const std::vector<float>& y, size_t skip)
{
    double s = 0.0;
    for (size_t k = skip; k < y.size(); ++k)
        s += static_cast<double>(y[k]) * y[k];
    return std::sqrt(s / static_cast<double>(y.size() - skip));
}

TEST(Resampler, KeepsATonesFrequencyAndAmplitudeAndStopsWhatFoldsIn)
{
    struct Case {
        double in_rate, out_rate, hz;
    };
    // The cases cover both signs of frequency, a tone at 80% of the new half band (4800 of 6000
    // Hz), a large ratio (200) and one that is not whole (250000 / 12000 = 20.83).
    for (const Case c :
         {Case{48000, 12000, 1000}, Case{48000, 12000, -2500}, Case{48000, 12000, 4800},
          Case{2400000, 12000, 1500}, Case{250000, 12000, -4000}}) {
        kvsdr::resampler r(c.in_rate, c.out_rate);
        EXPECT_EQ(r.rate_out(), c.out_rate);
        const std::vector<cf32> in = tone(c.hz, c.in_rate, static_cast<int64_t>(c.in_rate));
        std::vector<cf32> out, all;
        // In blocks, as the stream thread gives them.
        for (size_t at = 0; at < in.size(); at += 4096) {
            // The resampler keeps its state from block to block, and each run replaces what out
            // held; if it appended, the sum in all would far exceed the one second checked below.
            r.run(in.data() + at, static_cast<int64_t>(std::min<size_t>(4096, in.size() - at)),
                  &out);
            all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_NEAR(static_cast<double>(all.size()), c.out_rate, c.out_rate * 0.01) << c.in_rate;
        // The first quarter is skipped, as the filter is still filling there.
        const measured m = measure(all, c.out_rate, all.size() / 4);
        EXPECT_NEAR(m.hz, c.hz, 0.5) << c.in_rate << " " << c.hz;
        EXPECT_NEAR(m.amplitude, 1.0, 0.05) << c.in_rate << " " << c.hz;

        // A tone outside the new band (it would fold to c.hz) comes out 50 dB down.
        kvsdr::resampler stop(c.in_rate, c.out_rate);
        // Sampled at out_rate, c.hz + out_rate cannot be told from c.hz: 13000 Hz would appear at
        // 1000 Hz. Only the filter ahead of the rate change can keep it out.
        const std::vector<cf32> far =
            tone(c.hz + c.out_rate, c.in_rate, static_cast<int64_t>(c.in_rate));
        stop.run(far.data(), static_cast<int64_t>(far.size()), &out);
        EXPECT_LT(measure(out, c.out_rate, out.size() / 4).amplitude, 0.003)
            << c.in_rate << " " << c.hz;
    }
}

TEST(Resampler, PassesThroughWhenTheBandIsNotNarrower)
{
    // A band of 0 asks for no narrowing; one equal to or wider than the input rate leaves nothing
    // to cut. The samples must then come out bit for bit, with no filter delay or scaling.
    for (const double band : {0.0, 48000.0, 96000.0}) {
        kvsdr::resampler r(48000, band);
        EXPECT_EQ(r.rate_out(), 48000);
        const std::vector<cf32> in = ramp(0, 100);
        std::vector<cf32> out;
        r.run(in.data(), 100, &out);
        EXPECT_EQ(out, in) << band;
    }
}

TEST(UsbAudio, HearsTheUpperSidebandAndRejectsTheLower)
{
    constexpr double kRate = 12000;
    for (const double hz : {300.0, 1500.0, 3000.0, 5500.0}) {
        // One object for each sideband, since the filter carries state from earlier samples and
        // one tone would otherwise run into the other.
        kvsdr::usb_audio up, down;
        const std::vector<cf32> upper = tone(hz, kRate, 24000), lower = tone(-hz, kRate, 24000);
        std::vector<float> y(upper.size()), z(lower.size());
        up.run(upper.data(), static_cast<int64_t>(upper.size()), y.data());
        down.run(lower.data(), static_cast<int64_t>(lower.size()), z.data());
        // A real tone of amplitude 1: rms 1/sqrt(2).
        EXPECT_NEAR(rms(y, 2000), std::sqrt(0.5), 0.02) << hz;
        EXPECT_LT(rms(z, 2000), std::sqrt(0.5) * 0.00316) << hz;  // 50 dB down
        // Its frequency: zero crossings over the last second.
        int crossings = 0;
        // Starts after 12000 of the 24000 samples, so exactly the last second is counted. A real
        // tone crosses zero twice a cycle: 1500 Hz gives about 3000 crossings, halved below.
        for (size_t k = 12001; k < y.size(); ++k)
            crossings += (y[k - 1] < 0) != (y[k] < 0);
        EXPECT_NEAR(crossings / 2.0, hz, 2.0) << hz;
    }
}

// The module through SoapySDR's own search.
TEST(KvfileModule, FoundByEnumerationWithItsFile)
{
    const std::string file =
        sdrtest::iq_file("sdr_enum.wav", {simrec::carrier(0, 1000, 2)}, 2, 48000);
    std::vector<kvsdr::found_receiver> found;
    std::string why;
    ASSERT_TRUE(kvsdr::find_receivers("driver=kvfile,file=" + file, &found, &why)) << why;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].args, "driver=kvfile,file=sdr_enum.wav");
    // The label is made by the module's find function from the part of the path after the last
    // slash.
    EXPECT_EQ(found[0].label, "kvfile sdr_enum.wav");
    // No file, or one that is not a recording: no device.
    for (const std::string args : {"driver=kvfile", "driver=kvfile,file=no_such.wav"}) {
        // Finding nothing is still a successful search. found holds the receiver of the search
        // above at first, so the empty list also shows that a search clears old results.
        ASSERT_TRUE(kvsdr::find_receivers(args, &found, &why)) << why;
        EXPECT_TRUE(found.empty()) << args;
    }
}

// Only the arguments are set; all other settings keep their defaults until a test changes them.
kvsdr::receiver_settings settings_for(const std::string& args)
{
    kvsdr::receiver_settings s;
    s.args = args;
    return s;
}

// Reads the source for `seconds` of wall time; the samples.
std::vector<cf32> read_for(kvsdr::iq_source& src, double seconds)
{
    std::vector<cf32> all, block(65536);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Drains the source until it has nothing more, then sleeps again. At 48000 Hz 50 ms bring
        // about 2400 samples, well within one block.
        for (int64_t n; (n = src.read(block.data(), static_cast<int64_t>(block.size()))) > 0;)
            all.insert(all.end(), block.begin(), block.begin() + n);
    }
    return all;
}

TEST(KvfileSource, StreamsAtTheRateOfTheBandInRealTime)
{
    // The recording lasts 6 s and is read for 2 s, so the silence the module plays after its end
    // is never reached.
    const std::string file =
        sdrtest::iq_file("sdr_rate.wav", {simrec::carrier(30, 1000, 6)}, 6, 48000, false);
    for (const double band : {0.0, 12000.0}) {
        kvsdr::receiver_settings s = settings_for("driver=kvfile,file=" + file);
        s.band_hz = band;
        std::string why;
        auto src = kvsdr::soapy_source::open(s, &why);
        ASSERT_TRUE(src) << why;
        EXPECT_EQ(src->device_rate(), 48000);
        EXPECT_EQ(src->driver(), "kvfile");
        const double rate = band > 0 ? band : 48000;
        EXPECT_EQ(src->rate(), rate);
        ASSERT_TRUE(src->start(&why)) << why;
        const std::vector<cf32> got = read_for(*src, 2.0);
        // The allowance is a tenth of a second: 91200 to 100800 samples at 48000 Hz.
        src->stop();
        // Two seconds of samples, not faster, not slower (a loaded machine's latency allowed).
        EXPECT_NEAR(static_cast<double>(got.size()), 2.0 * rate, 0.1 * rate) << band;
        EXPECT_EQ(src->overruns(), 0);
        EXPECT_EQ(src->failure(), "");
        // measure() below skips 2000 samples, so a nearly empty result must end the test here.
        ASSERT_GT(got.size(), 4000u);
        EXPECT_NEAR(measure(got, rate, 2000).hz, 1000.0, 0.5) << band;
    }
}

// Tuning, correction and gain, as the carrier at +1000 Hz of a recording
// whose centre is at 10 MHz comes out.
TEST(KvfileSource, TuningCorrectionAndGainMoveAndScaleTheBand)
{
    const std::string file =
        sdrtest::iq_file("sdr_tune.wav", {simrec::carrier(30, 1000, 4)}, 4, 48000, false);
    // hz is where the carrier should be heard, scale its amplitude relative to the first case. A
    // gain of NAN leaves the device's gain as it is.
    struct Case {
        const char* what;
        std::string args;
        double freq, ppm, gain;
        double hz, scale;
    };
    const std::string base = "driver=kvfile,centre=10000000,file=" + file;
    // The module shifts by its centre less the frequency really tuned. Tuned 500 Hz low, the
    // carrier moves up to 1500 Hz. An oscillator 50 ppm high is 500 Hz off at 10 MHz and brings it
    // down to 500 Hz; the same correction cancels that factor. A gain of 20 dB is 10^(20 / 20) =
    // 10 times the amplitude.
    const Case cases[] = {
        {"at the centre", base, 10e6, 0, NAN, 1000, 1},
        {"tuned 500 Hz below", base, 10e6 - 500, 0, NAN, 1500, 1},
        {"tuned 2 kHz above", base, 10e6 + 2000, 0, NAN, -1000, 1},
        {"an oscillator 50 ppm high", base + ",error_ppm=50", 10e6, 0, NAN, 500, 1},
        {"the same, corrected", base + ",error_ppm=50", 10e6, 50, NAN, 1000, 1},
        {"20 dB of gain", base, 10e6, 0, 20, 1000, 10},
    };
    // Amplitude of the first case, with 0 meaning not measured yet. That case must therefore stay
    // one without gain, as all others are divided by it.
    double unity = 0.0;
    for (const Case& c : cases) {
        kvsdr::receiver_settings s = settings_for(c.args);
        s.freq_hz = c.freq;
        s.ppm = c.ppm;
        s.gain_db = c.gain;
        s.band_hz = 12000;
        std::string why;
        auto src = kvsdr::soapy_source::open(s, &why);
        ASSERT_TRUE(src) << c.what << ": " << why;
        // centre_hz() gives the frequency asked for, even where the oscillator's error puts the
        // real one elsewhere.
        EXPECT_EQ(src->centre_hz(), c.freq) << c.what;
        ASSERT_TRUE(src->start(&why)) << why;
        const std::vector<cf32> got = read_for(*src, 1.0);
        ASSERT_GT(got.size(), 6000u) << c.what;
        const measured m = measure(got, 12000, 2000);
        EXPECT_NEAR(m.hz, c.hz, 0.5) << c.what;
        if (unity == 0.0)
            unity = m.amplitude;
        EXPECT_NEAR(m.amplitude / unity, c.scale, 0.02 * c.scale) << c.what;
    }
}

TEST(KvfileSource, RefusalsComeBackAsTexts)
{
    const std::string file =
        sdrtest::iq_file("sdr_refuse.wav", {simrec::carrier(0, 1000, 1)}, 1, 48000);
    const std::string args = "driver=kvfile,file=" + file;
    struct Case {
        const char* what;
        std::string args;
        double rate, gain;
        std::string why;
    };
    // A rate of 0 and a gain of NAN ask for nothing, so each case fails for its one named reason.
    // Texts beginning with "kvfile:" after the quoted arguments are exceptions of the module's
    // constructor, which open() turns into a message instead of letting them through.
    const Case cases[] = {
        {"no such driver", "driver=nosuch", 0, NAN,
         "cannot open the SDR 'driver=nosuch': SoapySDR::Device::make() no match"},
        {"no file", "driver=kvfile", 0, NAN,
         "cannot open the SDR 'driver=kvfile': kvfile: no file (give file=PATH)"},
        {"a rate it does not take", args, 96000, NAN,
         "the SDR does not take a rate of 96000 Hz (it takes 48000 Hz)"},
        {"a gain out of its range", args, 0, 50, "the SDR's gain is -20 to 40 dB, not 50 dB"},
        {"no CF32 stream", args + ",cs16_only=1", 0, NAN,
         "the SDR gives no CF32 samples (only CS16)"},
        {"a device argument it cannot read", args + ",centre=ten", 0, NAN,
         "cannot open the SDR '" + args + ",centre=ten': kvfile: centre is not a number: 'ten'"},
    };
    for (const Case& c : cases) {
        kvsdr::receiver_settings s = settings_for(c.args);
        s.rate_hz = c.rate;
        s.gain_db = c.gain;
        std::string why;
        EXPECT_FALSE(kvsdr::soapy_source::open(s, &why)) << c.what;
        // The whole text is compared, so a change of wording in the module or in the source must
        // be made here too.
        EXPECT_EQ(why, c.why) << c.what;
    }
}

}  // namespace
