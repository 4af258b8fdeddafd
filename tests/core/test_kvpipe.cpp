// Decode pipeline with a stand-in protocol step: defaults, baseband widths,
// start windows, callsign trimming, pattern consistency, spot merging, run()
// and the narrowband and wideband entries on simulated recordings (the
// OPERA step itself is tested in tests/opera/test_kvcpass.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "support/printf_line.h"
#include "support/sim_recording.h"

namespace {

// What the stand-in step saw in one call.
struct StepCall {
    // The fields are copied while the step runs, so a test can look at them after the entry has
    // returned and its block is gone.
    double center;       // baseband centre, Hz
    double rate;         // baseband rate, Hz
    double drift_range;  // Hz/s
    double df;           // spectrogram bin width, Hz
    double tol;
    double deep_fa;
    int max_spots;
};

// The stand-in step: records its calls and returns what `make` writes.
struct FakeStep {
    // The wide entry is also run with several threads, whose steps share this object. The lock
    // guards calls, fail and make.
    std::mutex lock;
    // Holds the order in which steps started recording. With several threads that need not be tile
    // order, so tests that index it use one thread.
    std::vector<StepCall> calls;
    bool fail = false;
    // Writes up to the given number of spots and returns how many it wrote. Left empty, the step
    // reports no spots.
    std::function<int(const kv_baseband*, kv_spot*, int)> make;

    // Puts back the idle state: no calls, no failure and no spots. A test that sets make or fail
    // and then resets must set it again.
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
        fail = false;
        make = nullptr;
    }
};
// Global because the pass table holds a plain function pointer, which cannot carry an object of
// its own.
FakeStep fake;

// Records the block it is given, then either fails with -1 or hands over to make. The recording
// comes first, so a failing call is counted too.
int fake_step(const kv_block* block, kv_spot* spots, int max_spots)
{
    const kv_baseband* baseband = block->baseband;
    const kv_spec* spec = block->spec;
    const kv_params* params = block->params;
    const double drift_range = block->drift_range;
    std::function<int(const kv_baseband*, kv_spot*, int)> make;
    {
        // The lock covers only the recording and the copy of make. The copy is called after the
        // lock is released, so steps on several threads can overlap.
        std::lock_guard<std::mutex> g(fake.lock);
        fake.calls.push_back({baseband->center, baseband->rate, drift_range, spec->df, params->tol,
                              params->deep_fa, max_spots});
        if (fake.fail)
            return -1;
        make = fake.make;
    }
    return make ? make(baseband, spots, max_spots) : 0;
}

// The stand-in pass serves the three keyed protocols, as one pass.
constexpr kv_pass FAKE_PASS = {fake_step, nullptr, nullptr};
// The fourth value is the frame length in seconds: 239 chips of 0.128 s give 30.592. The default
// drift range in RunDriftRangeDiagnosticsAndSort is derived from it.
constexpr kv_protocol FAKE_OPERA = {KV_PROTO_OPERA, "OPERA", 30.592, &FAKE_PASS, nullptr, nullptr};
constexpr kv_protocol FAKE_KVS = {KV_PROTO_KVS, "KVS", 30.592, &FAKE_PASS, nullptr, nullptr};
constexpr kv_protocol FAKE_KVL = {KV_PROTO_KVL, "KVL", 41.088, &FAKE_PASS, nullptr, nullptr};
// All three rows point at the same FAKE_PASS, which is why a mask naming several of them still
// gives one step call.
const kv_protocol* const FAKE_ROWS[] = {&FAKE_OPERA, &FAKE_KVS, &FAKE_KVL};
// The count must match FAKE_ROWS, and the mask must hold the bit of each row in it.
const kv_protocol_table FAKE_TABLE = {FAKE_ROWS, 3, KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL};
const kv_protocol_table* const FAKE = &FAKE_TABLE;

}  // namespace

