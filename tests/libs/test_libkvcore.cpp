// libkvcore through its public header: the keying detector on simulated
// recordings, the arbitration of spots, the transmitter and a pushed capture
// through the forwards, and bad input to every function (the documented
// answers, nothing printed).
#include <libkvcore.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/kvscan.h"
#include "sim/support/transmitter.h"
#include "support/sim_recording.h"

namespace {

using txsupport::timed_step;

// Checks the libkvcore functions in groups: the keying detector, the arbitration of spots, the
// transmitter, the pushed audio capture and, last, bad input. The detector tests render signals
// with a fixed seed, convert them with floats() and go mostly through keyed(), which builds the
// settings with band() and trims the hits to the result. The arbitration tests build spots with
// spot() and compare the surviving records byte for byte. The transmitter and audio tests depend
// on call order: start, then render or push, then read the status, then stop. RATE, BIN and Z are
// shared by the detector tests as sample rate, frequency tolerance and threshold.
constexpr int RATE = 12000;
// 1536 samples are one chip at 12 kHz. The bin is the inverse of two chips, 1 / 0.256 s, so it
// also holds for the 48 kHz case.
constexpr double BIN = RATE / (2.0 * 1536);  // scan bin at 0.128 s chips: 3.90625 Hz
constexpr double Z = 6.0;                    // the wideband scan's default threshold
const double NaN = std::numeric_limits<double>::quiet_NaN();

// No JACK server is started behind the back of the suite when PortAudio
// looks for one.
[[maybe_unused]] const bool no_jack_start = setenv("JACK_NO_START_SERVER", "1", 1) == 0;

// The callsign comes last so that it can be left out; the remaining arguments keep the order of
// simrec::opera.
kvsim::Signal opera(double snr, double freq, double start, const char* call = "DL1ABC")
{
    return simrec::opera(call, 0.5, snr, freq, start);
}

// A KAVRO frame: KVS without a locator, KVL with one.
kvsim::Signal kavro(const char* call, const char* locator, double snr, double freq, double start)
{
    // EXPECT, not ASSERT: a gtest ASSERT returns without a value and does not compile in a
    // function that returns one.
    kvl_step step{};
    EXPECT_TRUE(kvsim::kavro_step(call, locator, step)) << call << " " << locator;
    return simrec::signal(step, snr, freq, start);
}

// kvl_keyed takes floats; the direct kv_scan_w call in BandStartsAt100Hz reads rec.x as it is.
std::vector<float> floats(const kvsim::Recording& rec)
{
    return std::vector<float>(rec.x.begin(), rec.x.end());
}

// The fields other than freq and tol stay 0, the protocol mask included; the detector finds its
// frames without them.
kvdec_settings band(double freq, double tol)
{
    kvdec_settings s{};
    s.freq = freq;
    s.tol = tol;
    return s;
}

// A sentinel for the whole block. It cannot be 0 or -1, since zero and negative counts are inputs
// under test.
constexpr int ALL = INT_MIN;

// kvl_keyed on the first count samples (or ALL); the hits, and the result
// in *result.
std::vector<kvl_keyed_hit> keyed(const std::vector<float>& x, double freq, double tol,
                                 double seconds, int rate = RATE, int count = ALL,
                                 int max_hits = 16, int* result = nullptr)
{
    const kvdec_settings s = band(freq, tol);
    // Room for 16 hits, so max_hits must not be raised above 16 without enlarging this.
    std::vector<kvl_keyed_hit> hits(16);
    const int n = kvl_keyed(x.data(), count == ALL ? int(x.size()) : count, rate, &s, hits.data(),
                            max_hits, seconds, Z);
    if (result)
        *result = n;
    // A refusal (-1) and an empty scan (0) both end as an empty vector; a caller that must tell
    // them apart passes result.
    hits.resize(n > 0 ? size_t(n) : 0);
    return hits;
}

// Counts the hits at most tol Hz from f, the limit included; each comparison adds 0 or 1.
int near(const std::vector<kvl_keyed_hit>& hits, double f, double tol)
{
    int n = 0;
    for (const kvl_keyed_hit& h : hits)
        n += std::fabs(h.freq - f) <= tol;
    return n;
}

// ------------------------------------------------------------ information

TEST(LibKvcore, Information)
{
    EXPECT_EQ(kvl_api_version(), 1);
    EXPECT_STREQ(kvl_version(), "1.0.0");
    // Compared exactly, because frame lengths build on it: 239 chips give 30.592 s and 321 chips
    // give 41.088 s.
    EXPECT_EQ(kvl_chip_seconds(), 0.128);
    EXPECT_EQ(kvl_audio_available(), 1);
}

// ---------------------------------------------------------- keying detector

// Keyed frames are found at their carrier, strongest first; a steady carrier
// and plain noise give nothing. 45 s recordings, 30 s window, 1500 +- 200 Hz.
TEST(KeyingDetector, KeyedFramesFoundSteadyCarrierAndNoiseNot)
{
    struct Case {
        const char* name;
        std::vector<kvsim::Signal> signals;
        int rate;
        // The order matters, as hits are compared with this list index by index.
        std::vector<double> keyed;  // frame carriers, strongest first
        double steady;              // a steady carrier's frequency, or 0
    };
    const Case cases[] = {
        {"OPERA frame", {opera(-16, 1513.7, 5)}, RATE, {1513.7}, 0},
        {"KVS frame", {kavro("PA3FXB", "", -16, 1412.0, 3)}, RATE, {1412.0}, 0},
        {"KVL frame", {kavro("G4XYZ", "IO91WM", -16, 1650.2, 1)}, RATE, {1650.2}, 0},
        {"OPERA frame at 48 kHz", {opera(-16, 1388.1, 4)}, 48000, {1388.1}, 0},
        {"OPERA and KVS frames, the KVS one stronger",
         {opera(-18, 1380.0, 6), kavro("K1ABC", "", -13, 1620.0, 2)},
         RATE,
         {1620.0, 1380.0},
         0},
        {"steady carrier", {simrec::carrier(10, 1450.0, 45)}, RATE, {}, 1450.0},
        {"steady carrier beside a keyed frame",
         {simrec::carrier(10, 1450.0, 45), opera(-16, 1560.0, 3)},
         RATE,
         {1560.0},
         1450.0},
        {"noise only", {}, RATE, {}, 0},
    };
    // Each case gets its own noise, yet the same noise on every run. Inserting a case shifts the
    // seeds of those after it.
    uint64_t seed = 101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = floats(simrec::render(c.signals, 45, seed++, false, c.rate));
        int n = 0;
        const std::vector<kvl_keyed_hit> hits = keyed(x, 1500, 200, 30, c.rate, ALL, 16, &n);
        // This must be an ASSERT: the loop below indexes hits up to this size.
        ASSERT_EQ(n, int(c.keyed.size()));
        for (size_t i = 0; i < c.keyed.size(); ++i) {
            // Carriers need not sit on a bin: 1513.7 Hz lies between the bins at 1511.72 and
            // 1515.63 Hz, almost 2 Hz from both, so one bin of tolerance is enough.
            EXPECT_NEAR(hits[i].freq, c.keyed[i], BIN) << i;
            EXPECT_GE(hits[i].score, Z);
        }
        // The count alone would accept the steady carrier reported in place of the keyed one.
        // Three bins are 11.7 Hz, far less than the 110 Hz between the two.
        if (c.steady > 0) {
            EXPECT_EQ(near(hits, c.steady, 3 * BIN), 0);
        }
    }
}

