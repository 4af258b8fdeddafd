// KAVRO soft decoding of frames measured from simulated recordings: the
// simulator renders a frame through the transmitter into real audio with
// noise, the signal-processing core cuts a 500 Hz baseband, measures the chip
// energies at the known start and takes the noise floor of its spectrogram.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/kvbb.h"
#include "core/kvsync.h"
#include "kavro/kavro.h"
#include "sim/sim.h"
#include "sim/support/kv_channel.h"
#include "sim/support/sim_signals.h"

namespace {

constexpr int kRate = 12000, kBbRate = 500, kSpc = 64;  // 0.128 s chips at 500 Hz
constexpr double kStart = 3.0, kFreq = 1500.0;

struct measured {
    bool ok = false;
    std::vector<float> llr;
    double amplitude = 0, noise = 0;
};

// One frame of callsign (and locator: KVL) at snr_db, measured at its true
// start and frequency.
measured measure(const std::string& call, const std::string& loc, double snr_db, uint64_t seed)
{
    measured m;
    const int type = loc.empty() ? KV_KVS : KV_KVL;
    kvl_step step{};
    if (!kvsim::kavro_step(call, loc, step))
        return m;
    const kvsim::Signal sig = simrec::signal(step, snr_db, kFreq, kStart);
    const kvsim::Config cfg = simrec::config(kRate, kStart + step.count * 0.128 + 3.0, false, seed);
    kvsim::Recording rec;
    std::string err;
    if (!kvsim::render(cfg, {sig}, rec, &err)) {
        ADD_FAILURE() << err;
        return m;
    }

    kv_baseband bb{};
    kv_spec spec{};
    if (kv_baseband_real(rec.x.data(), int64_t(rec.x.size()), kRate, kBbRate, &bb, kFreq) != 0)
        return m;
    if (kv_spectrogram(&bb, &spec, 0.128, 200.0, 0.0) == 0) {
        const int n = kv_ncoded(type), nchips = 2 * n + 1;
        const double offset = kFreq - bb.center;  // the baseband centre is the nearest bin
        std::vector<float> energies(nchips);
        const int64_t start = std::llround(kStart * kBbRate);
        if (kv_chip_energies(&bb, kSpc, nchips, start, energies.data(), offset, 0.0) == nchips) {
            std::vector<float> e0(n), e1(n);
            for (int i = 0; i < n; ++i) {
                e0[i] = energies[2 * i + 1];
                e1[i] = energies[2 * i + 2];
            }
            m.noise = kv_noise_at(&spec, offset);
            m.llr.resize(n);
            m.amplitude = kv_llr(e0.data(), e1.data(), n, m.llr.data(), 0, m.noise);
            m.ok = true;
        }
    }
    kv_spectrogram_free(&spec);
    kv_baseband_free(&bb);
    return m;
}

struct outcome {
    int method = 0;
    double margin = 0;
    std::string text;  // "CALL" or "CALL/LOC", "<fail>" without a valid frame
};

outcome decode(int type, const std::vector<float>& llr)
{
    outcome o;
    uint8_t cw[KV_MAX_CODED], info[KV_MAX_INFO];
    double disc = 0;
    char call[7], loc[7];
    if (ldpc_decode(kv_code(type), llr.data(), 50, 2, 0, cw, info, &disc, &o.margin, &o.method) !=
            0 ||
        kv_check(type, info, call, loc) != 0) {
        o.text = "<fail>";
        return o;
    }
    o.text = std::string(call) + (type == KV_KVL ? std::string("/") + loc : "");
    return o;
}

struct frame {
    const char* call;
    const char* loc;
    const char* want;
};

const frame kFrames[] = {
    {"dl1abc", "", "DL1ABC"},
    {"G4XYZ", "io91wm", "G4XYZ/IO91WM"},
};

class Recorded : public ::testing::TestWithParam<frame> {
protected:
    int type() const { return GetParam().loc[0] ? KV_KVL : KV_KVS; }
};

// A strong frame decodes by belief propagation, and the amplitude estimate
// matches the simulator's SNR.
TEST_P(Recorded, HighSnrDecodesByBeliefPropagation)
{
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const measured m = measure(GetParam().call, GetParam().loc, -18.0, seed);
        ASSERT_TRUE(m.ok);
        const outcome o = decode(type(), m.llr);
        EXPECT_EQ(o.text, GetParam().want) << "seed " << seed;
        EXPECT_EQ(o.method, 1);
        const double esn0 = kvtest::esn0_at(type(), -18.0);
        EXPECT_NEAR(m.amplitude, esn0, 0.25 * esn0) << "seed " << seed;
    }
}

// Nearer the threshold belief propagation gives up on some frames and
// ordered statistics still finds them, with no wrong callsign.
TEST_P(Recorded, NearThresholdOrderedStatisticsDecodes)
{
    int bp = 0, osd = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        const measured m =
            measure(GetParam().call, GetParam().loc, type() == KV_KVS ? -25.0 : -24.5, seed);
        ASSERT_TRUE(m.ok);
        const outcome o = decode(type(), m.llr);
        if (o.text == "<fail>")
            continue;
        EXPECT_EQ(o.text, GetParam().want) << "seed " << seed;
        bp += o.method == 1;
        osd += o.method == 2;
    }
    EXPECT_GE(osd, 1);
    EXPECT_LT(bp, 16);
}

INSTANTIATE_TEST_SUITE_P(Kavro, Recorded, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return info.param.loc[0] ? "KVL" : "KVS"; });

}  // namespace