namespace {

constexpr double L05 = 30.592;  // Op05 frame, s

// Builds a spot with the fields the tests compare; the others stay zero. The call is copied
// without a length check, so it must fit kv_spot's array with its terminator.
kv_spot spot(const char* call, double dt, double snr, int deep)
{
    kv_spot s{};
    std::strcpy(s.call, call);
    s.dt = dt;
    s.snr = snr;
    s.deep = deep;
    s.protocol = KV_PROTO_OPERA;
    return s;
}

kv_params params_default()
{
    kv_params p;
    kv_params_default(&p);
    return p;
}

// OPERA frames of the given callsigns, one every few seconds, at the given offsets.
kvsim::Recording record(int rate, double seconds, bool iq, const std::vector<double>& freqs,
                        double snr_db, uint64_t seed)
{
    // Callsigns repeat after five frequencies. Starts are 1, 3, 5 s and so on, so the frames
    // overlap in time; with three carriers the last ends at 5 + 30.592 = 35.592 s, inside a 40 s
    // recording.
    static const char* const CALLS[] = {"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM", "JA1ZZZ"};
    std::vector<kvsim::Signal> sig;
    for (size_t k = 0; k < freqs.size(); ++k)
        sig.push_back(simrec::opera(CALLS[k % 5], 0.5, snr_db, freqs[k], 1.0 + 2.0 * k));
    return simrec::render(sig, seconds, seed, iq, rate);
}

// Resets the global step before and after each test, so neither calls nor a set fail or make leak
// into the next one.
class Pipe : public ::testing::Test {
protected:
    void SetUp() override { fake.reset(); }
    void TearDown() override { fake.reset(); }
};

TEST(PipeParams, Defaults)
{
    const kv_params p = params_default();
    EXPECT_EQ(p.mode, 0.5);
    EXPECT_EQ(p.freq, 1500.0);
    EXPECT_EQ(p.tol, 200.0);
    // These four values are the open window: a minimum of -1e9 and a maximum of -1 limit nothing,
    // as the open case of StartWindow shows.
    EXPECT_EQ(p.start_min, -1e9);
    EXPECT_EQ(p.start_max, -1.0);
    EXPECT_EQ(p.end_min, -1e9);
    EXPECT_EQ(p.end_max, -1.0);
    EXPECT_EQ(p.drift_max, -1.0);
    EXPECT_EQ(p.spread_width, 0.0);
    EXPECT_EQ(p.outside_max, 0.2);
    EXPECT_EQ(p.cand_sigma, 7.0);
    EXPECT_EQ(p.refine_max, 30);
    EXPECT_EQ(p.opera.list_depth, 32);
    EXPECT_EQ(p.plausible_only, 1);
    EXPECT_EQ(p.opera.lead_min, 10.0);
    EXPECT_EQ(p.kavro.limit, 2.0);
    EXPECT_EQ(p.opera.off_limit, 0.6);
    EXPECT_EQ(p.opera.known, nullptr);
    EXPECT_EQ(p.opera.known_count, 0);
    EXPECT_EQ(p.known_names, nullptr);
    EXPECT_EQ(p.known_names_count, 0);
    EXPECT_EQ(p.known_only, 0);
    EXPECT_EQ(p.deep_search, 1);
    EXPECT_EQ(p.deep_fa, 1e-4);
    EXPECT_EQ(p.snr_average, 1);
    EXPECT_EQ(p.diag, 0);
    // 7 = 1 + 2 + 4, the three bits for which ProtocolMaskOfTheAudioEntry sees the step called.
    EXPECT_EQ(p.protocols, 7);
    EXPECT_EQ(p.pi4.freq, 800.0);
    EXPECT_EQ(p.pi4.tol, 150.0);
    EXPECT_EQ(p.kavro.llr, 0);
    EXPECT_EQ(p.kavro.triples, 24);
    EXPECT_EQ(p.kavro.flip_tail, 1e-3);
    EXPECT_EQ(p.kavro.edge_share, 0.1);
}

TEST(PipeWindows, BasebandWidth)
{
    // The expected widths fit 2 (3 / chip + tol + spread / 2) + 40 Hz, taken up to the next of
    // 125, 250, 500 or 1000. For mode 0.5 the chip is 0.128 s and 3 / chip is 23.4, so tol 200
    // needs 486.9 and gets 500, while tol 20 needs 126.9 and just misses 125.
    struct Case {
        double mode, tol, spread;
        int width;
    } cases[] = {
        {0.5, 200, 0, 500},     // the usual Op05 search
        {0.5, 1, 0, 125},       // 125 x 0.128 = 16 samples per chip exactly: accepted
        {0.5, 20, 0, 250},      // a wideband tile
        {0.5, 20, 40, 250},     // tile tol 20 + 20 and 40 Hz spread: 2 (23.4 + 40 + 20) + 40
        {0.5, 200, 100, 1000},  // 2 (23.4 + 200 + 50) + 40 = 586.9
        {1, 200, 0, 500},       // 2 (11.7 + 200) + 40 = 463.4
        {32, 5, 0, 125},        // long chips: the sample floor does not bite
        {0, 200, 0, 0},         // no chip: no width
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv_baseband_width(0.256 * c.mode, c.tol, c.spread), c.width)
            << "mode " << c.mode << " tol " << c.tol << " spread " << c.spread;
}

TEST(PipeWindows, StartWindow)
{
    // Limits on the frame's end become limits on its start by taking off the frame length. In the
    // last case the end limits give 9.408 to 14.408 s, which lies inside the given 5 to 20 s, so
    // both bounds come from the end.
    struct Case {
        double start_min, start_max, end_min, end_max, lo, hi;
    } cases[] = {
        {-1e9, -1, 42, 45, 42 - L05, 45 - L05},  // 11.408 .. 14.408 s
        {-1e9, -1, -1e9, 100, -1e9, 100 - L05},
        {-1e9, -1, -1e9, -1, -1e9, 1e9 - L05},  // open: nothing limits
        {59, -1, -1e9, -1, 59, 1e9 - L05},      // "-d 59:"
        {-1e9, 30, -1e9, -1, -1e9, 30},         // "-d 30"
        {5, 20, 40, 45, 40 - L05, 45 - L05},    // the tighter bound wins each side
    };
    for (const Case& c : cases) {
        // Each case starts from the defaults, so only the four window fields differ between them.
        kv_params p = params_default();
        p.start_min = c.start_min;
        p.start_max = c.start_max;
        p.end_min = c.end_min;
        p.end_max = c.end_max;
        double lo = 0, hi = 0;
        kv_start_window(&p, L05, &lo, &hi);
        EXPECT_NEAR(lo, c.lo, 1e-9);
        EXPECT_NEAR(hi, c.hi, 1e-9);
    }
    // The first case again with its results written as numbers. The table takes its expected
    // values from L05, so it would not notice a wrong L05; these lines would.
    kv_params p = params_default();
    p.end_min = 42;
    p.end_max = 45;
    double lo = 0, hi = 0;
    kv_start_window(&p, L05, &lo, &hi);
    EXPECT_NEAR(lo, 11.408, 1e-9);
    EXPECT_NEAR(hi, 14.408, 1e-9);
}

TEST(PipeSpots, TrimCall)
{
    // Blanks go from both ends, and an all-blank call becomes the empty string. The output needs
    // seven bytes: six characters and the terminator.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" K1ABC", "K1ABC"}, {"AB1CD ", "AB1CD"}, {"DL1ABC", "DL1ABC"},
        {" K1A  ", "K1A"},   {"      ", ""},      {"AB1CDEFG", "AB1CDE"},  // six at most
    };
    for (const Case& c : cases) {
        char out[7];
        // Filled with a non-zero byte, so a terminator that trim_call failed to write could not be
        // there by luck.
        std::memset(out, 'x', sizeof out);
        trim_call(c.in, out);
        EXPECT_STREQ(out, c.out) << "'" << c.in << "'";
    }
}