// The window is the newest 2 chips + seconds of the block: a frame that
// ended before it is not seen, and samples before it change nothing.
TEST(KeyingDetector, WindowCoversTheNewestAudio)
{
    // OPERA frame from 2 s to 32.6 s of 45 s.
    const std::vector<float> x = floats(simrec::render({opera(-14, 1500.0, 2)}, 45, 111));
    // The window starts at 45 - 10.256 = 34.744 s, about 2.2 s after the frame has ended.
    EXPECT_TRUE(keyed(x, 1500, 200, 10).empty()) << "the last 10.26 s hold no frame";
    // Cutting the same recording at 34 s moves the window back to 23.744 s, so it now holds the
    // frame's tail up to 32.592 s.
    const std::vector<kvl_keyed_hit> early = keyed(x, 1500, 200, 10, RATE, 34 * RATE);
    ASSERT_EQ(early.size(), 1u) << "the 10.26 s before 34 s end with 8.9 s of the frame";
    EXPECT_NEAR(early[0].freq, 1500.0, BIN);

    // Only the newest (0.256 + 30) x 12000 = 363072 samples are read.
    const std::vector<kvl_keyed_hit> all = keyed(x, 1500, 200, 30);
    ASSERT_EQ(all.size(), 1u);
    const std::vector<float> tail(x.end() - 363072, x.end());
    const std::vector<kvl_keyed_hit> only = keyed(tail, 1500, 200, 30);
    ASSERT_EQ(only.size(), 1u);
    // Exact equality is intended: if the same samples are read, the arithmetic is the same. Any
    // dependence on older audio would show in the last digits.
    EXPECT_EQ(only[0].freq, all[0].freq);
    EXPECT_EQ(only[0].score, all[0].score);
    const std::vector<float> longer(x.end() - 363073, x.end());
    // One sample more than the window needs; the score must not move.
    EXPECT_EQ(keyed(longer, 1500, 200, 30)[0].score, all[0].score);
}

