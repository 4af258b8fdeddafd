/*
 * Checks the WAV reader against files built byte by byte: each test assembles an image, hands it
 * to wav_read through a scratch file or to wav_read_stream through a stream, and compares the
 * status, the captured messages and the wav_audio record. The loaded fixture holds these three
 * results together. Success means status 0 and mono doubles scaled to -1..+1, possibly with a
 * warning; failure means -1, a message and a zeroed record. Message texts are compared whole, so a
 * reworded message in the reader has to be changed here too.
 */
#include "core/wavread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "support/reader_test.h"
#include "support/wavfile.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for the feature sits in its own #if because a preprocessor that lacks __has_feature
// could not parse the call, even behind a defined() in the same condition.
#define KV_ASAN 1
#endif
#endif

// The allocation-failure case asks for 32 GiB; under AddressSanitizer anything
// above 1 GiB comes back as a null pointer, as it does under the address-space
// cap the case sets without it.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    // Without the first option the sanitizer would end the process on an oversized request, and
    // the reader's own null check would not be reached.
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

using wavfile::bytes;
using wavfile::image;

namespace {

// Binds the generic fixture in wavfile to this reader: the record type, the functions that fill
// and release it, and the prefix for scratch file names.
struct wav_reader {
    using record = wav_audio;
    static constexpr auto read = wav_read;
    static constexpr auto release = wav_free;
    // The 7s differ from the zeros expect_empty looks for, so a reader that fails before clearing
    // the record is caught. The null samples pointer cannot show this, which is why the other
    // fields matter.
    static constexpr wav_audio dirty{7, 7, 7, nullptr, 7};  // the reader must zero it
    static constexpr const char* tag = "wavread_";
};

struct loaded : wavfile::loaded<wav_reader> {
    // Copies count doubles into a vector so that a whole result compares with ==. An emptied
    // record, null with count 0, gives an empty vector.
    std::vector<double> samples() const { return {a.samples, a.samples + a.count}; }
};

std::string scratch_name() { return wavfile::test_scratch_name(wav_reader::tag); }

using wavfile::load;
using wavfile::load_path;

// Counterpart of load and load_path for a fake stream. The record is dirtied before the call and
// is not touched afterwards, so what the test sees in r.a comes from the reader. The name only
// serves as the file name in messages.
void load_stream(loaded& r, wavfile::fake_stream& s, const char* name)
{
    r.a = wav_reader::dirty;
    r.outcome() = wavfile::read_captured(wav_read_stream, s, name, &r.a);
}

// The state a failed read must leave behind. The format fields count as well: a file whose fmt
// chunk was parsed before the error still has to report rate, channels and bits as 0.
void expect_empty(const wav_audio& a)
{
    EXPECT_EQ(a.rate, 0);
    EXPECT_EQ(a.channels, 0);
    EXPECT_EQ(a.bits, 0);
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.count, 0);
}

// Builds the plain layout, format tag 1 and fmt before data, at the fixed rate of 12000 that
// ConvertsPcmToMono expects back.
image pcm(uint16_t channels, uint16_t bits, const bytes& body)
{
    image img;
    img.fmt(1, channels, 12000, bits).data(body);
    return img;
}

}  // namespace