TEST(PipeSpots, CmpSpotDtSortsByStart)
{
    // C and D share a start, and qsort promises no order for equal items. The checks therefore
    // look at dt and not at the callsigns.
    std::vector<kv_spot> v = {spot("A", 3.5, 0, 0), spot("B", -1.0, 0, 0), spot("C", 2.0, 0, 0),
                              spot("D", 2.0, 0, 0)};
    std::qsort(v.data(), v.size(), sizeof(kv_spot), cmp_spot_dt);
    EXPECT_EQ(v[0].dt, -1.0);
    EXPECT_EQ(v[1].dt, 2.0);
    EXPECT_EQ(v[2].dt, 2.0);
    EXPECT_EQ(v[3].dt, 3.5);
    const kv_spot a = spot("A", 1, 0, 0), b = spot("B", 1, 0, 0);
    EXPECT_EQ(cmp_spot_dt(&a, &b), 0);
}

TEST(PipeSpots, FrameConsistency)
{
    // Pattern: chip k ON for even k.
    uint8_t chips[239];
    // This gives 120 ON chips, 0 to 238, and 119 OFF chips.
    for (int k = 0; k < 239; ++k)
        chips[k] = (k % 2 == 0);
    // Contrast is (ON mean - OFF mean) / noise and excess is OFF mean / noise - 1. With noise 2,
    // ON 10 and OFF 6 that makes 2 and 2. If either kind has no measured chip, both are 0. The
    // zero-noise values fit a divisor of 1e-30 in place of zero.
    struct Case {
        const char* name;
        double noise;
        float on, off;
        bool measure_on, measure_off;
        double contrast, excess;
    } cases[] = {
        {"clean", 2.0, 10.0f, 2.0f, true, true, 4.0, 0.0},
        {"OFF chips filled", 2.0, 10.0f, 6.0f, true, true, 2.0, 2.0},
        {"no OFF measured", 2.0, 10.0f, 2.0f, true, false, 0.0, 0.0},
        {"no ON measured", 2.0, 10.0f, 2.0f, false, true, 0.0, 0.0},
        {"zero noise", 0.0, 3e-30f, 1e-30f, true, true, 2.0, 0.0},
    };
    for (const Case& c : cases) {
        kv_hyp h{};
        h.noise = c.noise;
        h.frame_chips = 239;
        for (int k = 0; k < 239; ++k) {
            const bool on = chips[k];
            // A negative energy marks a chip that was not measured.
            h.energies[k] = on ? (c.measure_on ? c.on : -1.0f) : (c.measure_off ? c.off : -1.0f);
        }
        // Starting values that no case expects, so both outputs must be written even where the
        // answer is 0.
        double contrast = -7, excess = -7;
        frame_consistency(&h, chips, &contrast, &excess);
        EXPECT_NEAR(contrast, c.contrast, 1e-5 * std::max(1.0, std::fabs(c.contrast))) << c.name;
        EXPECT_NEAR(excess, c.excess, 1e-5) << c.name;
    }
    // Unmeasured chips are left out of the means.
    kv_hyp h{};
    h.noise = 1.0;
    h.frame_chips = 239;
    for (int k = 0; k < 239; ++k)
        h.energies[k] = chips[k] ? 5.0f : 1.0f;
    // Chip 0 is ON and chip 1 is OFF, so each mean loses one chip. Were the -1 values averaged in,
    // the ON mean would drop to 594 / 120 = 4.95 and the contrast to about 3.97.
    h.energies[0] = -1.0f;
    h.energies[1] = -1.0f;
    double contrast = 0, excess = 0;
    frame_consistency(&h, chips, &contrast, &excess);
    EXPECT_NEAR(contrast, 4.0, 1e-9);
    EXPECT_NEAR(excess, 0.0, 1e-9);
}