// A window of seconds needs (floor(seconds / 0.128 / 2) + 8) chips of audio:
// 30 s needs (117 + 8) x 0.128 = 16 s, 192000 samples at 12 kHz.
TEST(KeyingDetector, TooLittleAudioAndTooShortWindow)
{
    // The frame starts at 0 and outlasts the 30 s, so a prefix of any length is keyed from its
    // first sample, and a result of 0 is due to the length, not to an absent signal.
    const std::vector<float> x = floats(simrec::render({opera(-10, 1500.0, 0)}, 30, 112));
    struct Case {
        const char* name;
        int count;
        double seconds;
        int result;  // -1, 0, or 1 (the frame found)
    };
    // Too short a window is refused with -1, while too little audio is an ordinary 0. For 3 s the
    // formula gives floor(11.72) + 8 = 19 chips, and 19 x 1536 = 29184 samples, so the cases lie
    // on that limit and one sample below it.
    const Case cases[] = {
        {"30 s window, 10 s of audio", 10 * RATE, 30, 0},
        {"30 s window, one sample short of 16 s", 192000 - 1, 30, 0},
        {"30 s window, 16 s", 192000, 30, 1},
        {"window of 2.9 s", 30 * RATE, 2.9, -1},
        {"window of 3 s", 30 * RATE, 3.0, 1},
        {"window of 3 s, 19 chips of audio", 29184, 3.0, 1},
        {"window of 3 s, one sample short of 19 chips", 29183, 3.0, 0},
        {"no audio", 0, 30, 0},
        {"negative count", -5, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that none of the cases expects.
        int n = 7;
        const std::vector<kvl_keyed_hit> hits =
            keyed(x, 1500, 200, c.seconds, RATE, c.count, 16, &n);
        EXPECT_EQ(n, c.result);
        if (n == 1) {
            EXPECT_NEAR(hits[0].freq, 1500.0, BIN);
        }
    }
}

// The statistics are taken over at least +-300 Hz, but only hits within
// tol + 5 Hz of the centre come back.
TEST(KeyingDetector, HitsWithinTolPlusFiveHz)
{
    const std::vector<float> x = floats(simrec::render({opera(-12, 1500.0, 2)}, 40, 113));
    const std::vector<kvl_keyed_hit> wide = keyed(x, 1500, 200, 30);
    ASSERT_EQ(wide.size(), 1u);
    const double h = wide[0].freq;  // 1500 Hz lies on a bin
    // 1500 / 3.90625 is exactly 384. The offsets below rely on this, because they test the limit
    // to a tenth of a hertz.
    ASSERT_EQ(h, 1500.0);
    struct Case {
        double centre;
        bool kept;
    };
    // With tol 50 the limit is 55 Hz and is included: 55 is kept, 55.1 and 56 are not. Both sides
    // of the centre are tried.
    for (const Case& c : {Case{h + 55, true}, Case{h - 55, true}, Case{h + 56, false},
                          Case{h - 56, false}, Case{h + 54.9, true}, Case{h - 55.1, false}}) {
        SCOPED_TRACE(c.centre);
        const std::vector<kvl_keyed_hit> hits = keyed(x, c.centre, 50, 30);
        ASSERT_EQ(hits.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(hits[0].freq, h);
        }
    }
    // A zero tolerance still scans +-300 Hz and keeps hits within 5 Hz.
    EXPECT_EQ(keyed(x, h + 5, 0, 30).size(), 1u);
    // The carrier lies well inside the scanned +-300 Hz, so it is the 0 + 5 Hz limit that removes
    // it.
    EXPECT_EQ(keyed(x, h + 6, 0, 30).size(), 0u);
}

// A centre of 250 Hz with tol 200 scans from 100 Hz upward: a keyed carrier
// at 180 Hz is reported, one at 70 Hz (found by a scan from 20 Hz) is not.
TEST(KeyingDetector, BandStartsAt100Hz)
{
    const kvsim::Recording rec =
        simrec::render({opera(-12, 70.0, 2, "DL1ABC"), opera(-12, 180.0, 3, "PA3FXB")}, 40, 114);
    kv_hit low[8];
    // The detector below must miss the 70 Hz frame, which proves something only if that frame can
    // be detected. This direct scan from 20 to 550 Hz shows that it can.
    const int m = kv_scan_w(rec.x.data(), nullptr, int64_t(rec.x.size()), RATE, 8, low, 0.128, 20,
                            550, Z, 15, 0.85, nullptr, 234, 0);
    ASSERT_GE(m, 1);
    bool seventy = false;
    for (int i = 0; i < m; ++i)
        seventy |= std::fabs(low[i].freq - 70.0) <= BIN;
    ASSERT_TRUE(seventy) << "the 70 Hz carrier is there to be found";

    // 70 Hz is 180 Hz from the centre and so within tol + 5 = 205 Hz. The tolerance would let it
    // through; the lower edge of the scan at 100 Hz is what keeps it out.
    const std::vector<kvl_keyed_hit> hits = keyed(floats(rec), 250, 200, 30);
    EXPECT_EQ(near(hits, 180.0, BIN), 1);
    for (const kvl_keyed_hit& hit : hits)
        EXPECT_GE(hit.freq, 100.0);
}

TEST(KeyingDetector, MaxHitsKeepsTheStrongest)
{
    const std::vector<float> x = floats(simrec::render(
        {opera(-17, 1400.0, 2, "DL1ABC"), opera(-12, 1600.0, 4, "PA3FXB")}, 40, 115));
    // Both frames must be found when there is room, or the single hit below would say nothing
    // about the choice.
    ASSERT_EQ(keyed(x, 1500, 200, 30).size(), 2u);
    int n = 0;
    // The stronger frame is also the later one and the higher in frequency, so a list cut off in
    // order of time or rising frequency would return 1400 Hz and fail.
    const std::vector<kvl_keyed_hit> one = keyed(x, 1500, 200, 30, RATE, ALL, 1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_NEAR(one[0].freq, 1600.0, BIN);
}

TEST(KeyingDetector, BadArguments)
{
    // The frame starts at 0 and runs past the end of the 20 s, so a valid call has a signal to
    // find.
    const std::vector<float> x = floats(simrec::render({opera(-10, 1500.0, 0)}, 20, 116));
    const kvdec_settings s = band(1500, 200);
    kvl_keyed_hit hits[4];
    struct Case {
        const char* name;
        const float* samples;
        double rate;
        const kvdec_settings* settings;
        kvl_keyed_hit* hits;
        int max_hits;
        double seconds;
        int result;
    };
    // The 3 s window is the one row that succeeds, which shows that the recording is not what
    // makes the others fail. A huge or infinite window gives 0, as with too little audio, while a
    // NaN window is refused.
    const Case cases[] = {
        {"no samples", nullptr, RATE, &s, hits, 4, 10, -1},
        {"no settings", x.data(), RATE, nullptr, hits, 4, 10, -1},
        {"no hit array", x.data(), RATE, &s, nullptr, 4, 10, -1},
        {"max_hits 0", x.data(), RATE, &s, hits, 0, 10, -1},
        {"max_hits -1", x.data(), RATE, &s, hits, -1, 10, -1},
        {"rate 3999 Hz", x.data(), 3999, &s, hits, 4, 10, -1},
        {"rate NaN", x.data(), NaN, &s, hits, 4, 10, -1},
        {"rate beyond int", x.data(), 1e12, &s, hits, 4, 10, -1},
        {"window NaN", x.data(), RATE, &s, hits, 4, NaN, -1},
        {"window of 3 s", x.data(), RATE, &s, hits, 4, 3, 1},
        {"window longer than any block", x.data(), RATE, &s, hits, 4, 1e300, 0},
        {"window infinite", x.data(), RATE, &s, hits, 4, INFINITY, 0},
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvl_keyed(c.samples, int(x.size()), c.rate, c.settings, c.hits, c.max_hits,
                            c.seconds, Z),
                  c.result);
    }
    // A band of fewer than 5 bins (up to 6290 Hz at 12 kHz: 2 bins below
    // Nyquist) fails, as does a NaN centre or tolerance; the last bins below
    // Nyquist can be scanned.
    const kvdec_settings nan_centre = band(NaN, 200), nan_tol = band(1500, NaN);
    // Zero tolerance still scans +-300 Hz. For 6290 that leaves 5990 Hz up to 5992.19 Hz (6000
    // less two bins), under 5 bins. For 5990 it leaves 5690 Hz upward, about 77 bins, which is a
    // valid scan with nothing keyed in it.
    const kvdec_settings top = band(6290, 0), below = band(5990, 0);
    EXPECT_EQ(kvl_keyed(x.data(), int(x.size()), RATE, &nan_centre, hits, 4, 10, Z), -1);
    EXPECT_EQ(kvl_keyed(x.data(), int(x.size()), RATE, &nan_tol, hits, 4, 10, Z), -1);
    EXPECT_EQ(kvl_keyed(x.data(), int(x.size()), RATE, &top, hits, 4, 10, Z), -1);
    EXPECT_EQ(kvl_keyed(x.data(), int(x.size()), RATE, &below, hits, 4, 10, Z), 0);
    // A NaN threshold is not refused, but it yields no hit even though the 1500 Hz frame is in the
    // block.
    EXPECT_EQ(kvl_keyed(x.data(), int(x.size()), RATE, &s, hits, 4, 10, NaN), 0);
    // Reading the captured text also ends the capture, so later output is shown again.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ------------------------------------------------------------- arbitration

// A spot with its protocol's frame length, or `length` seconds when given.
kvdec_spot spot(int protocol, const char* call, double start, double freq, double contrast,
                double length = 0)
{
    // Zeroing first gives the fields not set here, such as snr and locator, a defined value for
    // the byte comparison in the Cases test.
    kvdec_spot s{};
    std::snprintf(s.call, sizeof s.call, "%s", call);
    s.protocol = protocol;
    s.start = start;
    const double chips = protocol == KV_PROTO_KVL ? 321 : 239;
    // A given length wins over the protocol. Otherwise KVL lasts 321 x 0.128 = 41.088 s, PI4 146 /
    // 6 = 24.33 s, and OPERA and KVS 30.592 s.
    s.end = start + (length > 0 ? length : protocol == KV_PROTO_PI4 ? 146 / 6.0 : chips * 0.128);
    s.freq = freq;
    s.contrast = contrast;
    return s;
}

// For one callsign, the later spot goes if it starts less than half of its own frame after a kept
// one, whatever the frequency or contrast. Half of 30.592 s is 15.296 s, so 15.29 s apart leaves
// one spot and 15.3 s leaves both. A later KVL frame has a half of 20.544 s, so it goes at 18 s.
// Dropped spots no longer count: the KVL at 28 s is 14 s after a dropped KVS but 28 s after the
// kept OPERA, and stays.
TEST(Arbitration, Cases)
{
    constexpr int OP = KV_PROTO_OPERA, KVS = KV_PROTO_KVS, KVL = KV_PROTO_KVL, PI4 = KV_PROTO_PI4;
    struct Case {
        const char* name;
        std::vector<kvdec_spot> spots;
        std::vector<int> kept;  // indexes of the input, in order
    };
    // Two callsigns clash when their protocols differ, they lie less than 23.4375 Hz (6 scan bins)
    // apart and they overlap by more than half of the shorter frame; then the larger contrast
    // stays. At starts of 0 and 15.3 s the overlap is 15.292 s, under 15.296 s, so both stay. The
    // 32 s frames give halves of exactly 16 s, which shows that a value on the limit does not
    // clash. PI4 spots neither drop others nor are dropped.
    const Case cases[] = {
        {"OPERA and KVS of one callsign 3 s apart: OPERA stays",
         {spot(OP, "DL1ABC", 5, 1500, 3), spot(KVS, "DL1ABC", 8, 1500, 9)},
         {0}},
        {"the same 16 s apart: both",
         {spot(OP, "DL1ABC", 5, 1500, 3), spot(KVS, "DL1ABC", 21, 1500, 9)},
         {0, 1}},
        {"one callsign just over half a frame apart: both",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "DL1ABC", 15.3, 1700, 9)},
         {0, 1}},
        {"one callsign just under half a frame apart: one",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "DL1ABC", 15.29, 1700, 9)},
         {0}},
        {"one callsign within half of the later (longer) frame",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVL, "DL1ABC", 18, 1700, 9)},
         {0}},
        {"one callsign beyond half of the later (shorter) frame",
         {spot(KVL, "DL1ABC", 0, 1500, 3), spot(OP, "DL1ABC", 18, 1700, 9)},
         {0, 1}},
        {"one callsign, one protocol, 2 s apart: the earlier stays",
         {spot(KVS, "DL1ABC", 5, 1400, 3), spot(KVS, "DL1ABC", 7, 1600, 9)},
         {0}},
        {"a dropped report does not drop the next one",
         {spot(OP, "DL1ABC", 0, 1300, 3), spot(KVS, "DL1ABC", 14, 1500, 3),
          spot(KVL, "DL1ABC", 28, 1700, 3)},
         {0, 2}},
        {"OPERA and KVL 20 Hz apart, 20 s overlap: the larger contrast (KVL) stays",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVL, "PA3FXB", 10.592, 1520, 5)},
         {1}},
        {"the same with the larger contrast on OPERA",
         {spot(OP, "DL1ABC", 0, 1500, 6), spot(KVL, "PA3FXB", 10.592, 1520, 5)},
         {0}},
        {"equal contrasts: the later spot goes",
         {spot(KVL, "PA3FXB", 0, 1520, 5), spot(OP, "DL1ABC", 2, 1500, 5)},
         {0}},
        {"25 Hz apart: both",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVL, "PA3FXB", 0, 1525, 5)},
         {0, 1}},
        {"23.4375 Hz apart: both",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "PA3FXB", 0, 1523.4375, 5)},
         {0, 1}},
        {"23.43 Hz apart: one",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "PA3FXB", 0, 1523.43, 5)},
         {1}},
        {"frames of 32 s overlapping by exactly 16 s: both",
         {spot(OP, "DL1ABC", 0, 1500, 3, 32), spot(KVS, "PA3FXB", 16, 1500, 5, 32)},
         {0, 1}},
        {"one callsign, frames of 32 s exactly 16 s apart: both",
         {spot(OP, "DL1ABC", 0, 1500, 3, 32), spot(KVS, "DL1ABC", 16, 1700, 5, 32)},
         {0, 1}},
        {"overlap 4 ms under half the shorter frame: both",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "PA3FXB", 15.3, 1500, 5)},
         {0, 1}},
        {"overlap 6 ms over half: one",
         {spot(OP, "DL1ABC", 0, 1500, 3), spot(KVS, "PA3FXB", 15.29, 1500, 5)},
         {1}},
        {"two KVS of different callsigns at one time and frequency: both",
         {spot(KVS, "DL1ABC", 0, 1500, 3), spot(KVS, "PA3FXB", 0, 1500, 5)},
         {0, 1}},
        {"a list of one spot", {spot(OP, "DL1ABC", 0, 1500, 3)}, {0}},
        {"PI4 spots only, one message twice",
         {spot(PI4, "DL1ABC", 0, 800, 0), spot(PI4, "DL1ABC", 1, 800, 0),
          spot(PI4, "PA3FXB", 0, 810, 0)},
         {0, 1, 2}},
        {"PI4 beside OPERA of one callsign at one time and frequency: both",
         {spot(OP, "DL1ABC", 0, 800, 3), spot(PI4, "DL1ABC", 0, 800, 0)},
         {0, 1}},
        {"the kept spots keep their order",
         {spot(OP, "DL1ABC", 0, 1300, 3), spot(KVS, "DL1ABC", 1, 1300, 3),
          spot(PI4, "G4XYZ", 0, 800, 0), spot(KVS, "K1ABC", 0, 1600, 2),
          spot(KVL, "PA3FXB", 0, 1610, 7)},
         {0, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // kvl_arbitrate moves the survivors to the front of its input, so it works on a copy and
        // c.spots stays as the reference.
        std::vector<kvdec_spot> spots = c.spots;
        ASSERT_EQ(kvl_arbitrate(spots.data(), int(spots.size())), int(c.kept.size()));
        // The byte comparison shows that the right spots survive in input order and that none of
        // their fields is altered.
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(std::memcmp(&spots[i], &c.spots[size_t(c.kept[i])], sizeof(kvdec_spot)), 0)
                << "kept spot " << i;
    }
}