// Conversions at the limits of each width, and the equal-weight downmix.
TEST(WavRead, ConvertsPcmToMono)
{
    // The body holds interleaved samples, while want has one value per frame. In the 8-bit stereo
    // case 255 and 0 become 127 and -128, whose mean over 128 is -1/256.
    struct conv_case {
        const char* what;
        uint16_t channels, bits;
        bytes body;
        std::vector<double> want;
    };
    // Full scale is a power of two at each width, so the scaling is exact and == is a fair
    // comparison. 8-bit samples are centred on 128, hence 255 gives 127/128. With three channels
    // the sum is 32767 - 32768 + 3 = 2, and the result 2/3/32768.
    const conv_case cases[] = {
        {"8-bit unsigned",
         1,
         8,
         wavfile::pcm8({0, 128, 255, 1}),
         {-1.0, 0.0, 0.9921875, -127.0 / 128}},
        {"16-bit limits",
         1,
         16,
         wavfile::pcm16({-32768, 32767, 0, -1}),
         {-1.0, 32767.0 / 32768, 0.0, -1.0 / 32768}},
        {"16-bit stereo cancels",
         2,
         16,
         wavfile::pcm16({16384, -16384, 16384, -16384}),
         {0.0, 0.0}},
        {"16-bit stereo equal", 2, 16, wavfile::pcm16({16384, 16384}), {0.5}},
        {"24-bit sign from bit 23",
         1,
         24,
         bytes{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         {-1.0, 8388607.0 / 8388608, 1.0 / 8388608, -1.0 / 8388608}},
        {"32-bit limits",
         1,
         32,
         wavfile::pcm32({INT32_MIN, INT32_MAX, 1}),
         {-1.0, 2147483647.0 / 2147483648.0, 1.0 / 2147483648.0}},
        {"three channels averaged",
         3,
         16,
         wavfile::pcm16({32767, -32768, 3}),
         {(32767.0 - 32768.0 + 3.0) / 3 / 32768}},
        {"8-bit stereo", 2, 8, wavfile::pcm8({255, 0, 192, 192}), {(127.0 - 128.0) / 2 / 128, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, pcm(c.channels, c.bits, c.body).build());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.a.rate, 12000);
        // The record keeps the channel count of the file although the samples are already mixed
        // down, so count is in frames and must not be divided by channels.
        EXPECT_EQ(r.a.channels, c.channels);
        EXPECT_EQ(r.a.bits, c.bits);
        EXPECT_EQ(r.samples(), c.want);
    }
}

// An extensible header is integer PCM unless its sub-format names another
// encoding: a float sub-format is refused (it is left to audio_read).
TEST(WavRead, ExtensibleFormatReadAsIntegerPcm)
{
    // A 40-byte extensible "fmt " whose sub-format GUID starts with code.
    const auto extensible = [](uint16_t code, uint16_t bits) {
        wavfile::bytes body;
        wavfile::put16(body, 0xFFFE);
        wavfile::put16(body, 1);
        wavfile::put32(body, 44100);
        // Byte rate of a mono stream: at 24 bits, 44100 * 3 = 132300, with a block size of 3 in
        // the next field.
        wavfile::put32(body, 44100 * (bits / 8u));
        wavfile::put16(body, bits / 8u);
        wavfile::put16(body, bits);
        wavfile::put16(body, 22);    // cbSize
        wavfile::put16(body, bits);  // valid bits
        wavfile::put32(body, 4);     // channel mask: front centre
        wavfile::put16(body, code);
        // 26 bytes are written by now, the last two being the code. The other 14 bytes of the GUID
        // stay zero, so the PCM and float cases differ in the leading code and the width, not in
        // the GUID's tail.
        body.resize(40, 0);
        return body;
    };
    // The accepted cases share the sample 0x400000, which is 4194304 / 8388608 = 0.5 in 24 bits.
    // The refusal must name the sub-format code 3, not the outer tag 0xFFFE.
    struct Case {
        const char* what;
        wavfile::bytes file;
        int32_t status;
        std::string err;
    } const cases[] = {
        {"no sub-format (extension zeroed)",
         image().fmt(0xFFFE, 1, 44100, 24, 40).data(wavfile::pcm24({0x400000})).build(), 0, ""},
        {"18-byte header, no extension",
         image().fmt(0xFFFE, 1, 44100, 24, 18).data(wavfile::pcm24({0x400000})).build(), 0, ""},
        {"PCM sub-format",
         image().chunk("fmt ", extensible(1, 24)).data(wavfile::pcm24({0x400000})).build(), 0, ""},
        {"IEEE float sub-format",
         image().chunk("fmt ", extensible(3, 32)).data(wavfile::f32({0.5f})).build(), -1,
         "wav_read: unsupported audio format 3 (integer PCM required)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, c.file);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(r.a.rate, 44100);
            EXPECT_EQ(r.samples(), std::vector<double>{0.5});
        } else {
            expect_empty(r.a);
        }
    }
}

// Chunk order and padding: which data chunk and format end up being used.
TEST(WavRead, WalksChunks)
{
    const bytes one = wavfile::pcm16({16384});  // 0.5 in 16 bits
    // Three bytes, so the chunk needs a pad byte after it. Less 128 and over 128, they read as
    // 0.5, -0.5 and 0.
    const bytes odd3 = wavfile::pcm8({192, 64, 128});
    struct walk_case {
        const char* what;
        image img;
        std::vector<double> want;
    };
    std::vector<walk_case> cases;
    // The samples cannot be converted until the format is known, so the reader has to remember
    // where the data lay and go back to it.
    cases.push_back({"data before fmt", image().data(one).fmt(1, 1, 8000, 16), {0.5}});
    // The chunk holds 5 bytes and occupies 6. Without the pad step the next chunk id would be read
    // one byte early and the data missed.
    cases.push_back(
        {"LIST of odd size skipped with its pad byte",
         image().fmt(1, 1, 8000, 16).chunk("LIST", bytes{'I', 'N', 'F', 'O', 'x'}).data(one),
         {0.5}});
    cases.push_back({"unknown chunks and an 18-byte fmt",
                     image()
                         .chunk("JUNK", bytes(28, 0xAA))
                         .fmt(1, 1, 8000, 16, 18)
                         .chunk("fact", bytes(4))
                         .data(one),
                     {0.5}});
    cases.push_back({"odd data before fmt, pad skipped",
                     image().data(odd3).fmt(1, 1, 8000, 8),
                     {0.5, -0.5, 0.0}});
    // The discarded chunk would give -0.5, so the sign tells which of the two was used.
    cases.push_back({"last data before fmt wins",
                     image().data(wavfile::pcm16({-16384})).data(one).fmt(1, 1, 8000, 16),
                     {0.5}});
    // The three data chunks would read as -0.5, 0.5 and 0. The first data chunk after fmt replaces
    // the remembered one and stops the search, so the last is not reached.
    cases.push_back({"data after fmt ends the walk",
                     image()
                         .data(wavfile::pcm16({-16384}))
                         .fmt(1, 1, 8000, 16)
                         .data(one)
                         .data(wavfile::pcm16({0})),
                     {0.5}});
    cases.push_back({"fmt of 41 bytes: 40 read, the rest and the pad skipped",
                     image().fmt(1, 1, 8000, 16, 41).data(one),
                     {0.5}});
    // Under the first format the bytes 0x00 0x40 would be one 8-bit stereo frame, (-128 - 64) / 2
    // / 128 = -0.75 instead of 0.5.
    cases.push_back({"later fmt overrides earlier",
                     image().fmt(1, 2, 8000, 8).fmt(1, 1, 8000, 16).data(one),
                     {0.5}});
    cases.push_back(
        {"container size ignored", image().fmt(1, 1, 8000, 16).data(one).riff_size(0), {0.5}});
    // A frame takes 4 bytes, so 7 bytes hold one whole frame, both channels 0x4000, and 3 bytes
    // that are ignored without a warning.
    cases.push_back({"trailing partial frame dropped",
                     image().fmt(1, 2, 8000, 16).data(bytes{0x00, 0x40, 0x00, 0x40, 1, 2, 3}),
                     {0.5}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, c.img.build());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.samples(), c.want);
    }
}