TEST(PipeSpots, MergeRules)
{
    // 15.296 s. Two spots of one callsign that start closer together than this count as the same
    // frame.
    const double half = 0.5 * L05;
    // The deep flag is weighed before SNR: a blind spot (0) takes the place of a deep one (1) even
    // when weaker, and a deep spot replaces neither kind. SNR decides only between two blind
    // spots.
    struct Case {
        const char* name;
        kv_spot held;
        kv_spot incoming;
        int count_after;
        const char* call0;
        int deep0;
        double snr0;
    } cases[] = {
        {"blind replaces deep", spot("K1ABC", 2, -20, 1), spot("K1ABC", 3, -25, 0), 1, "K1ABC", 0,
         -25},
        {"deep never replaces", spot("K1ABC", 2, -25, 0), spot("K1ABC", 3, -20, 1), 1, "K1ABC", 0,
         -25},
        {"deep never replaces deep", spot("K1ABC", 2, -25, 1), spot("K1ABC", 3, -20, 1), 1, "K1ABC",
         1, -25},
        {"higher SNR replaces", spot("K1ABC", 2, -25, 0), spot("K1ABC", 3, -20, 0), 1, "K1ABC", 0,
         -20},
        {"lower SNR dropped", spot("K1ABC", 2, -20, 0), spot("K1ABC", 3, -25, 0), 1, "K1ABC", 0,
         -20},
        {"other call appended", spot("K1ABC", 2, -20, 0), spot("G4XYZ", 2, -25, 0), 2, "K1ABC", 0,
         -20},
        {"half a frame later appended", spot("K1ABC", 2, -20, 0), spot("K1ABC", 2 + half, -25, 0),
         2, "K1ABC", 0, -20},
    };
    for (const Case& c : cases) {
        // One spot is held and three places are free, so a case that appends is never stopped by
        // lack of room.
        kv_spot held[4] = {c.held};
        int count = 1;
        kv_merge_spot(held, &count, 4, &c.incoming, half);
        EXPECT_EQ(count, c.count_after) << c.name;
        EXPECT_STREQ(held[0].call, c.call0) << c.name;
        EXPECT_EQ(held[0].deep, c.deep0) << c.name;
        EXPECT_EQ(held[0].snr, c.snr0) << c.name;
    }
    // A full array takes no new callsign but still takes a replacement.
    kv_spot held[1] = {spot("K1ABC", 2, -20, 1)};
    int count = 1;
    // The stronger G4XYZ at -10 dB is turned away because the only place is taken. The weaker
    // K1ABC at -22 dB gets in because it replaces the deep spot and needs no new place.
    const kv_spot other = spot("G4XYZ", 9, -10, 0), better = spot("K1ABC", 2, -22, 0);
    EXPECT_EQ(kv_merge_spot(held, &count, 1, &other, half), 0);
    EXPECT_EQ(kv_merge_spot(held, &count, 1, &better, half), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(held[0].deep, 0);
}

TEST_F(Pipe, RunDriftRangeDiagnosticsAndSort)
{
    const kvsim::Recording rec = record(12000, 40, false, {}, -10, 11);
    kv_params p = params_default();
    p.diag = 1;
    // Starts are returned out of order to show that the entry sorts them. All three stay, although
    // they share a callsign and lie within half a frame of a neighbour, so this entry does not
    // merge them.
    fake.make = [](const kv_baseband*, kv_spot* spots, int max_spots) {
        const double dts[] = {9.0, -2.0, 4.5};
        int n = 0;
        for (double dt : dts)
            if (n < max_spots)
                spots[n++] = spot("K1ABC", dt, -20, 0);
        return n;
    };
    kv_spot spots[8];
    std::string diag;
    int n = 0;
    {
        kv_diag_capture capture(&diag);
        n = kv_decode_real(FAKE, rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate, &p,
                           spots, 8);
    }
    ASSERT_EQ(n, 3);
    EXPECT_EQ(spots[0].dt, -2.0);
    EXPECT_EQ(spots[1].dt, 4.5);
    EXPECT_EQ(spots[2].dt, 9.0);
    ASSERT_EQ(fake.calls.size(), 1u);
    // Bins are 500 / 256 = 1.953125 Hz wide. With drift_max at its default of -1, the range is two
    // bins over one frame: 3.90625 / 30.592 = 0.128 Hz/s.
    const StepCall& c = fake.calls[0];
    EXPECT_EQ(c.rate, 500.0);
    EXPECT_EQ(c.center, 1500.0);
    EXPECT_EQ(c.df, 1.953125);
    EXPECT_NEAR(c.drift_range, 2 * 1.953125 / L05, 1e-12);  // about 7.66 Hz per minute
    EXPECT_EQ(c.max_spots, 8);
    // 40 s at 500 Hz = 20000 samples: (20000 - 64) / 4 + 1 positions.
    EXPECT_EQ(diag,
              "Baseband: 500 Hz around 1500.00 Hz, chip 0.128 s = 64 samples, bins 1.953 Hz, "
              "4985 positions x 255 bins, drift search +/-0.128 Hz/s\n");

    // A given drift range is used as it is; spread mode adds its line.
    fake.reset();
    p.drift_max = 0.05;
    p.spread_width = 20;
    diag.clear();
    {
        kv_diag_capture capture(&diag);
        n = kv_decode_real(FAKE, rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate, &p,
                           spots, 8);
    }
    // The reset also dropped make, so this run reports no spots.
    EXPECT_EQ(n, 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].drift_range, 0.05);
    // Ten bins would cover only 19.5 Hz of the 20 asked for; eleven cover 21.48, printed as 21.5.
    // The text is searched for rather than compared whole, which leaves the rescale number open.
    EXPECT_NE(diag.find("drift search +/-0.050 Hz/s\nSpread mode: energy summed over 11 bins = "
                        "21.5 Hz, noise rescale "),
              std::string::npos)
        << diag;
}

