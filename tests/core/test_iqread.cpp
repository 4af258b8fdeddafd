/*
 * Checks the I/Q WAVE reader by comparing its status, its captured error text and its decoded
 * samples with exact expected values. iq_reader describes the reader to the shared wavfile
 * harness, and loaded holds the outcome of one read. Most tests build a table of file images, read
 * each into a fresh loaded and then compare, so no case depends on the one before. Stream and size
 * failures go through iq_read_stream with a fake stream instead, since the sizes they need cannot
 * exist on a disk. Doubles are compared for equality because the expected values are integers over
 * a power of two or floats widened without loss.
 */
#include "core/iqread.h"
#include "core/riff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/reader_test.h"
#include "support/wavfile.h"

// The allocation-failure case asks for 2^63 bytes; under AddressSanitizer that
// must come back as a null pointer, as it does from the C library.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    // Otherwise the sanitizer would end the process at the oversized request, and the reader could
    // not report the failure itself.
    return "allocator_may_return_null=1";
}

using wavfile::bytes;
using wavfile::image;

namespace {

// Handed to the wavfile harness as a template argument, so that the harness can name the record
// type and call the read and release functions without knowing this reader.
struct iq_reader {
    using record = iq_audio;
    static constexpr auto read = iq_read;
    static constexpr auto release = iq_free;
    // The sevens differ from the zeros that expect_empty asks for, so a record left untouched by a
    // failed read is noticed. The pointers start null, so releasing such a record would free
    // nothing.
    static constexpr iq_audio dirty{7, 7, nullptr, nullptr, 7};  // the reader must zero it
    static constexpr const char* tag = "iqread_";
};

// Copies each channel into a vector so that a whole channel compares in one step, length included.
// The pointer pair picks the range constructor, and an empty record (null, count 0) gives an empty
// vector.
struct loaded : wavfile::loaded<iq_reader> {
    std::vector<double> i() const { return {a.i, a.i + a.count}; }
    std::vector<double> q() const { return {a.q, a.q + a.count}; }
};

std::string scratch_name() { return wavfile::test_scratch_name(iq_reader::tag); }

using wavfile::load;
using wavfile::load_path;

// Used after each failed read: neither the format fields nor the arrays may keep anything, even
// when the failure came after the header had been parsed.
void expect_empty(const iq_audio& a)
{
    EXPECT_EQ(a.rate, 0);
    EXPECT_EQ(a.bits, 0);
    EXPECT_EQ(a.i, nullptr);
    EXPECT_EQ(a.q, nullptr);
    EXPECT_EQ(a.count, 0);
}

// An RF64 file as the writers make it: ds64 with the real sizes, data size 0xFFFFFFFF.
image rf64(uint16_t tag, uint16_t bits, const bytes& body, uint64_t ds64_data)
{
    // The ds64 size is passed apart from the body, so a caller can claim more, less or nothing at
    // all. The size 0xFFFFFFFF in the data chunk is what sends the reader to the ds64 value.
    image img("RF64");
    img.riff_size(0xFFFFFFFF)
        .ds64(0, ds64_data, 0)
        .fmt(tag, 2, 100000, bits)
        .data(body, 0xFFFFFFFF);
    return img;
}

}  // namespace

TEST(PcmValue, ConvertsAtTheLimits)
{
    struct pcm_case {
        bytes b;
        int32_t bits;
        double want;
    };
    // Samples are little-endian. 8-bit ones are unsigned around 128, so 0xFF gives (255 - 128) /
    // 128 = 0.9921875; wider ones are signed and divided by half their range, so full negative
    // scale is exactly -1 and full positive stays one step below 1. The 12-bit row supplies four
    // bytes because four are read: 0x40000000 / 2^31 = 0.5.
    const pcm_case cases[] = {
        {{0x00}, 8, -1.0},
        {{0x80}, 8, 0.0},
        {{0xFF}, 8, 0.9921875},
        {{0x00, 0x80}, 16, -1.0},
        {{0xFF, 0x7F}, 16, 32767.0 / 32768},
        {{0xFF, 0xFF}, 16, -1.0 / 32768},
        {{0x00, 0x00, 0x80}, 24, -1.0},
        {{0xFF, 0xFF, 0x7F}, 24, 8388607.0 / 8388608},
        {{0xFF, 0xFF, 0xFF}, 24, -1.0 / 8388608},
        {{0x00, 0x00, 0x00, 0x80}, 32, -1.0},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 32, 2147483647.0 / 2147483648.0},
        {{0x01, 0x00, 0x00, 0x00}, 32, 1.0 / 2147483648.0},
        {{0x00, 0x00, 0x00, 0x40}, 12, 0.5},  // any other width is read as 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(pcm_value(c.b.data(), c.bits), c.want) << c.bits << "-bit";
}

