// WAV writer: header layouts, sample conversion, size limits, failures, and
// simulator recordings read back through the WAV and I/Q readers.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/wavwrite.h"
#include "sim/sim.h"

namespace {

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at)
{
    return (uint16_t)(b[at] | b[at + 1] << 8);
}
uint64_t u64(const std::vector<uint8_t>& b, size_t at)
{
    return u32(b, at) | (uint64_t)u32(b, at + 4) << 32;
}
std::string tag(const std::vector<uint8_t>& b, size_t at)
{
    return std::string(b.begin() + at, b.begin() + at + 4);
}

bool exists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f)
        std::fclose(f);
    return f != nullptr;
}

TEST(WavWrite, ByteWritersAreLittleEndian)
{
    const std::string path = "wr_bytes.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    EXPECT_TRUE(wr16(f, 0x12345678));  // low 16 bits only
    EXPECT_TRUE(wr32(f, 0xA1B2C3D4));
    EXPECT_TRUE(wr64(f, 0x0102030405060708ull));
    std::fclose(f);
    const std::vector<uint8_t> want = {0x78, 0x56, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(slurp(path), want);
    std::remove(path.c_str());
}

TEST(WavWrite, MonoPcmHeaderAndSamples)
{
    // The 44-byte layout, streamed in two blocks; values lrintf(32767 x), clamped.
    const std::string path = "ww_mono.wav";
    wav_writer w;
    wav_format fmt;
    fmt.rate = 48000;
    ASSERT_TRUE(wav_create(w, path, fmt)) << w.error;
    const float a[] = {0.5f, -0.5f, 1.0f, -1.0f};
    const float b[] = {1.5f, -2.0f, 0.0f, 1e-5f, NAN};
    // Far out of range: clamped with the right sign, never wrapped.
    const float c[] = {INFINITY, -INFINITY, 1e30f, -1e30f};
    const double e[] = {1e300, -HUGE_VAL, 0.25};
    ASSERT_TRUE(wav_append(w, a, 4));
    ASSERT_TRUE(wav_append(w, b, 5));
    ASSERT_TRUE(wav_append(w, c, 4));
    ASSERT_TRUE(wav_append(w, e, 3));
    ASSERT_TRUE(wav_finish(w)) << w.error;
    EXPECT_EQ(w.clipped, 8u);
    const std::vector<uint8_t> d = slurp(path);
    ASSERT_EQ(d.size(), 44u + 32);
    EXPECT_EQ(tag(d, 0), "RIFF");
    EXPECT_EQ(u32(d, 4), 32u + 36);
    EXPECT_EQ(tag(d, 8), "WAVE");
    EXPECT_EQ(tag(d, 12), "fmt ");
    EXPECT_EQ(u32(d, 16), 16u);
    EXPECT_EQ(u16(d, 20), 1);
    EXPECT_EQ(u16(d, 22), 1);
    EXPECT_EQ(u32(d, 24), 48000u);
    EXPECT_EQ(u32(d, 28), 96000u);
    EXPECT_EQ(u16(d, 32), 2);
    EXPECT_EQ(u16(d, 34), 16);
    EXPECT_EQ(tag(d, 36), "data");
    EXPECT_EQ(u32(d, 40), 32u);
    const int16_t want[] = {16384, -16384, 32767,  -32767, 32767,  -32768, 0,      0,
                            0,     32767,  -32768, 32767,  -32768, 32767,  -32768, 8192};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ((int16_t)u16(d, 44 + 2 * i), want[i]) << i;
    std::remove(path.c_str());
}

TEST(WavWrite, Rf64FloatStereoLayout)
{
    const std::string path = "ww_rf64.wav";
    wav_writer w;
    wav_format fmt;
    fmt.rate = 96000;
    fmt.channels = 2;
    fmt.float32 = true;
    fmt.rf64 = true;
    ASSERT_TRUE(wav_create(w, path, fmt)) << w.error;
    const double s[] = {0.5, -0.25, 2.0, -3.0, 1e-9, 0.125};
    ASSERT_TRUE(wav_append(w, s, 3));
    ASSERT_TRUE(wav_finish(w)) << w.error;
    const std::vector<uint8_t> d = slurp(path);
    // RF64 | ds64(28) | fmt (18) | fact (4) | data
    ASSERT_EQ(d.size(), 12u + 36 + 26 + 12 + 8 + 24);
    EXPECT_EQ(tag(d, 0), "RF64");
    EXPECT_EQ(u32(d, 4), 0xFFFFFFFFu);
    EXPECT_EQ(tag(d, 12), "ds64");
    EXPECT_EQ(u32(d, 16), 28u);
    EXPECT_EQ(u64(d, 20), d.size() - 8);
    EXPECT_EQ(u64(d, 28), 24u);
    EXPECT_EQ(u64(d, 36), 3u);
    EXPECT_EQ(tag(d, 48), "fmt ");
    EXPECT_EQ(u32(d, 52), 18u);
    EXPECT_EQ(u16(d, 56), 3);
    EXPECT_EQ(u16(d, 58), 2);
    EXPECT_EQ(u32(d, 64), 96000u * 8);
    EXPECT_EQ(u16(d, 68), 8);
    EXPECT_EQ(u16(d, 70), 32);
    EXPECT_EQ(u16(d, 72), 0);
    EXPECT_EQ(tag(d, 74), "fact");
    EXPECT_EQ(u32(d, 82), 3u);
    EXPECT_EQ(tag(d, 86), "data");
    EXPECT_EQ(u32(d, 90), 0xFFFFFFFFu);
    for (int i = 0; i < 6; ++i) {
        float v;
        const uint32_t bits = u32(d, 94 + 4 * i);
        std::memcpy(&v, &bits, 4);
        EXPECT_EQ(v, (float)s[i]) << i;  // floats as they are, no scaling or clamping
    }
    std::remove(path.c_str());
}

// Child of a death test: exits 0 when a write beyond RLIMIT_FSIZE fails with the
// reason and removes its file.
void write_past_the_limit()
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = 20000;
    setrlimit(RLIMIT_FSIZE, &lim);
    wav_writer big;
    std::vector<float> s(100000, 0.1f);
    const bool ok =
        wav_create(big, "ww_limit.wav", wav_format{}) && wav_append(big, s.data(), s.size());
    const bool said = big.error.find("ww_limit.wav: File too large") != std::string::npos;
    std::exit(!ok && said && !exists("ww_limit.wav") ? 0 : 1);
}