TEST_F(Pipe, RunFailures)
{
    // Shorter than one chip: the spectrogram fails, the step is not called.
    const std::vector<double> x(1000, 0.0);  // 0.083 s at 12 kHz
    kv_params p = params_default();
    kv_spot spots[4];
    std::string diag;
    {
        kv_diag_capture capture(&diag);
        // With diag at 0 the failure is silent; the same call with diag at 1 below prints the
        // message, which names the mode.
        EXPECT_EQ(kv_decode_real(FAKE, x.data(), 1000, 12000, &p, spots, 4), -1);
        EXPECT_EQ(diag, "");
        p.diag = 1;
        p.mode = 1;
        EXPECT_EQ(kv_decode_real(FAKE, x.data(), 1000, 12000, &p, spots, 4), -1);
    }
    EXPECT_EQ(diag, "kavrod: recording too short or invalid for Op1\n");
    EXPECT_TRUE(fake.calls.empty());

    // A failing step fails the entry.
    const kvsim::Recording rec = record(12000, 35, false, {}, -10, 12);
    p = params_default();
    // Stays set for the rest of this test; the fixture's TearDown clears it.
    fake.fail = true;
    EXPECT_EQ(kv_decode_real(FAKE, rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate, &p,
                             spots, 4),
              -1);
    // Bad arguments.
    EXPECT_EQ(kv_decode_real(FAKE, nullptr, 100, 12000, &p, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(FAKE, rec.x.data(), 100, 0, &p, spots, 4), -1);
    EXPECT_EQ(kv_decode_real(FAKE, rec.x.data(), 100, 12000, &p, nullptr, 4), -1);
    EXPECT_EQ(kv_decode_real(FAKE, rec.x.data(), 100, 12000, nullptr, spots, 4), -1);
}

TEST_F(Pipe, ProtocolMaskOfTheAudioEntry)
{
    const kvsim::Recording rec = record(12000, 35, false, {}, -10, 13);
    kv_spot spots[4];
    // Bits 8 and 16 belong to no row of FAKE_TABLE: the step is not called, yet the entry returns
    // 0 and not a failure. The mask 15 holds all three served bits and still gives one call,
    // because the rows share one pass.
    struct Case {
        int protocols;
        size_t calls;
    } cases[] = {{8, 0}, {16, 0}, {1, 1}, {2, 1}, {4, 1}, {15, 1}};
    for (const Case& c : cases) {
        fake.reset();
        kv_params p = params_default();
        p.protocols = c.protocols;
        EXPECT_EQ(kv_decode_real(FAKE, rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate,
                                 &p, spots, 4),
                  0);
        EXPECT_EQ(fake.calls.size(), c.calls) << "protocols " << c.protocols;
    }
}

TEST_F(Pipe, IqEntryCentresOnTheOffset)
{
    const kvsim::Recording rec = record(8000, 35, true, {}, -10, 14);
    kv_params p = params_default();
    // I/Q samples tell negative from positive frequencies, so a centre below zero is valid here
    // and must reach the step with its sign.
    p.freq = -250;
    p.tol = 100;
    p.protocols = 8;  // the I/Q entry has no mask test
    kv_spot spots[4];
    EXPECT_EQ(kv_decode_iq(FAKE, rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, spots, 4),
              0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].center, -250.0);
    EXPECT_EQ(fake.calls[0].rate, 500.0);  // 2 (23.4 + 100) + 40 = 286.9
}

