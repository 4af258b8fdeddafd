// Look-alike KVS frames on another frame's chips, from a simulated station
// day (a frame every 2 minutes at -18 dB, every third overlapped 8 s later by
// a frame of the next protocol 90 Hz away, static crashes): the 45 s window
// of kavrolive's pass that printed each, as 16-bit WAV. The ordered-statistics
// word of each passes the CRC, the callsign and margin tests and the OFF
// mean; what gives it away is how its chips hold the signal: strong OFF chips
// above their ON chips in too many pairs (an OPERA frame under it), or a third
// of the frame without signal while the rest is strong (a KVS frame starting
// inside it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvclean.h"
#include "core/wavread.h"
#include "kavropass_support.h"

namespace {

using kavropass_test::kavro_params;

struct Scene {
    const char* file;
    const char* false_call;  // what the window gave without the pair test
    double false_freq;
    const char* real_call;  // a real KVS frame of the window, or ""
    double real_freq;
};

// opera_under_kvs: OPERA K1AER at 1556 Hz from 5 s (not decoded), KVS K2AER
// at 1466 Hz from 13 s; the look-alike lies on the OPERA frame.
// kvs_offset: KVS K2AWC at 1532 Hz from 28 s (it ends after the window);
// the look-alike starts 16 s earlier at its frequency.
const Scene SCENES[] = {
    {"opera_under_kvs.wav", "TM0MRS", 1556.0, "K2AER", 1466.2},
    {"kvs_offset.wav", "3S7JLZ", 1532.7, "", 0.0},
};

struct Loaded {
    std::vector<double> samples;
    int rate = 0;
};

Loaded load(const char* name)
{
    Loaded l;
    const std::string path = std::string(KV_SCENES_DIR) + "/" + name;
    wav_audio a{};
    if (wav_read(path.c_str(), &a) != 0)
        return l;
    l.samples.assign(a.samples, a.samples + a.count);
    l.rate = a.rate;
    wav_free(&a);
    kv_clean_samples(l.samples.data(), static_cast<int64_t>(l.samples.size()));
    return l;
}

// The pass as kavrolive's: the frames that ended in the last 4 s.
// chip_tests false: the word-against-chips tests of the OSD words are off.
std::vector<kv_spot> decode(const Loaded& l, bool chip_tests, std::string* diag)
{
    kv_params p = kavro_params();
    const double seconds = static_cast<double>(l.samples.size()) / l.rate;
    p.end_max = seconds;
    p.end_min = seconds - 4.0;
    if (!chip_tests) {
        p.kavro.flip_tail = 0.0;
        p.kavro.edge_share = 0.0;
    }
    p.diag = diag != nullptr;
    std::vector<kv_spot> spots(64);
    int n = -1;
    {
        kv_diag_capture capture(diag);
        n = kv_decode_real(kv_table_kavro(), l.samples.data(),
                           static_cast<int64_t>(l.samples.size()), l.rate, &p, spots.data(),
                           static_cast<int>(spots.size()));
    }
    spots.resize(static_cast<size_t>(std::max(n, 0)));
    return spots;
}

bool has(const std::vector<kv_spot>& spots, const char* call, double freq)
{
    for (const kv_spot& s : spots)
        if (std::strcmp(s.call, call) == 0 && s.protocol == KV_PROTO_KVS &&
            std::fabs(s.freq - freq) < 2.0)
            return true;
    return false;
}

class OverlapScene : public ::testing::TestWithParam<Scene> {};

TEST_P(OverlapScene, LookAlikeRefusedRealFrameKept)
{
    const Scene& sc = GetParam();
    const Loaded l = load(sc.file);
    ASSERT_EQ(l.rate, 12000) << sc.file;
    ASSERT_EQ(l.samples.size(), 45u * 12000u) << sc.file;

    // The window still holds the look-alike: without the chip tests it is a spot.
    const std::vector<kv_spot> before = decode(l, false, nullptr);
    EXPECT_TRUE(has(before, sc.false_call, sc.false_freq)) << sc.file;

    std::string diag;
    const std::vector<kv_spot> after = decode(l, true, &diag);
    kavropass_test::expect_well_formed_diag(diag);
    EXPECT_FALSE(has(after, sc.false_call, sc.false_freq)) << diag;
    EXPECT_NE(diag.find("valid CRC but OFF chips not empty (another signal)"), std::string::npos)
        << diag;
    if (sc.real_call[0]) {
        EXPECT_TRUE(has(before, sc.real_call, sc.real_freq)) << sc.file;
        EXPECT_TRUE(has(after, sc.real_call, sc.real_freq)) << diag;
    }
    // Nothing else: every spot of the window is a frame that was sent.
    for (const kv_spot& s : after)
        EXPECT_STREQ(s.call, sc.real_call) << sc.file;
}

INSTANTIATE_TEST_SUITE_P(StationDay, OverlapScene, ::testing::ValuesIn(SCENES),
                         [](const ::testing::TestParamInfo<Scene>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
