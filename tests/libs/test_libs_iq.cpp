// The I/Q calls of the three decoder libraries on one band: each library
// finds its own frames across the band as offsets from the centre, at any
// thread count, keeps to the window of frame ends it is asked for, and
// refuses what it cannot take.
#include <libclassic.h>
#include <libkavro.h>
#include <libquatro.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/sim_recording.h"

namespace {

using iq_call = int (*)(kvdec_decoder*, const float*, int, double, const kvdec_settings*,
                        kvdec_spot*, double, int, int);

// The exports the I/Q tests need, as plain function pointers, so that one test body runs unchanged
// over each library.
struct Library {
    const char* name;
    kvdec_decoder* (*create)();
    void (*destroy)(kvdec_decoder*);
    int (*set_threads)(kvdec_decoder*, int);
    const char* (*last_error)(const kvdec_decoder*);
    iq_call decode;
    int32_t bits;  // the protocols whose frames it reports
};

// The entries are positional: each must follow the member order of Library, and bits decides which
// entries of kFrames the tests expect from that library.
const Library kLibraries[] = {
    {"libclassic", kvcl_create, kvcl_destroy, kvcl_set_threads, kvcl_last_error,
     kvcl_decode_iq_recent, KV_PROTO_OPERA},
    {"libkavro", kvt_create, kvt_destroy, kvt_set_threads, kvt_last_error, kvt_decode_iq_recent,
     KV_PROTO_KVS | KV_PROTO_KVL},
    {"libquatro", pi4l_create, pi4l_destroy, pi4l_set_threads, pi4l_last_error,
     pi4l_decode_iq_recent, KV_PROTO_PI4},
};

// I/Q at 48000 Hz spans offsets of -24000 to +24000 Hz, which holds the -18000 to 17000 Hz of
// kFrames.
constexpr int kRate = 48000;
// Long enough for the last frame to end inside the block: KVL starts at 2.0 s and lasts 321 *
// 0.128 = 41.088 s, so it ends at 43.088 s.
constexpr double kSeconds = 46.0;

struct Frame {
    int32_t protocol;
    const char* call;
    double freq, start;
};
// The order is tied to band(): entry k gives the offset and start for the k-th step built there,
// so the two lists must change together. A negative freq lies below the centre.
const Frame kFrames[] = {
    {KV_PROTO_OPERA, "DL1ABC", -18000.0, 1.0},
    {KV_PROTO_KVS, "G4JNT", -6000.0, 3.0},
    {KV_PROTO_KVL, "PA3FXB", 9000.0, 2.0},
    {KV_PROTO_PI4, "OK1RR", 17000.0, 4.0},
};

// The band, I and Q interleaved as floats.
const std::vector<float>& band()
{
    // Rendered on first use and then shared by the tests of this process; the fixed seed keeps the
    // noise the same from run to run.
    static const std::vector<float> v = [] {
        kvl_step s[4]{};
        kvcl_frame_step("DL1ABC", &s[0]);
        kvt_frame_step(KV_PROTO_KVS, "G4JNT", nullptr, &s[1]);
        kvt_frame_step(KV_PROTO_KVL, "PA3FXB", "JN12", &s[2]);
        pi4l_frame_step("OK1RR", nullptr, &s[3]);
        std::vector<kvsim::Signal> sig;
        // The count is that of both s and kFrames; a further frame needs all three enlarged.
        for (int k = 0; k < 4; ++k)
            sig.push_back(simrec::signal(s[k], -13.0, kFrames[k].freq, kFrames[k].start));
        const kvsim::Recording rec = simrec::render(simrec::config(kRate, kSeconds, true, 41), sig);
        // Two floats per sample, so callers pass half of the vector's size as the sample count.
        std::vector<float> iq(2 * rec.x.size());
        for (size_t k = 0; k < rec.x.size(); ++k) {
            iq[2 * k] = static_cast<float>(rec.x[k]);
            iq[2 * k + 1] = static_cast<float>(rec.q[k]);
        }
        return iq;
    }();
    return v;
}

// One settings value serves all three libraries: it names all four protocols, and each library is
// expected to report only those in its own bits.
kvdec_settings whole_band()
{
    kvdec_settings s{};
    kvt_settings_default(&s);
    s.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4;
    s.freq = 0.0;
    // Around a centre of 0 this reaches past the outermost frames, at -18000 and 17000 Hz.
    s.tol = 21000.0;
    return s;
}

// Owns one decoder for a scope, so that a failed ASSERT, which returns from the test early, still
// destroys it. It must not be copied, as both copies would destroy the same handle.
struct DecoderPtr {
    const Library& lib;
    kvdec_decoder* d;
    explicit DecoderPtr(const Library& l) : lib(l), d(l.create()) {}
    ~DecoderPtr() { lib.destroy(d); }
};

}  // namespace