// Three keyed carriers in an 8 kHz I/Q capture.
const std::vector<double> WIDE_FREQS = {-2100.0, 650.0, 2900.0};

// The arguments are the same as in the last case of WideScanAndTileLines, so changing the seed or
// level here does not change that recording.
kvsim::Recording wide_recording() { return record(8000, 40, true, WIDE_FREQS, -5, 21); }

kv_params wide_params()
{
    // 0 +/- 3500 Hz takes in all three carriers and stays inside the +/-4000 Hz of an 8 kHz
    // capture. The deep_fa of 3e-4 divides evenly among three tiles.
    kv_params p = params_default();
    p.freq = 0;
    p.tol = 3500;
    p.deep_fa = 3e-4;
    return p;
}

// kv_decode_wide_threads into spots[max_spots], its diagnostics into *diag.
int wide_decode(const kvsim::Recording& rec, const kv_params& p, int threads, std::string* diag,
                kv_spot* spots, int max_spots)
{
    kv_diag_capture capture(diag);
    // The 6 is the scan threshold, which the diagnostics print as "6.0 sigma".
    return kv_decode_wide_threads(FAKE, rec.x.data(), rec.q.data(),
                                  static_cast<int64_t>(rec.x.size()), rec.rate, &p, 40, 6, spots,
                                  max_spots, threads);
}

// The same with room for 8 spots.
int wide_decode(const kvsim::Recording& rec, const kv_params& p, int threads, std::string* diag)
{
    // The spots are dropped on return; this form is for tests that need only the count and the
    // diagnostics.
    kv_spot spots[8];
    return wide_decode(rec, p, threads, diag, spots, 8);
}

