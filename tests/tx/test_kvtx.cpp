// Transmitter: sequence checks, segment expansion and rendered samples.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "tx_fixture.h"

using namespace txtest;

namespace {

// Envelope of rendered samples against a model tone of frequency f starting at
// phase 0: out[i] = level x e[i] x sin(2 pi f i / rate).
void expect_envelope(const std::vector<float>& out, const std::vector<double>& env, double level,
                     double f, int rate)
{
    // An ASSERT here leaves only this helper, not the calling test. Checking the sizes first keeps
    // env[i] in range when the render is longer than the model.
    ASSERT_EQ(out.size(), env.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // The phase counts from sample 0 of the whole sequence, so out[0] is 0 whatever the
        // envelope. Keying changes only env[i] and must not restart the sine.
        const double want = level * env[i] * std::sin(2.0 * M_PI * f * (double)i / rate);
        ASSERT_NEAR(out[i], want, 2e-6) << "sample " << i;
    }
}

}  // namespace

// Without a sequence a render call still has to fill the buffer, because a caller may play it
// regardless of the returned count of 0.
TEST(KvtxLifecycle, IdleTransmitterRendersSilence)
{
    auto tx = make_tx();
    ASSERT_TRUE(tx);
    float buf[16];
    // Filled with ones so that the zeros checked below can only come from kvtx_render.
    std::fill(std::begin(buf), std::end(buf), 1.f);
    EXPECT_EQ(kvtx_render(tx.get(), buf, 16), 0);
    for (float v : buf)
        EXPECT_EQ(v, 0.f);
    kvl_tx_report r;
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.step, -1);
    EXPECT_EQ(kvtx_rate(tx.get()), 0);
    EXPECT_STREQ(kvtx_error(tx.get()), "");

    // A failed start after a good one leaves the transmitter idle too.
    const kvl_tx_settings s = settings();
    const kvl_step c = carrier(0.1);
    ASSERT_EQ(kvtx_start(tx.get(), &s, &c, 1), 0);
    EXPECT_EQ(kvtx_rate(tx.get()), 8000);
    // Valid pointers with a count of 0 are refused, and the refusal also discards the sequence
    // that the previous line started. The rate going back to 0 is how that shows.
    EXPECT_EQ(kvtx_start(tx.get(), &s, &c, 0), -1);
    EXPECT_EQ(kvtx_rate(tx.get()), 0);
    EXPECT_EQ(kvtx_render(tx.get(), buf, 16), 0);
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
}

// The first half passes a null transmitter, the second half bad buffers to a running one. Calls
// without an expectation pass simply by returning.
TEST(KvtxLifecycle, NullArguments)
{
    EXPECT_STREQ(kvtx_error(nullptr), "no transmitter");
    EXPECT_EQ(kvtx_rate(nullptr), 0);
    EXPECT_EQ(kvtx_render(nullptr, nullptr, 10), 0);
    EXPECT_EQ(kvtx_set_level(nullptr, 0.5), -1);
    const kvl_tx_settings s = settings();
    const kvl_step c = carrier(0.1);
    EXPECT_EQ(kvtx_start(nullptr, &s, &c, 1), -1);
    kvtx_stop(nullptr);
    kvtx_destroy(nullptr);
    kvl_tx_report r;
    kvtx_status(nullptr, &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.step, -1);
    EXPECT_EQ(r.symbol, -1);
    kvtx_settings_default(nullptr);

    // The sequence is live here, so a return of 0 comes from the null buffer or the non-positive
    // count and not from idleness.
    auto tx = make_tx();
    ASSERT_EQ(kvtx_start(tx.get(), &s, &c, 1), 0);
    float buf[4];
    EXPECT_EQ(kvtx_render(tx.get(), nullptr, 4), 0);
    EXPECT_EQ(kvtx_render(tx.get(), buf, 0), 0);
    EXPECT_EQ(kvtx_render(tx.get(), buf, -3), 0);
    kvtx_status(tx.get(), nullptr);
    kvl_tx_report before;
    kvtx_status(tx.get(), &before);
    EXPECT_EQ(before.elapsed, 0.0);  // none of the calls above rendered anything
}

TEST(KvtxSettings, Defaults)
{
    // Zeroed first, so the values checked below must have been written by kvtx_settings_default.
    kvl_tx_settings s{};
    kvtx_settings_default(&s);
    EXPECT_EQ(s.rate, 48000);
    EXPECT_EQ(s.tone, 1500.0);
    EXPECT_EQ(s.level, 0.5);
    EXPECT_EQ(s.ramp, 0.005);
}