TEST(Arbitration, NullAndShortLists)
{
    // With no list there is nothing to drop, so the count comes back as given, but never below 0.
    EXPECT_EQ(kvl_arbitrate(nullptr, 5), 5);
    EXPECT_EQ(kvl_arbitrate(nullptr, -3), 0);
    kvdec_spot two[2] = {spot(KV_PROTO_OPERA, "DL1ABC", 0, 1500, 3),
                         spot(KV_PROTO_KVS, "DL1ABC", 1, 1500, 3)};
    EXPECT_EQ(kvl_arbitrate(two, -1), 0);
    EXPECT_EQ(kvl_arbitrate(two, 0), 0);
    EXPECT_EQ(kvl_arbitrate(two, 1), 1);
    // The second spot lies beyond the count of 1 and must stay untouched, although it would clash
    // with the first.
    EXPECT_STREQ(two[1].call, "DL1ABC");
    // A callsign field without its terminator is compared within its 12 bytes.
    std::memset(two[0].call, 'A', sizeof two[0].call);
    // Both fields are now full of the same letter with no terminator. The spots start 1 s apart,
    // well under half a frame, so one of them is dropped.
    std::memset(two[1].call, 'A', sizeof two[1].call);
    EXPECT_EQ(kvl_arbitrate(two, 2), 1);
}