TEST_F(Pipe, WideWithoutRoomScansOnly)
{
    const kvsim::Recording rec = wide_recording();
    kv_params p = wide_params();
    p.diag = 1;
    // One element only because C++ has no zero-length arrays; the call is told there is room for
    // 0.
    kv_spot spots[1];
    std::string diag;
    int n = -7;
    {
        kv_diag_capture capture(&diag);
        n = kv_decode_wide(FAKE, rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()),
                           rec.rate, &p, 40, 6, spots, 0);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(diag, "Scan: 3 frequencies above 6.0 sigma\n");
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Pipe, WideTilesParametersAndOrder)
{
    const kvsim::Recording rec = wide_recording();
    kv_params p = wide_params();
    p.diag = 1;
    p.spread_width = 6;
    kv_spot spots[64];
    std::string diag;
    // One thread, so that the steps are recorded in tile order.
    const int n = wide_decode(rec, p, 1, &diag, spots, 64);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(fake.calls.size(), 3u);
    std::vector<double> centres;
    for (const StepCall& c : fake.calls) {
        EXPECT_EQ(c.tol, 23.0);               // 20 + spread / 2
        EXPECT_NEAR(c.deep_fa, 1e-4, 1e-18);  // 3e-4 shared by three tiles
        EXPECT_EQ(c.rate, 250.0);
        // Each tile gets its own room of KV_TILE_SPOTS, not the caller's 64.
        EXPECT_EQ(c.max_spots, KV_TILE_SPOTS);
        centres.push_back(c.center);
    }
    // Tiles in scan order (z, largest first); each centred on its carrier.
    std::vector<double> sorted = centres;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(sorted[k], WIDE_FREQS[k], 4.0);
    size_t at = diag.find("Scan: 3 frequencies above 6.0 sigma\n--- tile 1/3: ");
    EXPECT_NE(at, std::string::npos) << diag;
    // Each search starts where the previous tile line was found, so the three lines must appear in
    // rising order, each with a baseband line after it.
    for (int t = 1; t <= 3; ++t) {
        const size_t next = diag.find("--- tile " + std::to_string(t) + "/3: ", at);
        ASSERT_NE(next, std::string::npos) << diag;
        EXPECT_NE(diag.find("Baseband: 250 Hz around ", next), std::string::npos);
        at = next;
    }
}

// The stand-in step reports, for every tile, one spot of a tile-dependent
// callsign, and a deep-search spot of "K1ABC" from the tile of the lowest carrier
// and a blind one from the highest carrier.
int tile_spots(const kv_baseband* bb, kv_spot* spots, int max_spots)
{
    int n = 0;
    char call[16];
    // The three carriers differ in absolute frequency, so each tile gets a callsign of its own;
    // the one near -2100 Hz becomes something like "T2100".
    std::snprintf(call, sizeof call, "T%.0f", std::fabs(bb->center));
    if (n < max_spots)
        spots[n++] = spot(call, 5.0, -20, 0);
    if (bb->center < -2000 && n < max_spots)
        spots[n++] = spot("K1ABC", 2.0, -18, 1);
    // Starts 1 s after the deep K1ABC, well within half a frame, so the two meet in the merge. It
    // is 6 dB weaker and must still win, being blind.
    if (bb->center > 2000 && n < max_spots)
        spots[n++] = spot("K1ABC", 3.0, -24, 0);
    return n;
}

TEST_F(Pipe, WideMergesTilesTheSameOnAnyThreadCount)
{
    const kvsim::Recording rec = wide_recording();
    kv_params p = wide_params();
    p.diag = 1;
    std::vector<kv_spot> first;
    std::string first_diag;
    // The first pass, on one thread, sets the reference that the other thread counts must match.
    for (int threads : {1, 2, 3, 8, 0}) {
        fake.reset();
        fake.make = tile_spots;
        kv_spot spots[64];
        std::string diag;
        const int n = wide_decode(rec, p, threads, &diag, spots, 64);
        // The tiles report five spots, three T calls and two K1ABC; the merge leaves one K1ABC.
        ASSERT_EQ(n, 4) << "threads " << threads;
        // Sorted by dt; the blind K1ABC of a later tile replaced the deep one.
        EXPECT_STREQ(spots[0].call, "K1ABC");
        EXPECT_EQ(spots[0].deep, 0);
        EXPECT_EQ(spots[0].dt, 3.0);
        for (int k = 1; k < n; ++k)
            EXPECT_EQ(spots[k].call[0], 'T');
        if (first.empty()) {
            first.assign(spots, spots + n);
            first_diag = diag;
            continue;
        }
        // The T spots all start at 5.0 s, so this also asks that the order of equal starts does
        // not depend on the thread count.
        for (int k = 0; k < n; ++k) {
            EXPECT_STREQ(spots[k].call, first[k].call) << "threads " << threads;
            EXPECT_EQ(spots[k].dt, first[k].dt);
        }
        // Whole texts are compared, so lines of different tiles must not mix when they are worked
        // on at the same time.
        EXPECT_EQ(diag, first_diag) << "threads " << threads;
    }

    // Room for two spots: full after the second tile at the latest, so the
    // third is never looked at.
    for (int threads : {1, 4}) {
        fake.reset();
        fake.make = tile_spots;
        kv_spot spots[2];
        std::string diag;
        const int n = wide_decode(rec, p, threads, &diag, spots, 2);
        // Every tile brings a T call that no other tile has, so two tiles are enough to fill both
        // places.
        EXPECT_EQ(n, 2);
        EXPECT_NE(diag.find("--- tile 1/3"), std::string::npos);
        EXPECT_EQ(diag.find("--- tile 3/3"), std::string::npos) << "threads " << threads;
    }
}