// Every failure of kvtx_start with its text, in the order the checks run.
TEST(KvtxStart, ErrorTable)
{
    // Each case edits one valid baseline and names the exact error text. The null flags replace
    // only the pointer; the step count passed along stays that of the vector, so "null steps" is
    // caught by its pointer and not by a count of 0.
    struct Case {
        const char* name;
        void (*edit)(kvl_tx_settings&, std::vector<kvl_step>&);
        const char* text;
        bool null_settings = false;
        bool null_steps = false;
    };
    using S = kvl_tx_settings;
    using V = std::vector<kvl_step>;
    // The baseline rate is 8000 Hz, so the upper tone limit of 0.45 x rate is 3600 Hz. The limit
    // itself is refused, which is why the cases use exactly 3600.
    const Case cases[] = {
        {"no steps", [](S&, V& v) { v.clear(); }, "empty sequence"},
        {"null steps", [](S&, V&) {}, "empty sequence", false, true},
        {"null settings", [](S&, V&) {}, "empty sequence", true, false},
        {"65 steps", [](S&, V& v) { v.assign(65, carrier(0.1)); }, "too many steps (max 64)"},
        {"65 steps, bad rate",
         [](S& s, V& v) {
             // Two faults at once pin the order of the checks: the step count is tested before the
             // sample rate. The tone-before-level case below works the same way.
             v.assign(65, carrier(0.1));
             s.rate = 0;
         },
         "too many steps (max 64)"},
        {"rate 7999", [](S& s, V&) { s.rate = 7999; }, "sample rate out of range (8000-384000 Hz)"},
        {"rate 384001", [](S& s, V&) { s.rate = 384001; },
         "sample rate out of range (8000-384000 Hz)"},
        {"tone 0", [](S& s, V&) { s.tone = 0; }, "tone frequency out of range"},
        {"tone 0.45 rate", [](S& s, V&) { s.tone = 3600; }, "tone frequency out of range"},
        {"tone NaN", [](S& s, V&) { s.tone = NAN; }, "tone frequency out of range"},
        {"tone before level",
         [](S& s, V&) {
             s.tone = -1;
             s.level = 2;
         },
         "tone frequency out of range"},
        {"level 0", [](S& s, V&) { s.level = 0; }, "level out of range (0 < level <= 1)"},
        {"level 1.01", [](S& s, V&) { s.level = 1.01; }, "level out of range (0 < level <= 1)"},
        {"level NaN", [](S& s, V&) { s.level = NAN; }, "level out of range (0 < level <= 1)"},
        {"ramp negative", [](S& s, V&) { s.ramp = -0.001; }, "ramp out of range (0-50 ms)"},
        {"ramp 51 ms", [](S& s, V&) { s.ramp = 0.051; }, "ramp out of range (0-50 ms)"},
        {"ramp NaN", [](S& s, V&) { s.ramp = NAN; }, "ramp out of range (0-50 ms)"},
        {"step tone negative on a pause", [](S&, V& v) { v[1].tone = -5; },
         "tone frequency out of range"},
        {"step tone too high", [](S&, V& v) { v[0].tone = 3600; }, "tone frequency out of range"},
        {"tone checked before kind",
         [](S&, V& v) {
             // The kind is invalid too, yet the tone error is reported, so a step's tone is
             // checked before its kind is looked at.
             v[0].kind = 9;
             v[0].tone = -1;
         },
         "tone frequency out of range"},
        {"frame count 0", [](S&, V& v) { v[2].count = 0; }, "frame step without symbols"},
        {"frame count 325", [](S&, V& v) { v[2].count = 325; }, "frame step without symbols"},
        {"frame symbol 0.0009 s", [](S&, V& v) { v[2].symbol_seconds = 0.0009; },
         "frame step without symbols"},
        {"frame symbol 60.1 s", [](S&, V& v) { v[2].symbol_seconds = 60.1; },
         "frame step without symbols"},
        {"frame negative spacing", [](S&, V& v) { v[2].spacing = -1; },
         "frame step without symbols"},
        {"FSK lowest tone 0",
         [](S&, V& v) {
             // The lowest tone is base + offset + symbol x spacing = 1000 - 1000 + 0 x 10 = 0 Hz,
             // just outside the open range.
             v[2].spacing = 10;
             v[2].offset = -1000;
         },
         "frame tones out of range"},
        {"FSK highest tone 0.45 rate",
         [](S&, V& v) {
             // Symbol 2 gives 1000 + 0 + 2 x 1300 = 3600 Hz, exactly the refused upper limit,
             // although the base tone itself is fine.
             v[2].spacing = 1300;
             v[2].symbols[1] = 2;
         },
         "frame tones out of range"},
        {"CW 4.9 wpm", [](S&, V& v) { v[3].wpm = 4.9; }, "CW speed out of range (5-40 wpm)"},
        {"CW 41 wpm", [](S&, V& v) { v[3].wpm = 41; }, "CW speed out of range (5-40 wpm)"},
        {"CW hyphen", [](S&, V& v) { v[3] = cw("K1-ABC"); },
         "cannot send in CW (A-Z 0-9 /): K1-ABC"},
        {"CW empty", [](S&, V& v) { v[3] = cw(""); }, "cannot send in CW (A-Z 0-9 /): "},
        {"CW blanks", [](S&, V& v) { v[3] = cw("   "); }, "cannot send in CW (A-Z 0-9 /):    "},
        {"carrier 0.049 s", [](S&, V& v) { v[0].seconds = 0.049; },
         "carrier or pause duration out of range (0.05-3600 s)"},
        {"pause 3601 s", [](S&, V& v) { v[1].seconds = 3601; },
         "carrier or pause duration out of range (0.05-3600 s)"},
        {"kind 0", [](S&, V& v) { v[3].kind = 0; }, "unknown step kind"},
        {"kind 5", [](S&, V& v) { v[0].kind = 5; }, "unknown step kind"},
        {"first failing step wins",
         [](S&, V& v) {
             // Steps are checked one after another, each completely. The bad kind in step 1 is
             // therefore reported before the empty frame in step 2.
             v[1].kind = 7;
             v[2].count = 0;
         },
         "unknown step kind"},
    };
    // One transmitter serves every case, so each start also has to work after the failure before
    // it.
    auto tx = make_tx();
    for (const Case& c : cases) {
        kvl_tx_settings s = settings();
        std::vector<kvl_step> v = {carrier(0.1), pause(0.1), frame({1, 0, 1}, 0.01), cw("AB")};
        // A good start comes first, so the empty segment list and the rate of 0 checked below
        // prove that the failed start cleared a loaded sequence.
        ASSERT_EQ(kvtx_start(tx.get(), &s, v.data(), (int)v.size()), 0);
        c.edit(s, v);
        const int rc = kvtx_start(tx.get(), c.null_settings ? nullptr : &s,
                                  c.null_steps ? nullptr : v.data(), (int)v.size());
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_STREQ(kvtx_error(tx.get()), c.text) << c.name;
        EXPECT_EQ(kvtx_rate(tx.get()), 0) << c.name;
        EXPECT_TRUE(tx->segs.empty()) << c.name;
    }
}