TEST(WavWrite, FailuresNameThePathAndLeaveNoFile)
{
    wav_writer w;
    wav_format fmt;
    EXPECT_FALSE(wav_create(w, "no_such_dir/x.wav", fmt));
    EXPECT_EQ(w.error.rfind("no_such_dir/x.wav: ", 0), 0u) << w.error;
    EXPECT_NE(w.error.find("No such file"), std::string::npos) << w.error;

    fmt.channels = 3;
    EXPECT_FALSE(wav_create(w, "ww_three.wav", fmt));
    EXPECT_NE(w.error.find("unsupported format"), std::string::npos);
    EXPECT_FALSE(exists("ww_three.wav"));
    // A byte rate that does not fit its 32-bit field.
    fmt.channels = 2;
    fmt.float32 = true;
    fmt.rate = 0x20000000;
    EXPECT_FALSE(wav_create(w, "ww_fast.wav", fmt));
    EXPECT_NE(w.error.find("unsupported format"), std::string::npos);
    EXPECT_FALSE(exists("ww_fast.wav"));
    fmt.rate = 0x1FFFFFFF;  // just fits
    EXPECT_TRUE(wav_create(w, "ww_fast.wav", fmt)) << w.error;
    wav_abandon(w);
    EXPECT_FALSE(exists("ww_fast.wav"));

    // A write that fails half way (file size limit): the message says why and
    // the partial file is removed. Run in a child, which gets the limit.
    EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
    // Devices are written but never removed.
    {
        wav_writer dev;
        ASSERT_TRUE(wav_create(dev, "/dev/null", wav_format{}));
        EXPECT_FALSE(dev.regular);
    }
    EXPECT_TRUE(exists("/dev/null"));

    // An unfinished writer removes its partial file when it goes away.
    {
        wav_writer partial;
        ASSERT_TRUE(wav_create(partial, "ww_partial.wav", wav_format{}));
        const double v = 0.1;
        ASSERT_TRUE(wav_append(partial, &v, 1));
    }
    EXPECT_FALSE(exists("ww_partial.wav"));
}