// The scan line with its singular and plural, and one whole tile line per
// carrier, in scan order, each before its tile's own lines.
TEST_F(Pipe, WideScanAndTileLines)
{
    struct Case {
        std::vector<double> freqs;
        uint64_t seed;
        const char* scan_line;
    } cases[] = {
        {{}, 22, "Scan: 0 frequencies above 6.0 sigma\n"},
        {{650.0}, 23, "Scan: 1 frequency above 6.0 sigma\n"},
        {WIDE_FREQS, 21, "Scan: 3 frequencies above 6.0 sigma\n"},
    };
    const char* const tile_line = "--- tile %d/%d: %.1f Hz (scan z=%.1f)";
    for (const Case& c : cases) {
        fake.reset();
        const kvsim::Recording rec = record(8000, 40, true, c.freqs, -5, c.seed);
        kv_params p = wide_params();
        p.diag = 1;
        std::string diag;
        EXPECT_EQ(wide_decode(rec, p, 1, &diag), 0);
        // rfind with position 0 matches only at the start, so this checks that the diagnostics
        // begin with the scan line.
        EXPECT_EQ(diag.rfind(c.scan_line, 0), 0u) << diag;
        // Stops the test on a mismatch, because the loop below indexes calls by tile number.
        ASSERT_EQ(fake.calls.size(), c.freqs.size()) << diag;
        std::vector<std::string> lines;
        size_t from = 0;
        // Cuts the text at each newline and leaves the newline out of the stored line.
        for (size_t end; (end = diag.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(diag.substr(from, end - from));
        size_t tile = 0;
        // Larger than any real z, so the first tile passes the order check.
        double last_z = 1e300;
        for (size_t k = 1; k < lines.size(); ++k) {
            if (lines[k].rfind("Baseband: ", 0) == 0)
                continue;
            ASSERT_TRUE(printf_line::matches(tile_line, lines[k])) << "'" << lines[k] << "'";
            int number = 0, count = 0;
            double f = 0, z = 0;
            // sscanf needs %lf to fill a double and takes no precision, so the format differs from
            // tile_line.
            ASSERT_EQ(std::sscanf(lines[k].c_str(), "--- tile %d/%d: %lf Hz (scan z=%lf)", &number,
                                  &count, &f, &z),
                      4);
            // Tile numbers count from 1. The increment happens here, so the lines below use tile -
            // 1 as the index of the matching call.
            EXPECT_EQ(number, static_cast<int>(++tile));
            EXPECT_EQ(count, static_cast<int>(c.freqs.size()));
            EXPECT_NEAR(f, fake.calls[tile - 1].center, 4.0);
            // Equal values pass, since two different z may print the same with one decimal.
            EXPECT_LE(z, last_z);  // scan order: largest z first
            EXPECT_GE(z, 6.0);
            last_z = z;
            // Must stop the test if it fails, as the next line reads lines[k + 1].
            ASSERT_LT(k + 1, lines.size());
            EXPECT_EQ(lines[k + 1].rfind("Baseband: 250 Hz around ", 0), 0u) << lines[k + 1];
        }
        // Without this count, tile lines that were never printed would go unnoticed, since the
        // loop checks only those it finds.
        EXPECT_EQ(tile, c.freqs.size());
    }
}

TEST_F(Pipe, WideOnNoiseFindsNothing)
{
    // The same noise recording as the first case of WideScanAndTileLines, where the scan reports 0
    // frequencies. Finding nothing is a success with 0 spots, while a recording too short to scan,
    // here 4000 samples or 0.5 s, fails with -1.
    const kvsim::Recording rec = record(8000, 40, true, {}, -5, 22);
    kv_params p = wide_params();
    kv_spot spots[8];
    EXPECT_EQ(kv_decode_wide(FAKE, rec.x.data(), rec.q.data(), static_cast<int64_t>(rec.x.size()),
                             rec.rate, &p, 40, 6, spots, 8),
              0);
    EXPECT_TRUE(fake.calls.empty());
    // Too short for the scan.
    EXPECT_EQ(kv_decode_wide(FAKE, rec.x.data(), rec.q.data(), 4000, rec.rate, &p, 40, 6, spots, 8),
              -1);
}

}  // namespace