// Claimed sizes beyond the end of the file: warned about, then read to the end.
TEST(WavRead, TruncatesOversizedData)
{
    struct trunc_case {
        const char* what;
        image img;
        std::string warning;
        std::vector<double> want;
    };
    const std::string w = "wav_read: warning - data chunk claims ";
    std::vector<trunc_case> cases;
    cases.push_back({"0xFFFFFFFF",
                     image().fmt(1, 1, 8000, 16).data(wavfile::pcm16({16384, -16384}), 0xFFFFFFFF),
                     w + "4294967295 bytes but only 4 are available in the file; truncating.\n",
                     {0.5, -0.5}});
    // The count follows from the 4 bytes present, not the 100 claimed: two stereo frames of 2
    // bytes each.
    cases.push_back({"cut short",
                     image().fmt(1, 2, 8000, 8).data(wavfile::pcm8({192, 192, 64, 64}), 100),
                     w + "100 bytes but only 4 are available in the file; truncating.\n",
                     {0.5, -0.5}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, c.img.build());
        // Truncation is not a failure: the status stays 0 and the warning is the only sign of it.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
        EXPECT_EQ(r.samples(), c.want);
    }
}

// Bad input of every kind: exactly one message and -1, the record left empty.
TEST(WavRead, RejectsBadFiles)
{
    struct bad_case {
        const char* what;
        bytes file;
        std::string message;  // %s replaced by the path
    };
    const bytes one = wavfile::pcm16({1});
    // The bare 12-byte header: RIFF, the size and WAVE, with no chunks after it. One byte less is
    // already too short to be valid.
    const bytes hdr = image().build();
    const std::string invalid = "wav_read: '%s' is not a valid RIFF/WAVE file\n";
    const std::string missing = "wav_read: '%s' - missing fmt or data chunk\n";
    // Cases with two faults pin the order of the checks: format tag, then bit depth, then channel
    // count. An fmt chunk that is too short or cut off counts as missing. A chunk size reaching
    // past the end makes the walk skip whatever follows, so later chunks are not found.
    const std::vector<bad_case> cases = {
        {"empty file", {}, invalid},
        {"11 bytes", bytes(hdr.begin(), hdr.end() - 1), invalid},
        {"RIFX", image("RIFX").fmt(1, 1, 8000, 16).data(one).build(), invalid},
        {"RF64", image("RF64").fmt(1, 1, 8000, 16).data(one).build(), invalid},
        {"not WAVE", image("RIFF", "AVI ").fmt(1, 1, 8000, 16).data(one).build(), invalid},
        {"no chunks", hdr, missing},
        {"no data", image().fmt(1, 1, 8000, 16).build(), missing},
        {"no fmt", image().data(one).chunk("LIST", bytes(3)).build(), missing},
        {"fmt of 14 bytes", image().fmt(1, 1, 8000, 16, 14).data(one).build(), missing},
        {"fmt cut off by the end",
         image().raw({'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0}).build(), missing},
        {"data 0xFFFFFFFF before fmt", image().data(one, 0xFFFFFFFF).fmt(1, 1, 8000, 16).build(),
         missing},
        {"chunk size past the end hides data",
         image().fmt(1, 1, 8000, 16).chunk("JUNK", bytes(4), 0xFFFFFFF0).data(one).build(),
         missing},
        {"half a chunk header", image().fmt(1, 1, 8000, 16).raw({'d', 'a', 't', 'a', 2}).build(),
         missing},
        {"IEEE float", image().fmt(3, 1, 8000, 32).data(one).build(),
         "wav_read: unsupported audio format 3 (integer PCM required)\n"},
        {"tag 0", image().fmt(0, 1, 8000, 16).data(one).build(),
         "wav_read: unsupported audio format 0 (integer PCM required)\n"},
        {"tag checked before bits", image().fmt(0xFFFF, 0, 8000, 12).data(one).build(),
         "wav_read: unsupported audio format 65535 (integer PCM required)\n"},
        {"12 bits", image().fmt(1, 1, 8000, 12).data(one).build(),
         "wav_read: unsupported bit depth 12\n"},
        {"0 bits", image().fmt(1, 1, 8000, 0).data(one).build(),
         "wav_read: unsupported bit depth 0\n"},
        {"64 bits", image().fmt(1, 1, 8000, 64).data(one).build(),
         "wav_read: unsupported bit depth 64\n"},
        {"bits checked before channels", image().fmt(1, 0, 8000, 12).data(one).build(),
         "wav_read: unsupported bit depth 12\n"},
        {"zero channels", image().fmt(1, 0, 8000, 16).data(one).build(),
         "wav_read: invalid channel count\n"},
        {"3 bytes of 16-bit stereo", image().fmt(1, 2, 8000, 16).data(bytes(3)).build(),
         "wav_read: no usable audio data in '%s'\n"},
        {"empty data", image().fmt(1, 1, 8000, 8).data({}).build(),
         "wav_read: no usable audio data in '%s'\n"},
        {"data offset past the end",
         image().fmt(1, 1, 8000, 8).raw({'d', 'a', 't', 'a', 9, 0, 0, 0}).build(),
         "wav_read: warning - data chunk claims 9 bytes but only 0 are available in the file; "
         "truncating.\n"
         "wav_read: no usable audio data in '%s'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        // The expected message contains the path, so the name is made here and the file written by
        // hand instead of through load.
        const std::string path = scratch_name();
        {
            wavfile::scratch f(path, c.file);
            load_path(r, path);
        }
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, wavfile::with_path(c.message, path));
        expect_empty(r.a);
    }
}

TEST(WavRead, RejectsMissingFile)
{
    loaded r;
    // The directory does not exist either, so the open fails before there is any content to
    // examine.
    load_path(r, "no_such_dir/none.wav");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "wav_read: cannot open 'no_such_dir/none.wav'\n");
    expect_empty(r.a);
}

// Failures of the stream itself: size, seek and read.
TEST(WavRead, ReportsStreamFailures)
{
    // 48 bytes: 12 of header, 24 of fmt, 8 of data header and 4 of samples. The last case serves
    // 46 of them but reports 48, so the size check passes and the shortfall only shows when the
    // samples are read.
    const bytes good = pcm(1, 16, wavfile::pcm16({1, 2})).build();
    // data (body at 20) before fmt, so the seek back to the data is the only seek to 20.
    const bytes data_first = image().data(wavfile::pcm16({1, 2})).fmt(1, 1, 8000, 16).build();
    struct stream_case {
        const char* what;
        wavfile::fake_stream s;
        std::string message;
    };
    stream_case cases[] = {
        {"size unknown", {good, -1, true}, "wav_read: cannot determine the size of 'mem'\n"},
        {"format checked before the size",
         {pcm(0, 16, wavfile::pcm16({1, 2})).build(), -1, true},
         "wav_read: invalid channel count\n"},
        {"seek to the data fails", {data_first, -1, false, 20}, "wav_read: seek error in 'mem'\n"},
        {"file shorter than its size",
         {bytes(good.begin(), good.end() - 2), static_cast<int64_t>(good.size())},
         "wav_read: incomplete read of audio data\n"},
    };
    // Not const, since load_stream takes the stream by non-const reference.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load_stream(r, c.s, "mem");
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, c.message);
        expect_empty(r.a);
    }
}