TEST(WavWrite, RiffSizeLimit)
{
    wav_format mono;
    // 16-bit mono: 44-byte header, sizes up to 2^32 - 1 in the RIFF field.
    EXPECT_TRUE(wav_fits_riff(mono, (0xFFFFFFFFull - 36) / 2));
    EXPECT_FALSE(wav_fits_riff(mono, (0xFFFFFFFFull - 36) / 2 + 1));
    wav_format iq;
    iq.channels = 2;
    iq.float32 = true;
    EXPECT_FALSE(wav_fits_riff(iq, 600000000ull));
    std::string err;
    const double x = 0;
    EXPECT_FALSE(wav_write_file("ww_big.wav", mono, &x, nullptr, 0x90000000ull, &err));
    EXPECT_NE(err.find("RF64 is needed"), std::string::npos) << err;
    EXPECT_FALSE(exists("ww_big.wav"));
}

TEST(WavWrite, StreamingAndInMemoryWriteTheSameBytes)
{
    kvsim::Config cfg;
    cfg.seconds = 9;
    cfg.seed = 5;
    kvsim::Signal s;
    s.step.kind = KVL_STEP_CARRIER;
    s.step.seconds = 4;
    s.start_s = -1;
    s.fading_bw_hz = 0.3;
    kvsim::Recording rec;
    std::string err;
    ASSERT_TRUE(kvsim::render(cfg, {s}, rec, &err)) << err;
    ASSERT_TRUE(kvsim::write("ww_a.wav", rec, false, false, &err)) << err;
    uint64_t clipped = 7;
    ASSERT_TRUE(kvsim::render_to_file(cfg, {s}, "ww_b.wav", false, false, nullptr, &clipped, &err))
        << err;
    EXPECT_EQ(clipped, 0u);
    const std::vector<uint8_t> a = slurp("ww_a.wav");
    EXPECT_EQ(a.size(), 44u + 2 * 9 * 12000);
    EXPECT_EQ(a, slurp("ww_b.wav"));
    // Real audio is 16-bit RIFF only: the audio reader takes nothing else.
    EXPECT_FALSE(kvsim::write("ww_c.wav", rec, true, false, &err));
    EXPECT_NE(err.find("for I/Q recordings"), std::string::npos);
    EXPECT_FALSE(exists("ww_c.wav"));
    std::remove("ww_a.wav");
    std::remove("ww_b.wav");
}

TEST(WavWrite, NoiseFileIsPinned)
{
    // The generator, the noise scaling and the writer together: a change in any
    // of them changes every recording made from a seed.
    kvsim::Config cfg;
    cfg.rate = 8000;
    cfg.seconds = 1;
    cfg.seed = 2024;
    std::string err;
    ASSERT_TRUE(
        kvsim::render_to_file(cfg, {}, "ww_noise.wav", false, false, nullptr, nullptr, &err))
        << err;
    const std::vector<uint8_t> d = slurp("ww_noise.wav");
    ASSERT_EQ(d.size(), 44u + 16000);
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the file
    for (uint8_t b : d)
        h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(h, 0x58d70025b575a50dull) << std::hex << h;
    std::remove("ww_noise.wav");
}

}  // namespace