// ------------------------------------------------------- transmitter, audio

// The forwards reach the transmitter: a carrier, a kept pause and an OPERA
// frame step rendered, reported and stopped through the library.
TEST(LibKvcoreTransmitter, SequenceThroughTheForwards)
{
    kvl_tx_settings s;
    // Filled with junk so that a default left unwritten shows up.
    std::memset(&s, 0x55, sizeof s);
    kvl_tx_settings_default(&s);
    EXPECT_EQ(s.rate, 48000);
    EXPECT_EQ(s.tone, 1500.0);
    EXPECT_EQ(s.level, 0.5);
    EXPECT_EQ(s.ramp, 0.005);
    // At 12 kHz the carrier takes 6000 samples and the pause 3000, so the frame begins at sample
    // 9000. The counts below rest on this.
    s.rate = 12000;

    kvl_step frame{};
    ASSERT_TRUE(kvsim::opera_step("DL1ABC", 0.5, frame));
    const kvl_step steps[] = {timed_step(KVL_STEP_CARRIER, 0.5),
                              timed_step(KVL_STEP_PAUSE, 0.25, 1), frame};
    EXPECT_NEAR(kvl_tx_step_seconds(&frame), 30.592, 1e-12);
    EXPECT_EQ(kvl_tx_step_seconds(&steps[1]), 0.25);

    kvtx_transmitter* tx = kvl_tx_create();
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(kvl_tx_start(tx, &s, steps, 3), 0) << kvl_tx_last_error(tx);
    EXPECT_STREQ(kvl_tx_last_error(tx), "");
    // 31.342 s are 376104 samples, and the 5 ms ramp adds 0.005 x 12000 = 60, giving 376164.
    const int total = int(std::floor((0.75 + 30.592) * 12000 + 0.5)) + 60;  // + 5 ms ramp
    std::vector<float> out(size_t(total) + 100);
    // 5000 samples stop short of the carrier's 6000, so the report must still name step 0.
    EXPECT_EQ(kvl_tx_render(tx, out.data(), 5000), 5000);
    kvl_tx_report r{};
    kvl_tx_status(tx, &r);
    EXPECT_EQ(r.step, 0);
    EXPECT_EQ(r.kind, KVL_STEP_CARRIER);
    EXPECT_EQ(r.elapsed, 5000.0 / 12000);
    EXPECT_EQ(r.keyed, 1);
    EXPECT_EQ(r.finished, 0);
    EXPECT_NEAR(r.total, double(total) / 12000, 1e-12);
    // The tone has 8 samples per cycle, and 1502 leaves a remainder of 6, three quarters through a
    // sine that starts at zero. That is the negative peak, hence fabs. The start ramp of 60
    // samples is long over.
    EXPECT_NEAR(std::fabs(out[1502]), 0.5, 0.01);  // the 1500 Hz tone at its peak
    EXPECT_EQ(kvl_tx_set_level(tx, 0.25), 0);
    // This brings the position to 16000, past the pause and 7000 samples into the frame. 7000 /
    // 1536 = 4.56, so chip 4 is being sent.
    EXPECT_EQ(kvl_tx_render(tx, out.data() + 5000, 11000), 11000);
    kvl_tx_status(tx, &r);
    EXPECT_EQ(r.step, 2);
    EXPECT_EQ(r.kind, KVL_STEP_FRAME);
    EXPECT_EQ(r.count, 239);
    EXPECT_EQ(r.symbol, int((16000 - 9000) / 1536.0));
    kvl_tx_stop(tx);
    // The buffer has room for the whole sequence, but after a stop only the 5 ms ramp is left to
    // render, and the transmitter then reports itself finished.
    EXPECT_EQ(kvl_tx_render(tx, out.data(), int(out.size())), 60);  // the stop ramp
    kvl_tx_status(tx, &r);
    EXPECT_EQ(r.finished, 1);

    // Below the lower limit of 0.05 s, so both the start and the duration query refuse it.
    kvl_step bad = timed_step(KVL_STEP_CARRIER, 0.01);
    EXPECT_EQ(kvl_tx_start(tx, &s, &bad, 1), -1);
    EXPECT_STREQ(kvl_tx_last_error(tx), "carrier or pause duration out of range (0.05-3600 s)");
    EXPECT_EQ(kvl_tx_step_seconds(&bad), -1.0);
    kvl_tx_destroy(tx);
}

