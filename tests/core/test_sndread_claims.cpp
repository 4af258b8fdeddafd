// libsndfile's formats whose header claims more than the file holds: the
// reader takes what is there and never sizes its buffer by the claim (a
// fuzzed FLAC header of 45 bytes stated 1.6 billion frames).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/sndread.h"

namespace {

// Writes frames of a 1 kHz tone at 12 kHz to path in format; false on failure.
bool write_tone(const std::string& path, int format, int frames)
{
    SF_INFO info{};
    info.samplerate = 12000;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<double> x(static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k)
        x[static_cast<size_t>(k)] = 0.5 * ((k % 12) < 6 ? 1.0 : -1.0);
    const bool ok = sf_writef_double(f, x.data(), frames) == frames;
    sf_close(f);
    return ok;
}

std::vector<char> load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void save(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A FLAC file of 3000 frames whose STREAMINFO states 2^36 - 1 (the field's
// largest, 550 GB of doubles): read as the 3000 frames it holds, which the
// blocks of the windowed decode give alike.
TEST(SndReadClaims, FlacStatingMoreFramesThanItHoldsIsReadAsItStands)
{
    const std::string path = "sndread_claims_flac.flac";
    ASSERT_TRUE(write_tone(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 3000));
    std::vector<char> bytes = load(path);
    // "fLaC", the block header, then STREAMINFO: the 36-bit total of samples
    // is the low end of the big-endian 64 bits at offset 18.
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(std::string(bytes.data(), 4), "fLaC");
    bytes[21] = char(bytes[21] | 0x0F);
    for (int k = 22; k < 26; ++k)
        bytes[size_t(k)] = char(0xFF);
    save(path, bytes);

    wav_audio a{};
    ASSERT_EQ(audio_read(path.c_str(), &a), 0);
    EXPECT_EQ(a.count, 3000);
    EXPECT_EQ(a.rate, 12000);
    ASSERT_NE(a.samples, nullptr);
    EXPECT_NEAR(a.samples[1], 0.5, 1e-3);
    EXPECT_NEAR(a.samples[2999], -0.5, 1e-3);

    audio_blocks b{};
    ASSERT_EQ(audio_blocks_open(path.c_str(), &b), 0);
    std::vector<double> x(3000);
    ASSERT_EQ(audio_blocks_read(&b, 0, 3000, x.data()), 0);
    for (size_t k = 0; k < x.size(); ++k)
        ASSERT_EQ(x[k], a.samples[k]) << k;
    audio_blocks_close(&b);
    wav_free(&a);
    std::remove(path.c_str());
}

}  // namespace