TEST(LibrariesIq, EachFindsItsFramesAcrossTheBandAtAnyThreadCount)
{
    const std::vector<float>& iq = band();
    const int count = static_cast<int>(iq.size() / 2);
    const kvdec_settings s = whole_band();
    for (const Library& lib : kLibraries) {
        std::vector<kvdec_spot> first;
        // One thread has to come first: its spots become the reference that the run on three
        // threads is compared with.
        for (const int threads : {1, 3}) {
            DecoderPtr d(lib);
            ASSERT_TRUE(d.d);
            ASSERT_EQ(lib.set_threads(d.d, threads), 0);
            kvdec_spot spots[16];
            // The window is as long as the recording, so no frame is left out for having ended too
            // early.
            const int n = lib.decode(d.d, iq.data(), count, kRate, &s, spots, kSeconds, 16, 40);
            ASSERT_GE(n, 0) << lib.name << ": " << lib.last_error(d.d);
            std::vector<kvdec_spot> got(spots, spots + n);
            int want = 0;
            for (const Frame& f : kFrames) {
                if (!(f.protocol & lib.bits))
                    continue;
                ++want;
                int same = 0;
                for (const kvdec_spot& sp : got) {
                    if (sp.protocol != f.protocol || std::string(sp.call) != f.call)
                        continue;
                    ++same;
                    EXPECT_NEAR(sp.freq, f.freq, 2.0) << lib.name << " " << f.call;
                    EXPECT_NEAR(sp.start, f.start, 0.3) << lib.name << " " << f.call;
                    EXPECT_NEAR(sp.snr, -13.0, 3.0) << lib.name << " " << f.call;
                }
                // Exactly one match: a missed frame gives 0, and one reported twice gives 2.
                EXPECT_EQ(same, 1) << lib.name << " " << f.call;
            }
            // With each expected frame matched once, an equal total rules out spurious spots. want
            // is 2 for libkavro (KVS and KVL) and 1 for the others.
            EXPECT_EQ(n, want) << lib.name;
            if (threads == 1) {
                first = got;
                continue;
            }
            ASSERT_EQ(got.size(), first.size()) << lib.name;
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_STREQ(got[k].call, first[k].call) << lib.name;
                // Compared exactly, not within a tolerance: the thread count may change neither
                // the values nor the order of the spots.
                EXPECT_EQ(got[k].freq, first[k].freq) << lib.name;
                EXPECT_EQ(got[k].start, first[k].start) << lib.name;
            }
        }
    }
}

TEST(LibrariesIq, OnlyTheFramesThatEndedInTheWindow)
{
    // The frames end at 31.6 (OPERA), 33.6 (KVS), 43.1 (KVL) and 28.3 s (PI4)
    // of 46 s: the last 4 s hold the end of the KVL frame only; its start and
    // end stay measured from the first sample although the earlier samples
    // are left out of the work.
    const std::vector<float>& iq = band();
    const int count = static_cast<int>(iq.size() / 2);
    const kvdec_settings s = whole_band();
    for (const Library& lib : kLibraries) {
        DecoderPtr d(lib);
        kvdec_spot spots[16];
        // The window runs from 42 to 46 s, and the KVL frame's end at 43.088 s falls in it.
        const int n = lib.decode(d.d, iq.data(), count, kRate, &s, spots, 4.0, 16, 40);
        ASSERT_GE(n, 0) << lib.name << ": " << lib.last_error(d.d);
        if (lib.bits & KV_PROTO_KVL) {
            // libkavro also knows the KVS frame, but that ended at 33.6 s, so a count of 1 shows
            // it was left out.
            ASSERT_EQ(n, 1) << lib.name;
            EXPECT_STREQ(spots[0].call, "PA3FXB");
            EXPECT_STREQ(spots[0].locator, "JN12");
            EXPECT_NEAR(spots[0].start, 2.0, 0.3);
            EXPECT_NEAR(spots[0].end, 2.0 + 321 * 0.128, 0.3);
        } else {
            EXPECT_EQ(n, 0) << lib.name;
        }
    }
}

TEST(LibrariesIq, ArgumentsRefused)
{
    const std::vector<float>& iq = band();
    const int count = static_cast<int>(iq.size() / 2);
    const kvdec_settings s = whole_band();
    kvdec_spot spots[4];
    for (const Library& lib : kLibraries) {
        DecoderPtr d(lib);
        // Here only the last argument, 0, is out of range; the calls below pass 8 for it and spoil
        // one other argument each.
        EXPECT_EQ(lib.decode(d.d, iq.data(), count, kRate, &s, spots, 10.0, 4, 0), -1);
        EXPECT_STREQ(lib.last_error(d.d), "invalid argument") << lib.name;
        EXPECT_EQ(lib.decode(d.d, nullptr, count, kRate, &s, spots, 10.0, 4, 8), -1);
        EXPECT_EQ(lib.decode(d.d, iq.data(), count, kRate, &s, spots, 0.0, 4, 8), -1);
        // Without a decoder there is no handle to hold a text, so only the return value is
        // checked.
        EXPECT_EQ(lib.decode(nullptr, iq.data(), count, kRate, &s, spots, 10.0, 4, 8), -1);
        // Too short a block for the scan: the decode error.
        EXPECT_EQ(lib.decode(d.d, iq.data(), 1000, kRate, &s, spots, 10.0, 4, 8), -1);
        // The arguments are acceptable in themselves, but 1000 samples at 48000 Hz last only about
        // 21 ms, hence a different text from the one above.
        EXPECT_STREQ(lib.last_error(d.d), "block too short or invalid for decoding") << lib.name;
        // None of its protocols asked for: nothing, no error.
        kvdec_settings other = s;
        other.protocols = KV_PROTO_PI4 | KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL;
        // Clears the library's own bits from the full set; for libkavro this leaves PI4 and OPERA.
        other.protocols &= ~lib.bits;
        EXPECT_EQ(lib.decode(d.d, iq.data(), count, kRate, &other, spots, 10.0, 4, 8), 0);
        // The same decoder still held the text of the failed call before, so an empty text shows
        // that a successful call clears it.
        EXPECT_STREQ(lib.last_error(d.d), "") << lib.name;
    }
}