// A pushed capture through the forwards: 48 kHz stereo in, 12 kHz mono out.
TEST(LibKvcoreAudio, PushedCapture)
{
    kva_audio* a = kvl_audio_create();
    ASSERT_NE(a, nullptr);
    // KVL_AUDIO_NONE starts a capture fed by kvl_audio_push, so the test needs no sound card.
    ASSERT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, 48000, 5.0), 0) << kvl_audio_last_error(a);
    EXPECT_STREQ(kvl_audio_last_error(a), "");
    float last[8];
    EXPECT_EQ(kvl_audio_last(a, last, 8), 0);
    // 2 s of a 1000 Hz full-scale sine on the left channel only.
    std::vector<float> in(2 * 96000);
    // Samples are interleaved, left at even indexes. The right channel keeps the zeros of the
    // vector.
    for (size_t i = 0; i < 96000; ++i)
        in[2 * i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 48000));
    // The count is in frames, not values: 96000 stereo frames are 192000 floats and last 2 s at 48
    // kHz.
    EXPECT_EQ(kvl_audio_push(a, in.data(), 96000, 2), 96000);
    kvl_audio_stats st{};
    kvl_audio_input_stats(a, &st);
    EXPECT_EQ(st.rate, 12000);
    EXPECT_EQ(st.seconds, 2.0);
    // Averaging with the silent channel halves the amplitude to 0.5, and 20 log10(0.5) = -6.02 dB.
    EXPECT_NEAR(st.peak_dbfs, -6.02, 0.1);  // the two channels are averaged
    EXPECT_EQ(st.latency, 0.0);
    std::vector<float> x(30000);
    // More is asked for than exists, and the answer is what there is: 2 s x 12000 = 24000. At this
    // rate 1000 Hz has 12 samples per cycle, so indexes 20000 and 20003 below are a quarter cycle
    // apart.
    ASSERT_EQ(kvl_audio_last(a, x.data(), 30000), 24000);
    // A sine of amplitude 0.5: samples a quarter cycle apart square to 0.25.
    EXPECT_NEAR(x[20000] * x[20000] + x[20003] * x[20003], 0.25, 0.005);
    EXPECT_EQ(kvl_audio_start_output(a, KVL_AUDIO_DEFAULT, nullptr), -1);
    EXPECT_STREQ(kvl_audio_last_error(a), "no transmit sequence prepared");
    kvl_audio_stop_input(a);
    // Stopping the capture makes its samples unavailable, even though 24000 were there before.
    EXPECT_EQ(kvl_audio_last(a, x.data(), 100), 0);
    kvl_audio_destroy(a);
}