// These are the accepted neighbours of the limits in ErrorTable. When a limit moves, both tables
// have to change together.
TEST(KvtxStart, BoundaryValuesAccepted)
{
    using S = kvl_tx_settings;
    using V = std::vector<kvl_step>;
    // The lambdas capture nothing, which is what lets them convert to plain function pointers.
    const std::pair<const char*, void (*)(S&, V&)> cases[] = {
        {"rate 8000", [](S& s, V&) { s.rate = 8000; }},
        {"rate 384000", [](S& s, V&) { s.rate = 384000; }},
        {"level 1", [](S& s, V&) { s.level = 1; }},
        {"ramp 0", [](S& s, V&) { s.ramp = 0; }},
        {"ramp 50 ms", [](S& s, V&) { s.ramp = 0.05; }},
        {"step tone 0 uses the settings' tone", [](S&, V& v) { v[0].tone = 0; }},
        {"frame of 324 symbols", [](S&, V& v) { v[2] = frame(std::vector<int>(324, 1), 0.001); }},
        {"all-zero on/off frame",
         [](S&, V& v) {
             // A frame with no ON chip is legal: symbols must be present, not keyed. The 60 s
             // symbol also sits just below the refused 60.1 s.
             v[2] = frame({0, 0, 0}, 60);
         }},
        {"CW 5 and 40 wpm",
         [](S&, V& v) {
             // Both speed limits are covered in one sequence, the slow one by the existing CW step
             // and the fast one by an added step.
             v[3].wpm = 5;
             v.push_back(cw("E", 40));
         }},
        {"carrier 0.05 s, pause 3600 s",
         [](S&, V& v) {
             v[0].seconds = 0.05;
             v[1].seconds = 3600;
         }},
        {"64 steps", [](S&, V& v) { v.assign(64, carrier(0.05)); }},
    };
    auto tx = make_tx();
    for (const auto& [name, edit] : cases) {
        kvl_tx_settings s = settings();
        std::vector<kvl_step> v = {carrier(0.1), pause(0.1), frame({1, 0, 1}, 0.01), cw("AB")};
        edit(s, v);
        // The error text is streamed into the message, so a wrongly refused boundary names the
        // check that refused it.
        EXPECT_EQ(kvtx_start(tx.get(), &s, v.data(), (int)v.size()), 0)
            << name << ": " << kvtx_error(tx.get());
        EXPECT_STREQ(kvtx_error(tx.get()), "") << name;
    }
}

// The transmitter must own its steps, since a caller may change or free its array once kvtx_start
// has returned.
TEST(KvtxStart, StepsAreCopied)
{
    auto tx = make_tx();
    const kvl_tx_settings s = settings();
    // 26 letters and 6 digits fill the text field completely, so code that expects a terminator
    // would read past it.
    kvl_step v[2] = {carrier(0.1), cw("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")};  // 32 bytes, no NUL
    ASSERT_EQ(kvtx_start(tx.get(), &s, v, 2), 0);
    EXPECT_EQ(tx->nsteps, 2);
    EXPECT_EQ(tx->steps[1].text[31], '\0');  // the copy keeps 31 characters
    EXPECT_EQ(v[1].text[31], '5');           // the caller's array is untouched
    v[0].seconds = 100;                      // later edits change nothing
    EXPECT_EQ(tx->steps[0].seconds, 0.1);
}

