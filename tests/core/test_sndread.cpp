// audio_read: the WAV reader first, then libsndfile for the formats it does not
// take (float and extensible float WAV, FLAC, W64, AIFF), on simulated OPERA
// recordings written with libsndfile.
#include "core/sndread.h"

#include "core/iqread.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/reader_test.h"
#include "support/sim_recording.h"
#include "support/wavfile.h"

namespace {

// Supplies wavfile::loaded and load_path, as a template argument, with the record type, the read
// and release functions and a scratch-name prefix, so the same loading code serves both readers in
// this test.
struct audio_reader {
    using record = wav_audio;
    static constexpr auto read = audio_read;
    static constexpr auto release = wav_free;
    // The sevens differ from the zero count expected after a failed open, so a record still
    // holding them could not pass that check.
    static constexpr wav_audio dirty{7, 7, 7, nullptr, 7};
    static constexpr const char* tag = "sndread_";
};

// Shares the record type and release function with audio_reader, which lets one file be loaded
// through both and compared field by field.
struct wav_reader {
    using record = wav_audio;
    static constexpr auto read = wav_read;
    static constexpr auto release = wav_free;
    static constexpr wav_audio dirty{7, 7, 7, nullptr, 7};
    static constexpr const char* tag = "sndread_wav_";
};

// 8 s of 12 kHz audio: DL1ABC at -10 dB in noise.
const std::vector<double>& signal()
{
    // Rendered once, on first use, and shared by reference. The block test renders its WAV
    // recording with the same arguments.
    static const std::vector<double> x =
        simrec::render({simrec::opera("DL1ABC", 0.5, -10.0, 1500.0, 1.0)}, 8.0, 5).x;
    return x;
}

// Writes x to every one of channels through libsndfile; false on failure.
bool write_snd(const std::string& path, int format, int channels, const std::vector<double>& x)
{
    // For writing, libsndfile needs the rate, channel count and format set beforehand; sf_open
    // returns null if it cannot write that combination.
    SF_INFO info{};
    info.samplerate = 12000;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<double> frames;
    frames.reserve(x.size() * channels);
    // Interleaves identical channels: {a, b} in stereo becomes a, a, b, b. Whether a reader picks
    // one channel or averages them, the expected result is still x.
    for (double v : x)
        for (int ch = 0; ch < channels; ++ch)
            frames.push_back(v);
    // sf_writef_double counts frames, not single values, so it is given x.size() rather than
    // frames.size(), and its return value is compared in the same unit.
    const sf_count_t n = sf_writef_double(f, frames.data(), static_cast<sf_count_t>(x.size()));
    // The close stands first in the condition, so it runs even after a short write; closing can
    // itself report an error.
    return sf_close(f) == 0 && n == static_cast<sf_count_t>(x.size());
}

// Bytes from a hex string.
wavfile::bytes from_hex(const char* hex)
{
    wavfile::bytes b;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return b;
}

// A file the fuzzer found: a 24-bit stereo header, a LIST chunk of 5 bytes,
// then a run of 0xFF where the chunks go on. libsndfile's open never returns
// on it.
const char* const LIST_LOOP_HEX =
        "524946463600000057415645666d74201000000001000200401f0000803e0000020018004c4953540500ffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "fffffffffffffffffffffffffffffffff7ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffff0000494e464f7800646174613e0000000000044f4d4d01000000000000200010"
        "400cbb8000000000440000004800200040005fff7aa0c000e0000000200080ff00";

// Another: a fmt chunk of 24 bytes whose last 8 are a LIST header, then an
// "INFO" chunk claiming far more than the file.
const char* const FMT_OVER_LIST_HEX =
        "524946463640000057415645666d74201800000001000200401f0000803e0000020008004c49535405000000494e464f"
        "780064617461ffffffffffff01c50002ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffbfffffffffffff03000080ff00";

wavfile::bytes float_samples()
{
    wavfile::bytes b;
    for (float v : {0.25f, -0.25f, 0.5f, -0.5f}) {
        uint8_t q[4];
        std::memcpy(q, &v, 4);
        b.insert(b.end(), q, q + 4);
    }
    return b;
}

}  // namespace