// The largest output a WAV file can ask for (2^32 - 1 samples of 8-bit mono,
// 32 GiB of doubles) with the address space capped well below it.
TEST(WavRead, ReportsAllocationFailure)
{
    image img;
    img.fmt(1, 1, 8000, 8).data(bytes(16), 0xFFFFFFFF);
    wavfile::fake_stream s{img.build()};
    // Swaps the 16 real data bytes for the claimed length, 60 - 16 + 4294967295, so that the claim
    // fits the reported size exactly. Otherwise the reader would truncate to 16 samples and the
    // huge request would not happen.
    s.reported_size = static_cast<int64_t>(s.content.size()) - 16 + 0xFFFFFFFF;
#ifndef KV_ASAN
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The first number in statm is the total size of the process in pages. If it cannot be
        // read, pages stays 0 and the test is skipped, because a cap computed from 0 could lie
        // below what is already mapped.
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0)
        GTEST_SKIP() << "size of the address space unknown";
    // Copying old keeps the hard limit unchanged, so the soft limit can be raised again afterwards
    // without privileges.
    rlimit cap = old;
    // The present size plus 1 GiB leaves room for ordinary allocations during the read, yet is far
    // below the 32 GiB wanted.
    cap.rlim_cur =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    // A soft limit already tighter than the computed cap is kept, so this test never loosens it.
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < cap.rlim_cur)
        cap.rlim_cur = old.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