// Sample length = floor(t x rate + 0.5) + ramp samples, t the exact sum of the step durations.
TEST(KvtxRender, SequenceLengthIsSampleExact)
{
    // The expected duration t is written out by hand in each case, so it checks both
    // kvtx_step_seconds and the rendered length. For the first case, 32.592 s x 12000 = 391104
    // samples, plus a ramp of 60, makes 391164.
    struct Case {
        const char* name;
        int rate;
        double ramp;
        std::vector<kvl_step> steps;
        double t;  // sum of the step durations, seconds
    };
    // An irregular chip pattern, with two ON chips in every five. It varies the keying, while the
    // length must depend only on the chip count.
    std::vector<int> chips(239);
    for (int i = 0; i < 239; ++i)
        chips[i] = (i * 7 + 3) % 5 < 2;
    std::vector<int> tones(146);
    for (int i = 0; i < 146; ++i)
        tones[i] = i % 4;
    // CW time is counted in units of 1.2 / wpm seconds. AB takes 5 units for A, 3 for the gap and
    // 9 for B; 17 x 0.1 s = 1.7 s at 12 wpm. The last case gives 8.5 samples, which round up to 9,
    // plus a ramp of 40.
    const Case cases[] = {
        {"pause, OPERA frame, pause",
         12000,
         0.005,
         {pause(1), frame(chips, 0.128), pause(1)},
         2 + 239 * 0.128},
        {"PI4 frame at 44100",
         44100,
         0.005,
         {frame(tones, 1.0 / 6, 234.375, -117.1875)},
         146.0 / 6},
        {"CW AB at 12 wpm", 48000, 0.005, {cw("AB")}, 1.7},
        {"odd durations",
         11025,
         0.0031,
         {carrier(0.0513), frame({1, 0}, 0.00123), pause(0.0777, 1), cw("e", 37)},
         0.0513 + 2 * 0.00123 + 0.0777 + 1.2 / 37},
        {"zero ramp", 8000, 0.0, {carrier(0.05)}, 0.05},
        {"rounding up at half a sample",
         8000,
         0.005,
         {frame({1}, 0.0010625)},
         0.0010625},  // 8.5 samples
    };
    for (const Case& c : cases) {
        auto tx = make_tx();
        const kvl_tx_settings s = settings(c.rate, c.ramp, 0.5, 800);
        ASSERT_EQ(kvtx_start(tx.get(), &s, c.steps.data(), (int)c.steps.size()), 0) << c.name;
        // Summing the steps separately from the render tells a wrong step duration apart from a
        // rounding error in the segment positions.
        double steps_t = 0;
        for (const kvl_step& st : c.steps)
            steps_t += kvtx_step_seconds(&st);
        EXPECT_NEAR(steps_t, c.t, 1e-12) << c.name;
        // A ramp is never shorter than one sample, so a ramp setting of 0 still adds one sample to
        // the length.
        const int64_t ramp = std::max<int64_t>(1, (int64_t)std::floor(c.rate * c.ramp + 0.5));
        const int64_t want = (int64_t)std::floor(c.t * c.rate + 0.5) + ramp;
        // Two unequal block sizes make block edges fall at changing places within the segments.
        const std::vector<float> out = render_all(tx.get(), {1000, 333});
        EXPECT_EQ((int64_t)out.size(), want) << c.name;
        kvl_tx_report r;
        kvtx_status(tx.get(), &r);
        EXPECT_EQ(r.finished, 1) << c.name;
        // Both total and elapsed include the final ramp, so they agree once the sequence has
        // finished.
        EXPECT_DOUBLE_EQ(r.total, (double)want / c.rate) << c.name;
        EXPECT_DOUBLE_EQ(r.elapsed, (double)want / c.rate) << c.name;
    }
}

TEST(KvtxRender, ZeroRampIsOneSample)
{
    // At 2000 Hz and a rate of 8000 the sine runs 0, 1, 0, -1, so single samples reveal the
    // envelope. 0.05 s gives 400 samples and the ramp one more, 401 in all.
    auto tx =
        start(settings(8000, 0.0, 1.0, 2000), {carrier(0.05)});  // tone at a quarter of the rate
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->ramp, 1);
    const std::vector<float> out = render_all(tx.get());
    ASSERT_EQ(out.size(), 401u);
    // Index 1 is a peak of the sine and index 399 (399 mod 4 = 3) a trough. Both would be smaller
    // if the ramp lasted longer than one sample.
    EXPECT_NEAR(out[1], 1.0, 1e-6);  // full level from the second sample on
    EXPECT_NEAR(out[399], -1.0, 1e-6);
    EXPECT_NEAR(out[400], 0.0, 1e-6);  // the one-sample final ramp falls at a zero of the sine
}

