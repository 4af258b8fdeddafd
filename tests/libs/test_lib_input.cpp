// What the decoder libraries make of input no receiver delivers: bad samples
// beside a frame, sample rates they cannot serve, and a block too large for
// the memory at hand. Each library refuses or survives it through its
// interface: no spot lost to one bad sample, no allocation the rate could
// inflate, no abort.
#include <libclassic.h>
#include <libkavro.h>
#include <libquatro.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decoder_api.h"
#include "support/sim_recording.h"

namespace {

struct Case {
    const char* name;
    libtest::DecoderApi api;
    double frame_start;  // s
    std::vector<kvsim::Signal> (*signals)();
};

kvsim::Signal pi4_frame(const char* message, double snr_db, double hz, double start_s)
{
    kvl_step step;
    EXPECT_EQ(pi4l_frame_step(message, nullptr, &step), 0) << message;
    return simrec::signal(step, snr_db, hz, start_s);
}

const Case kCases[] = {
    {"libclassic",
     {kvcl_create, kvcl_destroy, kvcl_decode, kvcl_decode_recent, kvcl_last_error,
      kvcl_settings_default, kvcl_set_known, kvcl_set_threads},
     3.0,
     [] { return std::vector<kvsim::Signal>{simrec::opera("DL1ABC", 0.5, -15, 1500, 3.0)}; }},
    {"libkavro",
     {kvt_create, kvt_destroy, kvt_decode, kvt_decode_recent, kvt_last_error, kvt_settings_default,
      kvt_set_known, kvt_set_threads},
     3.0,
     [] { return std::vector<kvsim::Signal>{simrec::kavro("G4JNT", "", -15, 1500, 3.0)}; }},
    {"libquatro",
     {pi4l_create, pi4l_destroy, pi4l_decode, pi4l_decode_recent, pi4l_last_error,
      pi4l_settings_default, pi4l_set_known, pi4l_set_threads},
     3.0, [] { return std::vector<kvsim::Signal>{pi4_frame("PA3FXB", -15, 800, 3.0)}; }},
};

// The defaults, with PI4 asked for as well (each object decodes its own).
kvdec_settings settings(const libtest::Library& lib)
{
    kvdec_settings s = lib.defaults();
    s.protocols |= KV_PROTO_PI4;
    return s;
}

std::vector<float> recording(const Case& c)
{
    return libtest::to_float(simrec::render(c.signals(), 45.0, 7));
}

}  // namespace

// One bad sample 7 s into the frame: the library's spot is the one of the
// clean recording.
TEST(LibraryInput, BadSamplesBesideAFrameLoseNoSpot)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, 100.0f};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> clean = recording(c);
        const libtest::Library lib{c.api};
        const kvdec_settings s = settings(lib);
        auto d = lib.make();
        const std::vector<kvdec_spot> want = lib.decode(d.get(), clean, s);
        ASSERT_EQ(want.size(), 1u);
        for (float v : bad) {
            SCOPED_TRACE(v);
            std::vector<float> x = clean;
            x[static_cast<size_t>((c.frame_start + 7.0) * 12000)] = v;
            const std::vector<kvdec_spot> got = lib.decode(d.get(), x, s);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_STREQ(got[0].call, want[0].call);
            EXPECT_NEAR(got[0].start, want[0].start, 0.05);
            EXPECT_NEAR(got[0].freq, want[0].freq, 0.5);
        }
    }
}

// A rate at which the band asked for lies above the Nyquist frequency is
// refused with the rate needed, before anything is allocated for it (a block
// of 2 Hz samples would otherwise become a baseband thousands of times longer).
TEST(LibraryInput, RatesBelowTheBandAreRefused)
{
    const std::vector<float> x(200000, 0.01f);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const libtest::Library lib{c.api};
        const kvdec_settings s = settings(lib);
        auto d = lib.make();
        kvdec_spot spots[4];
        for (double rate : {2.0, 100.0, 1000.0}) {
            SCOPED_TRACE(rate);
            EXPECT_EQ(c.api.decode(d.get(), x.data(), static_cast<int>(x.size()), rate, &s, spots,
                                   4),
                      -1);
            EXPECT_EQ(std::string(c.api.last_error(d.get()))
                          .rfind("sample rate too low for the band asked for (at least ", 0),
                      0u)
                << c.api.last_error(d.get());
        }
        // 4000 Hz holds every default band.
        EXPECT_EQ(c.api.decode(d.get(), x.data(), static_cast<int>(x.size()), 4000, &s, spots, 4),
                  0)
            << c.api.last_error(d.get());
    }
}

// 2^28 samples with little memory to spare: "out of memory", not an abort in
// the FFT planner. In a child process whose address space is capped just
// above what it uses; the samples are untouched anonymous pages.
TEST(LibraryInput, HugeBlockWithoutTheMemoryIsOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
    constexpr int kCount = 1 << 28;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const size_t bytes = sizeof(float) * static_cast<size_t>(kCount);
            void* x = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            kvdec_decoder* d = c.api.create();
            const kvdec_settings s = settings(libtest::Library{c.api});
            long pages = 0;
            std::FILE* f = std::fopen("/proc/self/statm", "r");
            const bool read = f && std::fscanf(f, "%ld", &pages) == 1;
            if (f)
                std::fclose(f);
            if (x == MAP_FAILED || !d || !read)
                _exit(3);
            const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20);
            const rlimit lim{cap, cap};
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                _exit(4);
            kvdec_spot spots[4];
            const int n = c.api.decode(d, static_cast<const float*>(x), kCount, 12000, &s, spots, 4);
            _exit(n == -1 && std::strcmp(c.api.last_error(d), "out of memory") == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