// Every sample format, in RIFF and in RF64: I from the left, Q from the right.
TEST(IqRead, SplitsChannels)
{
    // Two frames of two 3-byte samples: 0x7FFFFF left and 0x800000 right, then 0x400000 left and
    // 0xC00000 right.
    const bytes b24{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0xC0};
    const bytes b32 = wavfile::pcm32({INT32_MAX, INT32_MIN});
    // 1e-30 lies far below any integer step and -3 lies outside -1 to 1, so rounding, scaling or
    // clipping of floats would show.
    const bytes fl = wavfile::f32({0.5f, -0.25f, 1e-30f, -3.0f});
    struct split_case {
        const char* what;
        image img;
        int32_t bits;
        std::vector<double> i, q;
    };
    std::vector<split_case> cases;
    cases.push_back({"8-bit",
                     image().fmt(1, 2, 100000, 8).data(wavfile::pcm8({0, 255, 128, 192})),
                     8,
                     {-1.0, 0.0},
                     {0.9921875, 0.5}});
    cases.push_back(
        {"16-bit",
         image().fmt(1, 2, 100000, 16).data(wavfile::pcm16({-32768, 32767, 16384, -16384})),
         16,
         {-1.0, 0.5},
         {32767.0 / 32768, -0.5}});
    cases.push_back({"24-bit",
                     image().fmt(1, 2, 100000, 24).data(b24),
                     24,
                     {8388607.0 / 8388608, 0.5},
                     {-1.0, -0.5}});
    cases.push_back({"32-bit",
                     image().fmt(1, 2, 100000, 32).data(b32),
                     32,
                     {2147483647.0 / 2147483648.0},
                     {-1.0}});
    // The same body as the plain 32-bit case under tag 0xFFFE must give the same values.
    cases.push_back({"extensible read as integer",
                     image().fmt(0xFFFE, 2, 100000, 32, 40).data(b32),
                     32,
                     {2147483647.0 / 2147483648.0},
                     {-1.0}});
    cases.push_back({"float32 unscaled",
                     image().fmt(3, 2, 100000, 32, 18).data(fl),
                     32,
                     {0.5, double(1e-30f)},
                     {-0.25, -3.0}});
    // The ds64 size of 4 bytes is one 16-bit stereo frame.
    cases.push_back(
        {"RF64 16-bit", rf64(1, 16, wavfile::pcm16({16384, -16384}), 4), 16, {0.5}, {-0.5}});
    cases.push_back(
        {"RF64 float32", rf64(3, 32, fl, fl.size()), 32, {0.5, double(1e-30f)}, {-0.25, -3.0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, c.img.build());
        // Stops here on failure, since the vectors below would say nothing useful about a failed
        // read.
        ASSERT_EQ(r.status, 0) << r.err;
        // A file whose sizes agree with its contents must not cause a warning.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.a.rate, 100000);
        EXPECT_EQ(r.a.bits, c.bits);
        EXPECT_EQ(r.i(), c.i);
        EXPECT_EQ(r.q(), c.q);
    }
}

// Chunk order, ds64 sizes and sizes beyond the end of the file.
TEST(IqRead, WalksChunksAndSizes)
{
    const bytes one = wavfile::pcm16({16384, -16384});
    bytes many;
    // Left holds k and right holds -k, so each value tells which frame it came from. At 4 bytes a
    // frame the body is 8000 bytes, the figure in the warnings below.
    for (int k = 0; k < 2000; ++k) {
        wavfile::put16(many, static_cast<uint32_t>(k));
        wavfile::put16(many, static_cast<uint32_t>(-k));
    }
    const std::string w = "iq_read: warning - data chunk claims ";
    struct walk_case {
        const char* what;
        image img;
        int64_t count;
        double i0;  // first I sample
        std::string warning;
    };
    std::vector<walk_case> cases;
    cases.push_back({"data before fmt", image().data(one).fmt(1, 2, 100000, 16), 1, 0.5, ""});
    // RIFF pads chunk bodies to an even length, so the walk must step 6 bytes over this 5-byte
    // body; stepping 5 would miss the data header.
    cases.push_back(
        {"LIST of odd size",
         image().fmt(1, 2, 100000, 16).chunk("LIST", bytes{'I', 'N', 'F', 'O', 'x'}).data(one), 1,
         0.5, ""});
    // 9 / 4 gives 2 whole frames. The odd byte is dropped without a warning, because the chunk
    // claims no more than the file holds.
    cases.push_back({"9 bytes of 16-bit stereo", image().fmt(1, 2, 100000, 16).data(bytes(9, 0x40)),
                     2, 0x4040 / 32768.0, ""});
    cases.push_back({"RIFF data 0xFFFFFFFF read to the end",
                     image().fmt(1, 2, 100000, 16).data(many, 0xFFFFFFFF), 2000, 0.0,
                     w + "4294967295 bytes but only 8000 are available; truncating.\n"});
    cases.push_back({"RF64 ds64 size beyond the end", rf64(1, 16, many, 6000000000), 2000, 0.0,
                     w + "6000000000 bytes but only 8000 are available; truncating.\n"});
    // The ds64 size wins over the length of the file: 400 / 4 = 100 frames, although 2000 are
    // stored.
    cases.push_back({"RF64 ds64 size shorter than the file", rf64(1, 16, many, 400), 100, 0.0, ""});
    // The ds64 size counts in a plain RIFF file too, once the data chunk gives 0xFFFFFFFF.
    cases.push_back({"ds64 in a RIFF file",
                     image().ds64(0, 400, 0).fmt(1, 2, 100000, 16).data(many, 0xFFFFFFFF), 100, 0.0,
                     ""});
    // A data chunk with a real size keeps it; taking the ds64 value here would add a truncation
    // warning.
    cases.push_back({"ds64 size ignored for a sized data chunk",
                     image("RF64").ds64(0, 6000000000, 0).fmt(1, 2, 100000, 16).data(one), 1, 0.5,
                     ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        load(r, c.img.build());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
        ASSERT_EQ(r.a.count, c.count);
        EXPECT_EQ(r.a.i[0], c.i0);
        // The one- and two-frame cases have no index 99. Where the count is 100, this is the last
        // frame.
        if (c.count >= 100) {
            EXPECT_EQ(r.a.q[99], -99.0 / 32768);
        }
    }
}

// Bad input of every kind: one message and -1, the record left empty.
TEST(IqRead, RejectsBadFiles)
{
    struct bad_case {
        const char* what;
        bytes file;
        std::string message;  // %s replaced by the path
    };
    const bytes one = wavfile::pcm16({1, 2});
    // A bare 12-byte header with no chunks; one byte less is too short to be recognised.
    const bytes hdr = image().build();
    const std::string invalid = "iq_read: '%s' is not a valid RIFF/RF64 WAVE file\n";
    const std::string missing = "iq_read: '%s' - missing fmt or data chunk\n";
    // Several rows fix the order of the checks. A file with both a bad depth and one channel
    // reports the depth. Data of size 0xFFFFFFFF ahead of fmt ends the search for chunks, so fmt
    // counts as missing even when ds64 gives a size of 4. Three bytes of 16-bit stereo make 3 / 4
    // = 0 frames and count as no usable data.
    const std::vector<bad_case> cases = {
        {"empty file", {}, invalid},
        {"11 bytes", bytes(hdr.begin(), hdr.end() - 1), invalid},
        {"RIFX", image("RIFX").fmt(1, 2, 8000, 16).data(one).build(), invalid},
        {"not WAVE", image("RF64", "WAVX").fmt(1, 2, 8000, 16).data(one).build(), invalid},
        {"no chunks", hdr, missing},
        {"no data", image().fmt(1, 2, 8000, 16).build(), missing},
        {"no fmt", image().data(one).build(), missing},
        {"fmt of 14 bytes", image().fmt(1, 2, 8000, 16, 14).data(one).build(), missing},
        {"data 0xFFFFFFFF before fmt", image().data(one, 0xFFFFFFFF).fmt(1, 2, 8000, 16).build(),
         missing},
        {"RF64 data 0xFFFFFFFF before fmt",
         image("RF64").ds64(0, 4, 0).data(one, 0xFFFFFFFF).fmt(1, 2, 8000, 16).build(), missing},
        {"tag 2", image().fmt(2, 2, 8000, 16).data(one).build(),
         "iq_read: unsupported audio format 2 (integer or float32 PCM required)\n"},
        {"64-bit float", image().fmt(3, 2, 8000, 64).data(one).build(),
         "iq_read: float format requires 32-bit samples (got 64-bit)\n"},
        {"16-bit float", image().fmt(3, 2, 8000, 16).data(one).build(),
         "iq_read: float format requires 32-bit samples (got 16-bit)\n"},
        {"12 bits", image().fmt(1, 2, 8000, 12).data(one).build(),
         "iq_read: unsupported bit depth 12\n"},
        {"bits checked before channels", image().fmt(1, 1, 8000, 0).data(one).build(),
         "iq_read: unsupported bit depth 0\n"},
        {"mono", image().fmt(1, 1, 8000, 16).data(one).build(),
         "iq_read: '%s' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"no channels", image().fmt(3, 0, 8000, 32).data(one).build(),
         "iq_read: '%s' has 0 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"three channels", image().fmt(1, 3, 8000, 16).data(bytes(6)).build(),
         "iq_read: '%s' has 3 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"3 bytes of 16-bit stereo", image().fmt(1, 2, 8000, 16).data(bytes(3)).build(),
         "iq_read: no usable I/Q data in '%s'\n"},
        {"RF64 ds64 size 0", rf64(1, 16, one, 0).build(), "iq_read: no usable I/Q data in '%s'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        // The path outlives the inner block because the expected message is built from it after
        // the read.
        const std::string path = scratch_name();
        {
            wavfile::scratch f(path, c.file);
            load_path(r, path);
        }
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, wavfile::with_path(c.message, path));
        expect_empty(r.a);
    }
    loaded r;
    load_path(r, "no_such_dir/none.wav");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "iq_read: cannot open 'no_such_dir/none.wav'\n");
    expect_empty(r.a);
}

// Failures of the stream and of the sizes it reports: a fake stream claims
// files far larger than any disk.
TEST(IqRead, ReportsStreamAndSizeFailures)
{
    const bytes good = image().fmt(1, 2, 8000, 16).data(wavfile::pcm16({1, 2})).build();
    // data (body at 20) before fmt, so the seek back to the data is the only seek to 20.
    const bytes data_first = image().data(wavfile::pcm16({1, 2})).fmt(1, 2, 8000, 16).build();
    // 8-bit RF64 whose ds64 size matches a huge claimed file size: count = size / 2.
    const auto huge = [](uint64_t data) { return rf64(1, 8, bytes(16), data).build(); };
    // The offset of the data body: the image's size less its 16 body bytes. Adding a claimed data
    // size to it gives a file length that matches the ds64 value, so the reader does not cut the
    // size down.
    const int64_t data_off = static_cast<int64_t>(huge(0).size()) - 16;
    const int64_t too_many = (int64_t{1} << 62) + 2;  // bytes: count 2^61 + 1
    const int64_t no_memory = int64_t{1} << 61;       // bytes: count 2^60, 2^63 bytes per array
    // A count of 2^61 doubles would need 2^64 bytes, which wraps to 0 in a 64-bit size. The
    // largest count whose byte size still fits is therefore 2^61 - 1, the maximum named in the
    // messages.
    const int64_t limit = int64_t{1} << 62;           // bytes: count 2^61, one past the largest
    struct stream_case {
        const char* what;
        wavfile::fake_stream s;
        std::string message;
    };
    // The shortened file claims its full size, so the header checks pass and only the read of the
    // samples falls short. The last two rows pin the length limit from both sides: 2^62 bytes are
    // refused as too long, and 2 bytes fewer pass that check and fail at the allocation.
    stream_case cases[] = {
        {"size unknown", {good, -1, true}, "iq_read: cannot determine the size of 'mem'\n"},
        {"seek to the data fails", {data_first, -1, false, 20}, "iq_read: seek error in 'mem'\n"},
        {"file shorter than its size",
         {bytes(good.begin(), good.end() - 2), static_cast<int64_t>(good.size())},
         "iq_read: incomplete read of I/Q data\n"},
        {"too long",
         {huge(too_many), data_off + too_many},
         "iq_read: 'mem' is too long (2305843009213693953 samples per channel, max "
         "2305843009213693951)\n"},
        {"allocation fails",
         {huge(no_memory), data_off + no_memory},
         "iq_read: memory allocation failed (1152921504606846976 samples per channel)\n"},
        {"one past the largest count",
         {huge(limit), data_off + limit},
         "iq_read: 'mem' is too long (2305843009213693952 samples per channel, max "
         "2305843009213693951)\n"},
        {"largest count passes the length check",
         {huge(limit - 2), data_off + limit - 2},
         "iq_read: memory allocation failed (2305843009213693951 samples per channel)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        loaded r;
        // Stores status and error text in r together; "mem" takes the place of the path in the
        // messages.
        r.outcome() = wavfile::read_captured(iq_read_stream, c.s, "mem", &r.a);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, c.message);
        expect_empty(r.a);
    }
}

// Several read blocks: every frame lands in its place across block edges.
TEST(IqRead, ReadsManyBlocks)
{
    // Two runs of 65536 frames and a remainder of 5, so the last block is a short one.
    const int frames = 2 * 65536 + 5;
    bytes body;
    // 24 bits hold k and -k without wrapping, as k stays below 2^23. In 16 bits the values would
    // repeat, and a frame put in the wrong place could pass.
    for (int k = 0; k < frames; ++k) {
        wavfile::put24(body, static_cast<uint32_t>(k));
        wavfile::put24(body, static_cast<uint32_t>(-k));
    }
    loaded r;
    load(r, rf64(1, 24, body, body.size()).build());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.a.count, frames);
    // Looks at both ends and at the frames on either side of the first block edge.
    for (int k : {0, 65535, 65536, 65537, frames - 1}) {
        EXPECT_EQ(r.a.i[k], k / 8388608.0) << k;
        EXPECT_EQ(r.a.q[k], -k / 8388608.0) << k;
    }
}