TEST(AudioRead, FormatsBeyondTheWavReader)
{
    struct Case {
        const char* what;
        int format;
        int channels;
        int bits;
        // One full step: 1/32768 is about 3.1e-5 for 16 bits. For float, rounding a value within
        // ±1 errs by at most about 6e-8, hence 1e-7.
        double tolerance;  // of each sample: the stored width's step
    } const cases[] = {
        {"32-bit float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 32, 1e-7},
        {"extensible float WAV, stereo", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 32, 1e-7},
        {"64-bit float WAV", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 64, 1e-12},
        {"FLAC, 16-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16, 1.0 / 32768},
        {"W64, 24-bit stereo", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 2, 24, 1.0 / 8388608},
        {"AIFF, 16-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 16, 1.0 / 32768},
    };
    const std::vector<double>& x = signal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = wavfile::test_scratch_name(audio_reader::tag);
        ASSERT_TRUE(write_snd(path, c.format, c.channels, x));
        wavfile::loaded<audio_reader> r;
        wavfile::load_path(r, path);
        // Removed before the first check of the result, because a failed ASSERT returns from the
        // test and would leave the file behind.
        std::remove(path.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.a.rate, 12000);
        // The record reports the file's channel count, but count is per channel: 8 s at 12 kHz
        // gives 96000 for mono and stereo alike.
        EXPECT_EQ(r.a.channels, c.channels);
        EXPECT_EQ(r.a.bits, c.bits);
        // Must be an ASSERT, since the loop below indexes samples up to x.size().
        ASSERT_EQ(r.a.count, static_cast<int64_t>(x.size()));
        // Keeps only the largest error, so a bad decode gives one failure instead of up to 96000.
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, std::fabs(r.a.samples[i] - x[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

// What the WAV reader takes goes through it alone, with its warnings; what
// neither reader takes fails with the WAV reader's own message, once.
TEST(AudioRead, WavReaderFirstAndItsMessages)
{
    const wavfile::bytes one = wavfile::pcm16({16384, -16384});
    struct Case {
        const char* what;
        wavfile::bytes file;
    } const cases[] = {
        {"16-bit PCM", wavfile::image().fmt(1, 1, 12000, 16).data(one).build()},
        {"data claims more than the file holds",
         wavfile::image().fmt(1, 1, 12000, 16).data(one, 400).build()},
        {"not audio", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
        {"no data chunk", wavfile::image().fmt(1, 1, 12000, 16).build()},
        // Integer PCM the WAV reader refuses stays refused: libsndfile would
        // read these as 8- or 16-bit samples.
        {"1-bit PCM", wavfile::image().fmt(1, 1, 12000, 1).data(wavfile::bytes(64, 0x5A)).build()},
        {"12-bit PCM", wavfile::image().fmt(1, 1, 12000, 12).data(one).build()},
        // libsndfile's chunk parser never returns on these; a WAVE file in
        // which the WAV reader's walk finds no fmt and data is not its to try.
        {"LIST chunk libsndfile loops on", from_hex(LIST_LOOP_HEX)},
        {"fmt chunk over a LIST, then a chunk past the end", from_hex(FMT_OVER_LIST_HEX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const wavfile::scratch f(wavfile::test_scratch_name(audio_reader::tag), c.file);
        wavfile::loaded<audio_reader> got;
        wavfile::loaded<wav_reader> want;
        wavfile::load_path(got, f.path);
        wavfile::load_path(want, f.path);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.a.count, want.a.count);
        EXPECT_EQ(got.a.bits, want.a.bits);
        if (got.status == 0 && want.status == 0) {
            EXPECT_EQ(std::vector<double>(got.a.samples, got.a.samples + got.a.count),
                      std::vector<double>(want.a.samples, want.a.samples + want.a.count));
        }
    }

    wavfile::loaded<audio_reader> r;
    wavfile::load_path(r, "sndread_no_such_file.wav");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "wav_read: cannot open 'sndread_no_such_file.wav'\n");
    EXPECT_EQ(r.a.samples, nullptr);
    EXPECT_EQ(r.a.count, 0);
}

// libsndfile reads a float WAV through a view of its fmt and data chunks
// alone: what other chunks hold, sound or damaged, before or after the data,
// changes nothing.
TEST(AudioRead, FloatWavReadWhateverItsOtherChunksHold)
{
    const wavfile::bytes list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 5, 0, 0, 0,
                                 'k',  'a', 'v', 'r', 'o', 0};
    const wavfile::bytes damaged = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0xFF, 0xFF, 0, 0};
    const wavfile::bytes files[] = {
        wavfile::image().fmt(3, 1, 12000, 32).chunk("LIST", list).data(float_samples()).build(),
        wavfile::image().fmt(3, 1, 12000, 32).data(float_samples()).chunk("LIST", list).build(),
        wavfile::image().fmt(3, 1, 12000, 32).chunk("LIST", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
            .data(float_samples()).build(),
        wavfile::image().fmt(3, 1, 12000, 32).chunk("LIST", damaged).data(float_samples()).build(),
        wavfile::image().fmt(3, 1, 12000, 32).data(float_samples()).chunk("LIST", damaged).build(),
    };
    for (const auto& file : files) {
        const wavfile::scratch f(wavfile::test_scratch_name(audio_reader::tag), file);
        wavfile::loaded<audio_reader> r;
        wavfile::load_path(r, f.path);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.a.count, 4);
        EXPECT_EQ(r.a.samples[2], 0.5);
    }
}

// Spans read block by block equal the same samples of the whole-file readers,
// for a WAV, a file only libsndfile reads, and an I/Q capture.
TEST(BlockReaders, SpansEqualTheWholeFile)
{
    const std::vector<double>& x = signal();
    const std::string wav = wavfile::test_scratch_name("blocks_wav_");
    const std::string flt = wavfile::test_scratch_name("blocks_float_");
    const std::string iq = wavfile::test_scratch_name("blocks_iq_");
    std::string err;
    kvsim::Recording rec =
        simrec::render({simrec::opera("DL1ABC", 0.5, -10.0, 1500.0, 1.0)}, 8.0, 5);
    ASSERT_TRUE(kvsim::write(wav, rec, false, false, &err)) << err;
    ASSERT_TRUE(write_snd(flt, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, x));
    const kvsim::Recording iq_rec =
        simrec::render({simrec::opera("DL1ABC", 0.5, -10.0, 100.0, 1.0)}, 8.0, 6, true);
    ASSERT_TRUE(kvsim::write(iq, iq_rec, true, true, &err)) << err;  // float32 in RF64

    const int64_t spans[][2] = {{0, 1}, {0, 96000}, {12345, 65536 * 1 + 7}, {95999, 1}, {0, 0}};
    for (const std::string& path : {wav, flt}) {
        SCOPED_TRACE(path);
        wav_audio whole{};
        ASSERT_EQ(audio_read(path.c_str(), &whole), 0);
        audio_blocks b{};
        ASSERT_EQ(audio_blocks_open(path.c_str(), &b), 0);
        EXPECT_EQ(b.count, whole.count);
        EXPECT_EQ(b.rate, whole.rate);
        EXPECT_EQ(b.channels, whole.channels);
        EXPECT_EQ(b.bits, whole.bits);
        for (const auto& s : spans) {
            std::vector<double> got(static_cast<size_t>(s[1]) + 1, -7.0);
            ASSERT_EQ(audio_blocks_read(&b, s[0], s[1], got.data()), 0) << s[0] << "+" << s[1];
            EXPECT_EQ(std::vector<double>(got.begin(), got.end() - 1),
                      std::vector<double>(whole.samples + s[0], whole.samples + s[0] + s[1]));
            EXPECT_EQ(got.back(), -7.0) << "nothing written past the span";
        }
        std::vector<double> one(2);
        EXPECT_EQ(audio_blocks_read(&b, whole.count, 1, one.data()), -1);
        EXPECT_EQ(audio_blocks_read(&b, -1, 1, one.data()), -1);
        EXPECT_EQ(audio_blocks_read(&b, 0, whole.count + 1, one.data()), -1);
        audio_blocks_close(&b);
        audio_blocks_close(&b);  // a closed record stays closed
        wav_free(&whole);
    }

    iq_audio whole{};
    ASSERT_EQ(iq_read(iq.c_str(), &whole), 0);
    iq_blocks b{};
    ASSERT_EQ(iq_blocks_open(iq.c_str(), &b), 0);
    EXPECT_EQ(b.count, whole.count);
    for (const auto& s : spans) {
        std::vector<double> i(static_cast<size_t>(s[1])), q(i.size());
        ASSERT_EQ(iq_blocks_read(&b, s[0], s[1], i.data(), q.data()), 0);
        EXPECT_EQ(i, std::vector<double>(whole.i + s[0], whole.i + s[0] + s[1]));
        EXPECT_EQ(q, std::vector<double>(whole.q + s[0], whole.q + s[0] + s[1]));
    }
    std::vector<double> one(1);
    EXPECT_EQ(iq_blocks_read(&b, whole.count, 1, one.data(), one.data()), -1);
    iq_blocks_close(&b);
    iq_free(&whole);
    for (const std::string& p : {wav, flt, iq})
        std::remove(p.c_str());

    // Opening says what the whole-file reader says, once.
    wavfile::loaded<audio_reader> r;
    const auto open_blocks = [](const char* path, wav_audio* a) {
        *a = wav_audio{};
        audio_blocks blocks{};
        const int32_t rc = audio_blocks_open(path, &blocks);
        audio_blocks_close(&blocks);
        return rc;
    };
    const wavfile::bytes one16 = wavfile::pcm16({16384});
    const wavfile::scratch f(wavfile::test_scratch_name("blocks_trunc_"),
                             wavfile::image().fmt(1, 1, 12000, 16).data(one16, 400).build());
    int32_t status = 0;
    const std::string said =
        wavfile::capture_stderr([&] { status = open_blocks(f.path.c_str(), &r.a); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said,
              "wav_read: warning - data chunk claims 400 bytes but only 2 are available in the "
              "file; truncating.\n");
    const std::string missing =
        wavfile::capture_stderr([&] { status = open_blocks("blocks_no_such.wav", &r.a); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(missing, "wav_read: cannot open 'blocks_no_such.wav'\n");
    const wavfile::scratch one_bit(
        wavfile::test_scratch_name("blocks_1bit_"),
        wavfile::image().fmt(1, 1, 12000, 1).data(wavfile::bytes(64, 0x5A)).build());
    const std::string refused =
        wavfile::capture_stderr([&] { status = open_blocks(one_bit.path.c_str(), &r.a); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(refused, "wav_read: unsupported bit depth 1\n");
}

// A float RF64 file with more than 4 GiB of data: libsndfile's view carries
// the 64-bit size, and a span at the end reads what is stored there.
TEST(BlockReaders, FloatDataBeyondFourGiB)
{
    const uint64_t data_bytes = 0x120000000ull;  // 4.5 GiB of float samples
    wavfile::image head("RF64");
    head.ds64(0, data_bytes, 0).fmt(3, 1, 12000, 32);
    head.riff_size(0xFFFFFFFF);
    wavfile::bytes dhdr{'d', 'a', 't', 'a'};
    wavfile::put32(dhdr, 0xFFFFFFFF);
    const wavfile::bytes h = head.build();
    const int64_t data_at = static_cast<int64_t>(h.size()) + 8;
    const std::string path = wavfile::test_scratch_name(audio_reader::tag);
    if (!wavfile::write_sparse(path, {{0, h},
                                      {static_cast<int64_t>(h.size()), dhdr},
                                      {data_at + static_cast<int64_t>(data_bytes) - 16,
                                       float_samples()}})) {
        std::remove(path.c_str());
        GTEST_SKIP() << "cannot write a sparse file of 4.5 GiB here";
    }
    audio_blocks b{};
    const int32_t rc = audio_blocks_open(path.c_str(), &b);
    double x[4] = {};
    const int32_t got = rc == 0 ? audio_blocks_read(&b, b.count - 4, 4, x) : -1;
    const int64_t count = b.count;
    audio_blocks_close(&b);
    std::remove(path.c_str());
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count, static_cast<int64_t>(data_bytes / 4));
    ASSERT_EQ(got, 0);
    EXPECT_EQ(x[0], 0.25);
    EXPECT_EQ(x[3], -0.5);
}