TEST(KvtxRender, CarrierRampShapes)
{
    const int rate = 8000;
    auto tx = start(settings(rate, 0.005, 0.5, 1000), {carrier(0.1)});  // 800 samples, ramps of 40
    ASSERT_TRUE(tx);
    std::vector<double> env(840);
    // The final ramp is added after the carrier and not cut from it. rise(0) = 0 at sample 0,
    // rise(20/40) = 0.5 at sample 20, and sample 800 is still at full envelope because fall(0) =
    // 1.
    for (int i = 0; i < 840; ++i)
        env[i] = i < 800 ? rise(i / 40.0) : fall((i - 800) / 40.0);
    expect_envelope(render_all(tx.get(), {64}), env, 0.5, 1000, rate);
}

// On/off keying: ramps start at the first sample of a changed chip; a run of ON chips is one tone.
TEST(KvtxRender, OnOffFrameEnvelope)
{
    const int rate = 8000;
    auto tx = start(settings(rate, 0.005, 0.8, 1000),
                    {frame({1, 1, 0, 1, 0, 0}, 0.01)});  // 80 samples per chip
    ASSERT_TRUE(tx);
    std::vector<double> env(480 + 40);
    // k is the chip and x the sample within it. Chip 1 repeats ON, so it must stay at 1.0 without
    // a new ramp; chip 5 repeats OFF and stays at 0.
    for (int i = 0; i < 520; ++i) {
        const int k = i / 80, x = i % 80;
        if (i >= 480)
            env[i] = 0.0;  // last chip was OFF: the final ramp falls from 0
        else if (k == 0)
            env[i] = rise(x / 40.0);
        else if (k == 1)
            env[i] = 1.0;
        else if (k == 2 || k == 4)
            env[i] = fall(x / 40.0);
        else if (k == 3)
            env[i] = rise(x / 40.0);
        else
            env[i] = 0.0;
    }
    expect_envelope(render_all(tx.get()), env, 0.8, 1000, rate);
}

// Segments shorter than a ramp: each ramp starts from the envelope actually reached,
// so the samples never jump.
TEST(KvtxRender, ShortSymbolsStayContinuous)
{
    const int rate = 8000;
    // Four chips of 80.8 samples make 323.2, rounded to 323, and the final ramp adds 400, hence
    // 723. No chip is long enough to complete its ramp, so every key change meets a partly raised
    // envelope.
    auto tx = start(settings(rate, 0.05, 1.0, 1000),
                    {frame({1, 0, 1, 0}, 0.0101)});  // ramps of 400 samples, chips of 80.8
    ASSERT_TRUE(tx);
    const std::vector<float> out = render_all(tx.get());
    ASSERT_EQ(out.size(), 723u);
    const double step = 2 * M_PI * 1000 / rate;  // largest change of a full-level tone per sample
    // The tone alone moves by at most 2 sin(0.785 / 2) = 0.765 per sample. The extra 0.02 leaves
    // room for the envelope, whose steepest slope is about 0.004 per sample with 400-sample ramps.
    for (size_t i = 1; i < out.size(); ++i)
        ASSERT_LE(std::fabs(out[i] - out[i - 1]), 2 * std::sin(step / 2) + 0.02) << i;
}