#endif
    loaded r;
    load_stream(r, s, "big");
#ifndef KV_ASAN
    // Restored before the checks, so that neither their reports nor later tests in the same
    // process run under the cap.
    setrlimit(RLIMIT_AS, &old);
#endif
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "wav_read: memory allocation failed (4294967295 samples)\n");
    expect_empty(r.a);
}

TEST(WavRead, ReadsFromMemoryStream)
{
    bytes b = pcm(2, 16, wavfile::pcm16({16384, 16384, -32768, -32768})).build();
    std::FILE* f = fmemopen(b.data(), b.size(), "rb");
    ASSERT_NE(f, nullptr);
    wav_audio a;
    ASSERT_EQ(wav_read_stream(f, "mem", &a), 0);
    // The caller closes the stream, and the samples are compared after that: they belong to the
    // record until wav_free, not to the stream or its buffer.
    std::fclose(f);
    EXPECT_EQ(std::vector<double>(a.samples, a.samples + a.count),
              (std::vector<double>{0.5, -1.0}));
    wav_free(&a);
}

// Several read blocks: every frame lands in its place across block edges.
TEST(WavRead, ReadsManyBlocks)
{
    // 196625 frames: the 17 extra ones leave a partial block at the end.
    const int frames = 3 * 65536 + 17;
    bytes body;
    for (int k = 0; k < frames; ++k) {
        // Runs from -32768 to 32767 and starts over. The cast makes negative values wrap, and the
        // low 16 bits are the sample, so -32768 is stored as 0x8000. Both channels are equal, so
        // the downmix returns the same value.
        wavfile::put16(body, static_cast<uint32_t>(k % 65536 - 32768));
        wavfile::put16(body, static_cast<uint32_t>(k % 65536 - 32768));
    }
    loaded r;
    load(r, pcm(2, 16, body).build());
    ASSERT_EQ(r.status, 0) << r.err;
    // Must stop the test on a mismatch, since the loop below indexes up to frames - 1.
    ASSERT_EQ(r.a.count, frames);
    // Looks on both sides of the multiples of 65536. Frame 65535 is 32767/32768 and frame 65536 is
    // -1.0, so a slip of one frame at the edge shows as a large jump.
    for (int k : {0, 65535, 65536, 65537, 2 * 65536, frames - 1})
        EXPECT_EQ(r.a.samples[k], (k % 65536 - 32768) / 32768.0) << k;
}