// Every function with bad input: the documented answer, no crash, nothing
// printed. PortAudio is initialised first: its host APIs may report a
// machine without sound cards on standard error while they start.
TEST(LibKvcoreBadInput, EveryFunction)
{
    // The count also serves below as the first index past the last device.
    const int devices = kvl_audio_device_count();
    ASSERT_GE(devices, 0);
    kvtx_transmitter* idle = kvl_tx_create();
    kva_audio* a = kvl_audio_create();
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(a, nullptr);
    kvl_tx_settings s;
    kvl_tx_settings_default(&s);
    const kvl_step carrier = timed_step(KVL_STEP_CARRIER, 1.0);
    // One more than the maximum of 64, each step valid in itself, so the count is the one reason
    // to refuse the sequence.
    kvl_step steps[65];
    for (kvl_step& st : steps)
        st = carrier;
    float buf[16] = {};
    kvl_tx_report r;
    kvl_audio_device d;
    kvl_audio_stats st;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kvl_tx_settings_default(nullptr);
    kvl_tx_destroy(nullptr);
    EXPECT_EQ(kvl_tx_start(nullptr, &s, steps, 1), -1);
    EXPECT_STREQ(kvl_tx_last_error(nullptr), "no transmitter");
    for (int n : {0, -1}) {
        EXPECT_EQ(kvl_tx_start(idle, &s, steps, n), -1);
        EXPECT_STREQ(kvl_tx_last_error(idle), "empty sequence");
    }
    // Null settings and null steps share the error text of a sequence without steps.
    EXPECT_EQ(kvl_tx_start(idle, nullptr, steps, 1), -1);
    EXPECT_STREQ(kvl_tx_last_error(idle), "empty sequence");
    EXPECT_EQ(kvl_tx_start(idle, &s, nullptr, 1), -1);
    EXPECT_STREQ(kvl_tx_last_error(idle), "empty sequence");
    EXPECT_EQ(kvl_tx_start(idle, &s, steps, 65), -1);
    EXPECT_STREQ(kvl_tx_last_error(idle), "too many steps (max 64)");
    kvl_tx_settings bad = s;
    // NaN is neither at most 0 nor above 1, so a check written as two such rejections would let it
    // pass.
    bad.level = NaN;
    EXPECT_EQ(kvl_tx_start(idle, &bad, steps, 1), -1);
    EXPECT_STREQ(kvl_tx_last_error(idle), "level out of range (0 < level <= 1)");
    // A marker: the call with a null transmitter must leave it, while the idle transmitter further
    // down overwrites it with silence, though both return 0.
    buf[0] = 9.f;
    EXPECT_EQ(kvl_tx_render(nullptr, buf, 16), 0);
    EXPECT_EQ(buf[0], 9.f);
    EXPECT_EQ(kvl_tx_render(idle, nullptr, 16), 0);
    EXPECT_EQ(kvl_tx_render(idle, buf, 0), 0);
    EXPECT_EQ(kvl_tx_render(idle, buf, -4), 0);
    EXPECT_EQ(kvl_tx_render(idle, buf, 16), 0);  // a failed start renders silence
    EXPECT_EQ(buf[0], 0.f);
    kvl_tx_stop(nullptr);
    EXPECT_EQ(kvl_tx_set_level(nullptr, 0.5), -1);
    for (double level : {0.0, -0.5, 1.01, NaN})
        EXPECT_EQ(kvl_tx_set_level(idle, level), -1) << level;
    // With no transmitter the report is still filled in, as finished with step -1, so a caller
    // polling it does not wait forever.
    std::memset(&r, 0x55, sizeof r);
    kvl_tx_status(nullptr, &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.step, -1);
    kvl_tx_status(idle, nullptr);
    EXPECT_EQ(kvl_tx_step_seconds(nullptr), -1.0);
    kvl_step unknown{};
    unknown.kind = 9;
    EXPECT_EQ(kvl_tx_step_seconds(&unknown), -1.0);

    for (int index : {-1, -2, devices, 100000}) {
        std::memset(&d, 0x55, sizeof d);
        EXPECT_EQ(kvl_audio_device_info(index, &d), -1) << index;
    }
    EXPECT_EQ(kvl_audio_device_info(0, nullptr), -1);
    kvl_audio_destroy(nullptr);
    EXPECT_STREQ(kvl_audio_last_error(nullptr), "no audio");
    EXPECT_EQ(kvl_audio_start_input(nullptr, KVL_AUDIO_NONE, 12000, 1), -1);
    // 7999 and 384001 lie just outside the accepted range.
    for (int rate : {7999, 384001, -5}) {
        EXPECT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, rate, 1), -1) << rate;
        EXPECT_STREQ(kvl_audio_last_error(a), "rate out of range (8000-384000 Hz)");
    }
    for (int dev : {devices, -3, 100000}) {
        EXPECT_EQ(kvl_audio_start_input(a, dev, 48000, 1), -1) << dev;
        EXPECT_STREQ(kvl_audio_last_error(a), "no such input device");
    }
    EXPECT_EQ(kvl_audio_last(nullptr, buf, 16), 0);
    EXPECT_EQ(kvl_audio_last(a, buf, 16), 0);  // no capture
    EXPECT_EQ(kvl_audio_push(nullptr, buf, 4, 1), -1);
    EXPECT_EQ(kvl_audio_push(a, buf, 4, 1), -1);  // no capture
    // From here on a capture is running, so the refusals that follow come from the arguments and
    // not from its absence.
    ASSERT_EQ(kvl_audio_start_input(a, KVL_AUDIO_NONE, 12000, 1), 0);
    EXPECT_EQ(kvl_audio_push(a, nullptr, 4, 1), -1);
    EXPECT_EQ(kvl_audio_push(a, buf, -1, 1), -1);
    EXPECT_EQ(kvl_audio_push(a, buf, 1, 0), -1);
    // buf holds 16 floats, so one frame of 17 channels has to be refused before it is read.
    EXPECT_EQ(kvl_audio_push(a, buf, 1, 17), -1);
    EXPECT_EQ(kvl_audio_push(a, buf, 0, 1), 0);
    EXPECT_EQ(kvl_audio_last(a, nullptr, 16), 0);
    EXPECT_EQ(kvl_audio_last(a, buf, 0), 0);
    EXPECT_EQ(kvl_audio_last(a, buf, -2), 0);
    kvl_audio_input_stats(a, nullptr);
    // Junk first, so the values below prove that the record is written even without an audio
    // object: -120 dBFS for the levels and 0 for the length and rate.
    std::memset(&st, 0x55, sizeof st);
    kvl_audio_input_stats(nullptr, &st);
    EXPECT_EQ(st.peak_dbfs, -120.0);
    EXPECT_EQ(st.rms_dbfs, -120.0);
    EXPECT_EQ(st.seconds, 0.0);
    EXPECT_EQ(st.rate, 0);
    kvl_audio_stop_input(nullptr);
    kvl_audio_stop_input(a);

    EXPECT_EQ(kvl_audio_start_output(nullptr, KVL_AUDIO_DEFAULT, idle), -1);
    EXPECT_EQ(kvl_audio_start_output_at(nullptr, KVL_AUDIO_DEFAULT, idle, 0), -1);
    // idle saw nothing but failed starts, so it has no sequence and must get the same answer as a
    // null transmitter.
    for (kvtx_transmitter* t : {static_cast<kvtx_transmitter*>(nullptr), idle}) {
        EXPECT_EQ(kvl_audio_start_output(a, KVL_AUDIO_DEFAULT, t), -1);
        EXPECT_STREQ(kvl_audio_last_error(a), "no transmit sequence prepared");
        EXPECT_EQ(kvl_audio_start_output_at(a, KVL_AUDIO_DEFAULT, t, 1e9), -1);
        EXPECT_STREQ(kvl_audio_last_error(a), "no transmit sequence prepared");
    }
    // A transmitter with a prepared sequence gets past that check, so the device index is what
    // fails here.
    kvtx_transmitter* ready = kvl_tx_create();
    ASSERT_EQ(kvl_tx_start(ready, &s, &carrier, 1), 0);
    for (int dev : {devices, -3, 100000}) {
        EXPECT_EQ(kvl_audio_start_output_at(a, dev, ready, 0), -1) << dev;
        EXPECT_STREQ(kvl_audio_last_error(a), "no such output device");
    }
    // None of the output starts above succeeded, so a valid audio object must answer just as a
    // null one does.
    EXPECT_EQ(kvl_audio_output_active(nullptr), 0);
    EXPECT_EQ(kvl_audio_output_active(a), 0);
    EXPECT_EQ(kvl_audio_output_started(nullptr), 0.0);
    EXPECT_EQ(kvl_audio_output_started(a), 0.0);
    EXPECT_EQ(kvl_audio_output_latency(nullptr), 0.0);
    EXPECT_EQ(kvl_audio_output_latency(a), 0.0);
    kvl_audio_stop_output(nullptr);
    kvl_audio_stop_output(a);
    kvl_audio_destroy(a);
    kvl_tx_destroy(ready);
    kvl_tx_destroy(idle);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