// Phase, envelope and segment position have to carry over between calls. The comparison is exact,
// so work done once per block that shifts even the last bit of a sample fails here.
TEST(KvtxRender, BlockSizeDoesNotMatter)
{
    // The sequence mixes CW, FSK, a held pause and on/off keying, so block edges cross each kind
    // of segment change.
    auto make = [] {
        auto tx = make_tx();
        const kvl_tx_settings s = settings(12000, 0.005, 0.5, 1500);
        const std::vector<kvl_step> v = {cw("K1A", 30), frame({2, 0, 3, 1, 1}, 0.05, 50, -75),
                                         pause(0.05, 1), frame({1, 0, 1, 1}, 0.02)};
        // EXPECT and not ASSERT, because an ASSERT needs a function returning void and this lambda
        // returns the transmitter.
        EXPECT_EQ(kvtx_start(tx.get(), &s, v.data(), (int)v.size()), 0);
        return tx;
    };
    auto a = make();
    // One block larger than the whole sequence gives a reference without any block edge inside it.
    const std::vector<float> ref = render_all(a.get(), {1 << 20});
    // render_all returns an empty vector when samples after the end are not zero, so this line
    // catches that case as well.
    ASSERT_FALSE(ref.empty());
    for (const std::vector<int>& blocks :
         std::vector<std::vector<int>>{{1}, {7}, {240, 1, 13}, {4096, 3}}) {
        auto b = make();
        const std::vector<float> out = render_all(b.get(), blocks);
        ASSERT_EQ(out.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(out[i], ref[i]) << "block " << blocks[0] << " sample " << i;
    }
}

TEST(KvtxRender, FskIsPhaseContinuousAndOnTone)
{
    const int rate = 12000;
    auto tx = make_tx();
    const kvl_tx_settings s = settings(rate, 0.005, 1.0, 800);
    const std::vector<int> sym = {0, 3, 1, 2, 2, 0, 3, 1};
    const kvl_step f = frame(sym, 1.0 / 6, 234.375, -117.1875);  // 2000 samples per symbol
    ASSERT_EQ(kvtx_start(tx.get(), &s, &f, 1), 0);
    // Symbol 0 is sent at 800 - 117.1875 = 682.8125 Hz, and symbol 3 lies 3 x 234.375 Hz higher,
    // at 1385.9375 Hz.
    EXPECT_FLOAT_EQ(tx->segs[0].freq, 682.8125f);
    EXPECT_FLOAT_EQ(tx->segs[1].freq, 1385.9375f);
    const std::vector<float> out = render_all(tx.get(), {512});
    ASSERT_EQ(out.size(), sym.size() * 2000 + 60);

    // No jump anywhere: a unit sine of at most 1386 Hz changes by less than 2 sin(pi f / rate).
    const double maxstep = 2 * std::sin(M_PI * 1385.9375 / rate) + 1e-4;
    for (size_t i = 1; i < out.size(); ++i)
        ASSERT_LE(std::fabs(out[i] - out[i - 1]), maxstep) << i;

    // Each symbol's middle carries its own tone.
    for (size_t k = 0; k < sym.size(); ++k) {
        double best = -1;
        int arg = -1;
        // Correlates the symbol with each of the four tones and keeps the strongest. Neighbouring
        // tones differ by 31.25 cycles over the 1600 samples used, so the wrong ones nearly
        // cancel.
        for (int tone = 0; tone < 4; ++tone) {
            const double f0 = 682.8125 + tone * 234.375;
            std::complex<double> acc = 0;
            // Leaves out 200 samples at either end, which keeps the 60-sample opening ramp out of
            // the sum.
            for (int i = 200; i < 1800; ++i) {
                const size_t j = k * 2000 + i;
                // The magnitude is compared, so the phase with which the continuous tone enters a
                // symbol does not matter.
                acc += (double)out[j] * std::polar(1.0, -2 * M_PI * f0 * j / rate);
            }
            if (std::abs(acc) > best)
                best = std::abs(acc), arg = tone;
        }
        EXPECT_EQ(arg, sym[k]) << "symbol " << k;
    }
}

// Stopping has to fade from the level actually reached. A fade from full level would make the
// output jump up before it falls.
TEST(KvtxRender, StopDuringKeyDownRampsFromCurrentEnvelope)
{
    const int rate = 8000;
    auto tx = start(settings(rate, 0.005, 0.5, 1000), {carrier(1.0)});
    ASSERT_TRUE(tx);
    std::vector<float> head(20);  // stop in the middle of the rising ramp
    ASSERT_EQ(kvtx_render(tx.get(), head.data(), 20), 20);
    kvtx_stop(tx.get());
    std::vector<float> tail(100, 1.f);
    // Only the 40 samples of the stop ramp count as rendered, though 100 were asked for and the
    // other 60 must be zeroed.
    EXPECT_EQ(kvtx_render(tx.get(), tail.data(), 100), 40);
    // The last sample rendered before the stop has index 19, so the envelope held there is
    // rise(19/40), about 0.46.
    const double e0 = rise(19 / 40.0);
    for (int d = 0; d < 40; ++d) {
        // The sine goes on at sample 20 + d, so the stop does not disturb the phase. At d = 0 the
        // factor fall(0) = 1 repeats the held envelope.
        const double want = 0.5 * e0 * fall(d / 40.0) * std::sin(2 * M_PI * 1000 * (20 + d) / rate);
        ASSERT_NEAR(tail[d], want, 2e-6) << d;
    }
    for (int d = 40; d < 100; ++d)
        ASSERT_EQ(tail[d], 0.f);
    EXPECT_EQ(kvtx_render(tx.get(), tail.data(), 100), 0);
    kvl_tx_report r;
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
    // 20 samples before the stop and 40 of ramp give 60; the zero padding does not count as
    // elapsed time.
    EXPECT_DOUBLE_EQ(r.elapsed, 60.0 / rate);
}

TEST(KvtxRender, StopDuringPauseEndsAfterRampOfSilence)
{
    const kvl_tx_settings s = settings(8000, 0.005, 0.5, 1000);
    const std::vector<kvl_step> v = {carrier(0.1), pause(1.0)};
    auto tx = start(s, v);
    ASSERT_TRUE(tx);
    std::vector<float> buf(1000);
    // The carrier takes 800 samples and its falling ramp ends at 840, so at 1000 the envelope is
    // already 0.
    ASSERT_EQ(kvtx_render(tx.get(), buf.data(), 1000), 1000);  // into the pause
    kvl_tx_report r;
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.step, 1);
    EXPECT_EQ(r.keyed, 0);  // a rest releases the transmitter
    kvtx_stop(tx.get());
    std::vector<float> tail(64, 1.f);
    // Rendering a single sample lets the status be read inside the ramp; the remaining 39 follow
    // below.
    EXPECT_EQ(kvtx_render(tx.get(), tail.data(), 1), 1);
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.keyed, 1);  // keyed while the stop ramp runs
    EXPECT_EQ(kvtx_render(tx.get(), tail.data(), 64), 39);
    for (float v : tail)
        EXPECT_EQ(v, 0.f);
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
    // A new start clears the stop.
    ASSERT_EQ(kvtx_start(tx.get(), &s, v.data(), 2), 0);
    // 1.1 s at 8000 Hz is 8800 samples plus the ramp of 40. A stop request left over from before
    // would cut this short.
    EXPECT_EQ(render_all(tx.get()).size(), 8800u + 40u);
}