// A data chunk beyond 4 GiB (behind two large chunks of a sparse file) is
// found, and its claimed size is checked against the 64-bit file size.
TEST(WavRead, DataBeyondFourGiB)
{
    // An even size just under the 32-bit maximum, so no pad byte follows and the offsets below
    // need none.
    const int64_t junk = 0xFFFFFFF0;
    const int64_t first = 12 + 24;  // after the header and a 16-byte fmt
    // 36 + 2 * 4294967288 = 8589934612, which is 2^33 + 20. An offset kept in 32 bits would wrap
    // to 20 and land inside the fmt chunk.
    const int64_t data_at = first + 2 * (8 + junk);
    image head;
    head.fmt(1, 1, 8000, 16);
    bytes jhdr{'J', 'U', 'N', 'K'};
    wavfile::put32(jhdr, static_cast<uint32_t>(junk));
    bytes dhdr{'d', 'a', 't', 'a'};
    wavfile::put32(dhdr, 0xFFFFFFFF);
    const bytes samples = wavfile::pcm16({16384, -32768});
    const std::string path = scratch_name();
    // Each entry is an offset and the bytes to put there. The bodies of the JUNK chunks are left
    // as holes, so little disk space is needed where the file system supports them.
    if (!wavfile::write_sparse(path, {{0, head.build()},
                                      {first, jhdr},
                                      {first + 8 + junk, jhdr},
                                      {data_at, dhdr},
                                      {data_at + 8, samples}})) {
        std::remove(path.c_str());
        GTEST_SKIP() << "cannot write a sparse file of 8 GiB here";
    }
    loaded r;
    load_path(r, path);
    // Removed before the first ASSERT, which would leave the function and the file behind.
    std::remove(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "wav_read: warning - data chunk claims 4294967295 bytes but only 4 are available in "
              "the file; "
              "truncating.\n");
    EXPECT_EQ(r.samples(), (std::vector<double>{0.5, -1.0}));
}

TEST(WavRead, FreeEmptiesAndKeepsFormat)
{
    loaded r;
    load(r, pcm(1, 16, wavfile::pcm16({1})).build());
    ASSERT_EQ(r.status, 0);
    wav_free(&r.a);
    EXPECT_EQ(r.a.samples, nullptr);
    EXPECT_EQ(r.a.count, 0);
    EXPECT_EQ(r.a.rate, 12000);
    EXPECT_EQ(r.a.bits, 16);
    EXPECT_EQ(r.a.channels, 1);
    // Harmless because the first call left the pointer null. Only the samples are given up: rate,
    // bits and channels survive, unlike after a failed read.
    wav_free(&r.a);  // again, and on nothing
    wav_free(nullptr);
}