// A data chunk beyond 4 GiB in a sparse RF64 file: 64-bit offsets and sizes.
TEST(IqRead, DataBeyondFourGiB)
{
    // Even, so no pad byte follows, and below 0xFFFFFFFF, so it is an ordinary size. It would turn
    // negative if held in a signed 32-bit integer.
    const int64_t junk = 0xFFFFFFF0;
    image head("RF64");
    head.ds64(0, uint64_t{1} << 40, 0).fmt(1, 2, 100000, 16);
    const int64_t first = static_cast<int64_t>(head.build().size());
    // Each junk chunk takes an 8-byte header and its body, so two of them put the data header
    // close to 8 GiB, beyond the reach of a 32-bit offset.
    const int64_t data_at = first + 2 * (8 + junk);
    bytes jhdr{'J', 'U', 'N', 'K'};
    wavfile::put32(jhdr, static_cast<uint32_t>(junk));
    bytes dhdr{'d', 'a', 't', 'a'};
    wavfile::put32(dhdr, 0xFFFFFFFF);
    const std::string path = scratch_name();
    // Only the headers and the single frame are written; the junk bodies are left as gaps between
    // the listed offsets.
    if (!wavfile::write_sparse(path, {{0, head.build()},
                                      {first, jhdr},
                                      {first + 8 + junk, jhdr},
                                      {data_at, dhdr},
                                      {data_at + 8, wavfile::pcm16({16384, -32768})}})) {
        // A failed write may leave part of the file behind, so it is removed before the test is
        // skipped.
        std::remove(path.c_str());
        GTEST_SKIP() << "cannot write a sparse file of 8 GiB here";
    }
    loaded r;
    load_path(r, path);
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // huge file on disk.
    std::remove(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "iq_read: warning - data chunk claims 1099511627776 bytes but only 4 are available; "
              "truncating.\n");
    EXPECT_EQ(r.i(), std::vector<double>{0.5});
    EXPECT_EQ(r.q(), std::vector<double>{-1.0});
}

// Freeing clears the pointers and the count but keeps the rate. The cleared pointers are what make
// a second call harmless, and a null record is accepted as well.
TEST(IqRead, FreeEmpties)
{
    loaded r;
    load(r, image().fmt(1, 2, 8000, 16).data(wavfile::pcm16({1, 2})).build());
    ASSERT_EQ(r.status, 0);
    iq_free(&r.a);
    EXPECT_EQ(r.a.i, nullptr);
    EXPECT_EQ(r.a.q, nullptr);
    EXPECT_EQ(r.a.count, 0);
    EXPECT_EQ(r.a.rate, 8000);
    iq_free(&r.a);
    iq_free(nullptr);
}