TEST(KvtxRender, LevelChangesThroughTenMillisecondSmoother)
{
    const int rate = 8000;
    auto tx = start(settings(rate, 0.005, 0.5, 1000), {carrier(1.0)});
    ASSERT_TRUE(tx);
    std::vector<float> buf(400);
    // 400 samples are well past the 40-sample opening ramp, so from here on only the level can
    // change the amplitude.
    ASSERT_EQ(kvtx_render(tx.get(), buf.data(), 400), 400);

    // NaN is listed because it compares false with everything, so a check written as two plain
    // out-of-range tests would let it through.
    for (double bad : {0.0, -0.1, 1.0001, (double)NAN})
        EXPECT_EQ(kvtx_set_level(tx.get(), bad), -1) << bad;
    EXPECT_EQ(tx->settings.level, 0.5);
    ASSERT_EQ(kvtx_set_level(tx.get(), 1.0), 0);
    EXPECT_EQ(tx->settings.level, 1.0);

    ASSERT_EQ(kvtx_render(tx.get(), buf.data(), 400), 400);
    // Coefficient of a one-pole smoother with a time constant of 10 ms, which is 80 samples here,
    // so a is about 0.0124. After 80 samples the level has gone from 0.5 to about 0.816.
    const double a = 1.0 - std::exp(-1.0 / (0.01 * rate));
    double level = 0.5;
    for (int i = 0; i < 400; ++i) {
        // The level moves before it is used, so the first sample after the change is already at
        // about 0.506.
        level += (1.0 - level) * a;
        const double want = level * std::sin(2 * M_PI * 1000 * (400 + i) / rate);
        ASSERT_NEAR(buf[i], want, 2e-5) << i;
    }
}

TEST(KvtxStatus, FrameSymbolsAndFinalRamp)
{
    auto tx = make_tx();
    const kvl_tx_settings s = settings(8000, 0.005, 0.5, 1000);
    // At 8000 Hz the pause takes samples 0-799, the three chips 800-1999 and the E 2000-2799; the
    // final ramp ends at 2840.
    std::vector<kvl_step> v = {pause(0.1, 1), frame({1, 0, 1}, 0.05), cw("E")};
    v[1].proto = 1;
    ASSERT_EQ(kvtx_start(tx.get(), &s, v.data(), 3), 0);
    kvl_tx_report r;
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 0);
    EXPECT_EQ(r.step, 0);
    EXPECT_EQ(r.kind, KVL_STEP_PAUSE);
    EXPECT_EQ(r.keyed, 1);  // pause with hold
    EXPECT_EQ(r.symbol, -1);
    EXPECT_EQ(r.count, 0);
    const double total = 0.1 + 0.15 + 0.1 + 0.005;  // E at 12 wpm: one unit of 0.1 s
    EXPECT_NEAR(r.total, total, 1e-12);

    std::vector<float> buf(2000);
    // 900 samples into the frame at 400 per chip is chip index 2, an ON chip.
    ASSERT_EQ(kvtx_render(tx.get(), buf.data(), 1700), 1700);  // pause 800, chips of 400 samples
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.step, 1);
    EXPECT_EQ(r.kind, KVL_STEP_FRAME);
    EXPECT_EQ(r.symbol, 2);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.keyed, 1);
    EXPECT_DOUBLE_EQ(r.elapsed, 1700.0 / 8000);

    // 1700 + 1102 = 2802, two samples past the last step. The report still names that step until
    // the ramp has run out.
    ASSERT_EQ(kvtx_render(tx.get(), buf.data(), 1102), 1102);  // 2 samples into the final ramp
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 0);
    EXPECT_EQ(r.step, 2);
    EXPECT_EQ(r.kind, KVL_STEP_CW);
    EXPECT_EQ(r.symbol, -1);
    EXPECT_EQ(r.keyed, 1);

    // 2840 - 2802 = 38 samples are left, so the call comes back short and the step changes to -1.
    EXPECT_EQ(kvtx_render(tx.get(), buf.data(), 100), 38);
    kvtx_status(tx.get(), &r);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.step, -1);
    EXPECT_EQ(r.symbol, -1);
}

