// Simulator recordings read back through the WAV and I/Q readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/iqread.h"
#include "core/wavread.h"
#include "sim/sim.h"

namespace {

// Simulator files read back through the readers, sample for sample.
TEST(Readback, RecordingsReadBackThroughTheReaders)
{
    kvsim::Config cfg;
    cfg.seconds = 3;
    cfg.rate = 8000;
    kvsim::Signal s;
    s.step.kind = KVL_STEP_CARRIER;
    s.step.seconds = 1;
    s.snr_db = 20;
    kvsim::Recording real;
    std::string err;
    ASSERT_TRUE(kvsim::render(cfg, {s}, real, &err)) << err;
    ASSERT_TRUE(kvsim::write("ww_real.wav", real, false, false, &err)) << err;
    wav_audio a;
    ASSERT_EQ(wav_read("ww_real.wav", &a), 0);
    EXPECT_EQ(a.rate, 8000);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.bits, 16);
    ASSERT_EQ(a.count, (int64_t)real.x.size());
    // Writing scales by 32767 and rounds, reading divides by 32768. At full scale that costs up to
    // one step for the scale and half a step for the rounding, so two steps of 1/32768 cover it.
    for (int64_t i = 0; i < a.count; ++i)
        ASSERT_NEAR(a.samples[i], real.x[i], 2.0 / 32768) << i;
    wav_free(&a);

    // I/Q: 16-bit RIFF, float RIFF and float RF64, through the streaming path.
    cfg.iq = true;
    // A negative frequency needs I/Q. A swapped or negated Q rail would turn it into +1000 Hz,
    // which the comparison of both rails below would show.
    s.freq_hz = -1000;
    kvsim::Recording iq;
    ASSERT_TRUE(kvsim::render(cfg, {s}, iq, &err)) << err;
    struct Case {
        bool float32, rf64;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{true, true}, Case{false, true}}) {
        // The trace number is 2 for float plus 1 for RF64, so a failure under 3 means float RF64.
        SCOPED_TRACE(c.float32 * 2 + c.rf64);
        // Same cfg and signal as the in-memory render above, so iq is the reference for all four
        // layouts. Each pass overwrites the file of the one before.
        ASSERT_TRUE(
            kvsim::render_to_file(cfg, {s}, "ww_iq.wav", c.float32, c.rf64, nullptr, nullptr, &err))
            << err;
        iq_audio r;
        ASSERT_EQ(iq_read("ww_iq.wav", &r), 0);
        EXPECT_EQ(r.rate, 8000);
        EXPECT_EQ(r.bits, c.float32 ? 32 : 16);
        ASSERT_EQ(r.count, (int64_t)iq.x.size());
        const double tol = c.float32 ? 1e-7 : 2.0 / 32768;  // written x 32767, read / 32768
        for (int64_t i = 0; i < r.count; ++i) {
            ASSERT_NEAR(r.i[i], iq.x[i], tol) << i;
            ASSERT_NEAR(r.q[i], iq.q[i], tol) << i;
        }
        iq_free(&r);
    }
    std::remove("ww_real.wav");
    std::remove("ww_iq.wav");
}

}  // namespace
