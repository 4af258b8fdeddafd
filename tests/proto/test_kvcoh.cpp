// Repeated frames of a phase-stable beacon added in amplitude (keyed/kvkcoh.h,
// kv_params::combine_coherent) on kavrosim recordings, with 16 known
// callsigns and the coherent deep search: a beacon too weak for the energy
// combination is found coherently; noise, frames of random phase and two
// phase-stable beacons taking turns give no false spot; where nothing is
// phase-stable the spots are those of the energy combination.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "opera/kvcdeep.h"
#include "proto/kvproto.h"
#include "support/sim_recording.h"

namespace {

constexpr double kOp05Frame = 239 * 0.128;  // s
constexpr int kFrames = 32;                 // the classicd default

const char* const kKnown[] = {"DL1ABC", "PA3FWM", "G4JNT",  "K1JT",   "W1AW",  "F5XYZ",
                              "ON4KST", "SM5BSZ", "OH2AQ",  "EA1ABC", "I2ABC", "HB9ABC",
                              "OK1ABC", "SP1ABC", "LA1ABC", "OZ1ABC"};

// OPERA with the known callsigns (all but skip), -H, combining on.
std::vector<kv_spot> decode(const kvsim::Recording& rec, bool coherent, const char* skip = "")
{
    std::vector<kvk_known> known;
    for (const char* c : kKnown) {
        if (std::strcmp(c, skip) == 0)
            continue;
        known.emplace_back();
        kvc_known_init(c, &known.back());
    }
    kv_params p;
    kv_params_default(&p);
    p.protocols = KV_PROTO_OPERA;
    p.combine = kFrames;
    p.combine_coherent = coherent ? 1 : 0;
    p.opera.deep_coherent = 1;
    p.opera.known = known.data();
    p.opera.known_count = static_cast<int32_t>(known.size());
    std::vector<kv_spot> spots(64);
    const int n = kv_decode_real(kv_table_opera(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                                 rec.rate, &p, spots.data(), 64);
    EXPECT_GE(n, 0);
    spots.resize(static_cast<size_t>(n > 0 ? n : 0));
    return spots;
}

std::string listing(const std::vector<kv_spot>& spots)
{
    std::string s;
    for (const kv_spot& x : spots)
        s += std::string(x.call) + " dt " + std::to_string(x.dt) + " f " + std::to_string(x.freq) +
             " N=" + std::to_string(x.frames) + " C " + std::to_string(x.score) + "\n";
    return s;
}

// n frames of call back to back from start_s, one carrier or a phase each.
std::vector<kvsim::Signal> train(const char* call, double snr, double freq, double start_s, int n,
                                 double period, bool stable)
{
    return kvsim::repeat_signal(simrec::opera(call, 0.5, snr, freq, start_s), n, period, {},
                                stable);
}

// Eight frames of one phase-stable carrier, far too weak for the energy
// combination with 16 known callsigns: the coherent combination finds it,
// once, at one of the frames' starts and the carrier's frequency, as a
// combined spot; the energy combination alone finds nothing.
TEST(CoherentCombine, PhaseStableBeaconFoundCoherentlyNotByEnergy)
{
    struct Case {
        double snr, freq, start;
        uint64_t seed;
    };
    for (const Case& c : {Case{-38.0, 1512.3, 1.0, 5}, Case{-37.0, 1461.7, 2.4, 8}}) {
        SCOPED_TRACE(c.seed);
        const kvsim::Recording rec =
            simrec::render(train("DL1ABC", c.snr, c.freq, c.start, 8, kOp05Frame, true),
                           c.start + 8 * kOp05Frame + 2.0, c.seed);
        EXPECT_TRUE(decode(rec, false).empty());
        const std::vector<kv_spot> spots = decode(rec, true);
        ASSERT_EQ(spots.size(), 1u) << listing(spots);
        const kv_spot& s = spots[0];
        EXPECT_STREQ(s.call, "DL1ABC");
        EXPECT_EQ(s.coherent, 1);
        EXPECT_GE(s.frames, 2);
        EXPECT_NEAR(s.freq, c.freq, 0.05);
        const double frames_in = (s.dt - c.start) / kOp05Frame;
        EXPECT_NEAR(frames_in, std::round(frames_in), 0.01) << s.dt;
        EXPECT_GE(frames_in, 0.5);
    }
}

// Noise alone, frames of a random phase each (of a listed callsign, and of one
// not listed), and two phase-stable beacons of one frequency taking turns:
// nothing false. Where no carrier is phase-stable the spots are those of the
// energy combination, field for field.
TEST(CoherentCombine, NoiseRandomPhasesAndTurnsGiveNoFalseSpot)
{
    for (uint64_t seed : {21u, 22u}) {
        const kvsim::Recording noise = simrec::render({}, 250.0, seed);
        EXPECT_TRUE(decode(noise, true).empty()) << seed;
    }
    const kvsim::Recording random = simrec::render(
        train("DL1ABC", -34.0, 1505.0, 1.5, 8, kOp05Frame, false), 1.5 + 8 * kOp05Frame + 2.0, 31);
    for (const kv_spot& s : decode(random, true))
        EXPECT_STREQ(s.call, "DL1ABC");
    const std::vector<kv_spot> unlisted = decode(random, true, "DL1ABC");
    EXPECT_TRUE(unlisted.empty()) << listing(unlisted) << "energy:\n"
                                  << listing(decode(random, false, "DL1ABC"));

    const kvsim::Recording faded = simrec::render(
        train("PA3FWM", -28.0, 1490.0, 1.0, 6, kOp05Frame, false), 1.0 + 6 * kOp05Frame + 2.0, 32);
    const std::vector<kv_spot> energy = decode(faded, false), both = decode(faded, true);
    ASSERT_EQ(energy.size(), both.size()) << listing(both);
    for (size_t k = 0; k < both.size(); ++k)
        EXPECT_EQ(std::memcmp(&energy[k], &both[k], sizeof(kv_spot)), 0) << k;

    std::vector<kvsim::Signal> turns = train("DL1ABC", -33.0, 1500.0, 1.0, 4, 2 * kOp05Frame, true);
    for (const kvsim::Signal& s :
         train("PA3FWM", -33.0, 1500.0, 1.0 + kOp05Frame, 4, 2 * kOp05Frame, true))
        turns.push_back(s);
    const kvsim::Recording taking = simrec::render(turns, 8 * kOp05Frame + 3.0, 33);
    for (const kv_spot& s : decode(taking, true))
        EXPECT_TRUE(std::strcmp(s.call, "DL1ABC") == 0 || std::strcmp(s.call, "PA3FWM") == 0)
            << listing(decode(taking, true));
}

}  // namespace