TEST(KvtxSegments, AddSegRoundsToNearestSample)
{
    auto tx = make_tx();
    // add_seg needs the rate to turn seconds into samples. It is set by hand because no kvtx_start
    // runs in this test.
    tx->settings.rate = 12000;
    // Half a sample rounds up to 1 and 0.4999 of a sample down to 0. The second segment so starts
    // before the first and keeps its place, since add_seg appends in call order without sorting.
    ASSERT_EQ(add_seg(tx.get(), 0, -1, 0.5 / 12000, 1.f, 1000.f), 0);
    ASSERT_EQ(add_seg(tx.get(), 0, -1, 0.4999 / 12000, 1.f, 1000.f), 0);
    ASSERT_EQ(add_seg(tx.get(), 3, 7, 1.0, 0.f, 1234.5f), 0);
    EXPECT_EQ(tx->segs[0].start, 1);
    EXPECT_EQ(tx->segs[1].start, 0);
    EXPECT_EQ(tx->segs[2].start, 12000);
    EXPECT_EQ(tx->segs[2].step, 3);
    EXPECT_EQ(tx->segs[2].symbol, 7);
    EXPECT_EQ(tx->segs[2].level, 0.f);
    EXPECT_EQ(tx->segs[2].freq, 1234.5f);
}

TEST(KvtxSegments, GrowsTo512ThenDoubles)
{
    auto tx = make_tx();
    tx->settings.rate = 8000;
    EXPECT_EQ(tx->segs.capacity(), 0u);
    ASSERT_EQ(add_seg(tx.get(), 0, 0, 0.0, 1.f, 1000.f), 0);
    EXPECT_EQ(tx->segs.capacity(), 512u);
    for (int i = 1; i < 512; ++i)
        ASSERT_EQ(add_seg(tx.get(), 0, (int16_t)i, i / 8000.0, (float)(i & 1), 1000.f), 0);
    EXPECT_EQ(tx->segs.capacity(), 512u);
    // The 513th segment no longer fits and doubles the capacity. The loop below then checks that
    // the earlier entries survived the move.
    ASSERT_EQ(add_seg(tx.get(), 1, 512, 512 / 8000.0, 1.f, 1000.f), 0);
    EXPECT_EQ(tx->segs.capacity(), 1024u);
    ASSERT_EQ(tx->segs.size(), 513u);
    for (int i = 0; i < 513; ++i) {
        EXPECT_EQ(tx->segs[i].start, i);
        EXPECT_EQ(tx->segs[i].symbol, i);
    }
}

TEST(KvtxSegments, FrameOf324SymbolsMakes324Segments)
{
    auto tx = make_tx();
    const kvl_tx_settings s = settings(48000);
    std::vector<int> sym(324);
    for (int i = 0; i < 324; ++i)
        sym[i] = i % 3 == 0;
    const kvl_step f = frame(sym, 0.128);
    ASSERT_EQ(kvtx_start(tx.get(), &s, &f, 1), 0);
    ASSERT_EQ(tx->segs.size(), 324u);
    for (int k = 0; k < 324; ++k) {
        // Each start is computed from the frame's beginning and not from the previous start, so
        // rounding cannot add up. A chip is 6144 samples, which puts segment 323 at 1984512.
        EXPECT_EQ(tx->segs[k].start, (int64_t)std::floor(k * 0.128 * 48000 + 0.5));
        EXPECT_EQ(tx->segs[k].symbol, k);
        // Chips 1 and 2 are both OFF and still get a segment each, which lets the status report
        // name the current symbol.
        EXPECT_EQ(tx->segs[k].level, k % 3 == 0 ? 1.f : 0.f);
    }
    EXPECT_EQ(tx->step_count[0], 324);
    // Starting again reuses the array.
    const kvl_step c = carrier(0.1);
    // The size drops to 1 while the capacity stays at 512, so a restart of this size needs no new
    // allocation.
    ASSERT_EQ(kvtx_start(tx.get(), &s, &c, 1), 0);
    EXPECT_EQ(tx->segs.size(), 1u);
    EXPECT_EQ(tx->segs.capacity(), 512u);
}

TEST(KvtxStepSeconds, Table)
{
    struct Case {
        const char* name;
        kvl_step step;
        double want;
    };
    kvl_step unknown{};
    unknown.kind = 5;
    kvl_step tone_free = carrier(2.0);
    // kvtx_start refuses a negative step tone, but the duration of the step can still be computed.
    tone_free.tone = -100;  // tones play no part
    // Invalid steps give -1. "A B" at 20 wpm takes 5 units for A, 7 for the word gap and 9 for B,
    // so 21 units of 0.06 s.
    const Case cases[] = {
        {"OPERA frame", frame(std::vector<int>(239, 1), 0.128), 239 * 0.128},
        {"frame without symbols", frame({}, 0.128), -1},
        {"frame with negative spacing", frame({1}, 0.1, -1), -1},
        {"frame symbol too short", frame({1}, 0.0005), -1},
        {"carrier", carrier(2.5), 2.5},
        {"pause too short", pause(0.01), -1},
        {"negative step tone", tone_free, 2.0},
        {"CW AB at 12 wpm", cw("AB"), 1.7},
        {"CW A B at 20 wpm", cw("A B", 20), 21 * 0.06},
        {"CW at 41 wpm", cw("E", 41), -1},
        {"CW unsendable", cw("A.B"), -1},
        {"unknown kind", unknown, -1},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(kvtx_step_seconds(&c.step), c.want, 1e-12) << c.name;
    EXPECT_EQ(kvtx_step_seconds(nullptr), -1);
}
