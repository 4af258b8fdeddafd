// Long runs of the OPERA decode pass: many noise-only recordings, the gain
// of the deep search over blind decoding, and a 100 kHz I/Q capture decoded
// on one thread and on all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvcpass_support.h"

namespace {

using namespace kvcpass_test;

TEST(OperaPassSlow, NoSpotInManyNoiseRecordings) { expect_no_spots_in_noise(6000, 60); }

// Deep-search gain over blind decoding across recordings at one SNR.
TEST(OperaPassSlow, DeepSearchBeatsBlindDecoding)
{
    const char* calls[] = {"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM", "JA1ZZZ", "VK2AB"};
    const Known known{"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM", "JA1ZZZ", "VK2AB"};
    int blind = 0, deep = 0, wrong = 0;
    const int n = 20;
    for (int k = 0; k < n; ++k) {
        const Frame f{calls[k % 6], -26, 1400.0 + (k * 37) % 200, double((k * 13) % 10)};
        const kvsim::Recording rec = record(Block{.seed = 7000u + k}, {f});
        kv_params p = opera_params();
        known.attach(p);
        const Decode d = decode(rec, p);
        for (const kv_spot& s : d.spots) {
            if (std::strcmp(s.call, f.call) != 0)
                ++wrong;
            else if (s.deep)
                ++deep;
            else
                ++blind;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(blind, n / 4);
    EXPECT_GE(deep, n / 4);
    EXPECT_GT(deep, blind);
}

std::vector<kvsim::Signal> wide_signals()
{
    const std::vector<Frame> frames = {
        {"K1ABC", -15, -31000.0, 3.0},  {"DL1ABC", -15, -12000.5, 7.0}, {"G4XYZ", -15, 250.0, 11.0},
        {"PA3FWM", -15, 17777.0, 15.0}, {"JA1ZZZ", -15, 40100.0, 19.0},
    };
    return frame_signals(frames);
}

// A 100 kHz I/Q capture with five keyed carriers, decoded on one thread and
// on all: the same spots and the same diagnostics.
TEST(OperaPassSlow, WidebandCaptureOnAnyThreadCount)
{
    const kvsim::Recording rec =
        record(Block{.seconds = 60, .rate = 100000, .iq = true, .seed = 3}, wide_signals());
    kv_params p = opera_params();
    p.freq = 0;
    p.tol = 50000;
    p.diag = 1;
    const Decode first = decode_wide(rec, p, 1);
    ASSERT_EQ(first.n, 5) << first.diag;
    const char* calls[] = {"K1ABC", "DL1ABC", "G4XYZ", "PA3FWM", "JA1ZZZ"};
    const double freqs[] = {-31000.0, -12000.5, 250.0, 17777.0, 40100.0};
    for (int k = 0; k < 5; ++k) {
        EXPECT_STREQ(first.spots[k].call, calls[k]);  // sorted by start: 3, 7, 11 ... s
        EXPECT_NEAR(first.spots[k].dt, 3.0 + 4 * k, 0.1);
        EXPECT_NEAR(first.spots[k].freq, freqs[k], 1.0);
    }
    expect_same_decode(decode_wide(rec, p, 0), first);
}

}  // namespace
