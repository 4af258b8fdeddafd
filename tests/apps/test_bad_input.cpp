// classicd and kavrolive on recordings no receiver delivers: one bad sample
// beside a frame (float WAV, extensible float WAV, float I/Q; whole file and
// windows), header rates the decoder cannot serve, a whole-file decode
// without the memory for it. The spot survives, the replaced samples are
// counted once, and what cannot be decoded is refused with a message, never
// an abort.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sim_recording.h"

namespace {

using testprog::lines;

testprog::Outcome classicd(const std::vector<std::string>& args)
{
    return testprog::run_program(CLASSICD_PATH, args, "badin_", 300);
}

testprog::Outcome kavrolive(const std::vector<std::string>& args)
{
    return testprog::run_program(KAVROLIVE_PATH, args, "badin_live_", 300);
}

// The recording as 32-bit float samples through libsndfile (I/Q: two channels).
void write_float(const std::string& path, const kvsim::Recording& rec, int format)
{
    SF_INFO info{};
    info.samplerate = rec.rate;
    info.channels = rec.iq ? 2 : 1;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> frames;
    for (size_t k = 0; k < rec.x.size(); ++k) {
        frames.push_back(rec.x[k]);
        if (rec.iq)
            frames.push_back(rec.q[k]);
    }
    const sf_count_t n = static_cast<sf_count_t>(rec.x.size());
    EXPECT_EQ(sf_writef_double(f, frames.data(), n), n);
    ASSERT_EQ(sf_close(f), 0);
}

std::string replaced_line(const std::string& prog, const std::string& path, int n)
{
    return prog + ": " + (path.empty() ? "" : path + ": ") + "replaced " + std::to_string(n) +
           " bad sample(s) (not finite, or far above the noise) by silence";
}

// The spot lines of a run, without the time column.
std::vector<std::string> tails(const std::string& out)
{
    std::vector<std::string> v;
    for (const std::string& l : lines(out))
        v.push_back(l.substr(l.find(' ')));
    return v;
}

}  // namespace

TEST(BadInput, OneBadSampleBesideAFrameLosesNoSpot)
{
    struct Format {
        const char* name;
        bool iq;
        int format;
    } const formats[] = {
        {"float", false, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"wavex", false, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
        {"iq", true, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e30, 100.0};
    for (const Format& fmt : formats) {
        SCOPED_TRACE(fmt.name);
        const kvsim::Recording clean = simrec::render(
            {simrec::opera("DL1ABC", 0.5, -15, fmt.iq ? 300 : 1500, 3.0)}, 45.0, 11, fmt.iq);
        const std::string ref = std::string("badin_") + fmt.name + "_clean.wav";
        write_float(ref, clean, fmt.format);
        std::vector<std::string> args = {"-T", "120000"};
        if (fmt.iq)
            args.insert(args.end(), {"-i", "-f", "300"});
        std::vector<std::string> ref_args = args;
        ref_args.push_back(ref);
        const testprog::Outcome want = classicd(ref_args);
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_EQ(lines(want.out).size(), 1u) << want.out;
        std::remove(ref.c_str());
        for (double v : bad) {
            SCOPED_TRACE(v);
            kvsim::Recording rec = clean;
            rec.x[10 * 12000] = v;  // 7 s into the frame
            const std::string path = std::string("badin_") + fmt.name + ".wav";
            write_float(path, rec, fmt.format);
            std::vector<std::string> a = args;
            a.push_back(path);
            const testprog::Outcome got = classicd(a);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(tails(got.out), tails(want.out));
            EXPECT_EQ(got.err, replaced_line("classicd", path, 1) + "\n");
            if (!fmt.iq) {
                const testprog::Outcome live = kavrolive({"-i", path, "-F", "-T", "120000"});
                EXPECT_EQ(live.status, 0) << live.err;
                EXPECT_EQ(lines(live.out).size(), 1u) << live.out;
                EXPECT_NE(live.out.find("OPERA : DL1ABC"), std::string::npos) << live.out;
                EXPECT_NE(live.err.find(replaced_line("kavrolive", "", 1) + "\n"),
                          std::string::npos)
                    << live.err;
            }
            std::remove(path.c_str());
        }
    }
}

// Windows overlap: a NaN 10 s into a long float recording (read block by
// block) costs the first window's spot nothing and is counted once.
TEST(BadInput, WindowedDecodeCountsABadSampleOnce)
{
    kvsim::Recording rec = simrec::render(
        {simrec::opera("DL1ABC", 0.5, -15, 1500, 3.0), simrec::opera("G4JNT", 0.5, -15, 1400, 400)},
        600.0, 5);
    rec.x[10 * 12000] = std::numeric_limits<double>::quiet_NaN();
    rec.x[300 * 12000] = 1e30;
    const std::string path = "badin_windowed.wav";
    write_float(path, rec, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const testprog::Outcome r = classicd({"-b", "2", "-T", "120000", "-t", "300", path});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_NE(out[0].find("DL1ABC"), std::string::npos);
    EXPECT_NE(out[1].find("G4JNT"), std::string::npos);
    EXPECT_EQ(r.err, replaced_line("classicd", path, 2) + "\n");
}

// Header rates below the band: refused at once with the rate needed, without
// the memory a 2 Hz header used to take (gigabytes for a 200 KB file).
TEST(BadInput, RatesTheDecoderCannotServeAreRefused)
{
    struct Case {
        int rate;
        const char* classicd_err;  // empty: decoded (nothing there)
    } const cases[] = {
        {2, "classicd: 'badin_rate.wav': sample rate 2 Hz too low for OPERA at 1500 +/- 200 Hz "
            "(at least 2601 Hz)\n"},
        {1000, "classicd: 'badin_rate.wav': sample rate 1000 Hz too low for OPERA at 1500 +/- "
               "200 Hz (at least 2601 Hz)\n"},
        {3000, "classicd: no OPERA spot found (Op0.5, carrier 1500 +/- 200 Hz)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        kvsim::Recording rec;
        rec.rate = c.rate;
        rec.x.assign(100000, 0.0);
        for (size_t k = 0; k < rec.x.size(); ++k)
            rec.x[k] = 0.01 * std::sin(0.37 * static_cast<double>(k));
        const std::string path = "badin_rate.wav";
        write_float(path, rec, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const testprog::Outcome r = classicd({"-T", "120000", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.classicd_err);
        const testprog::Outcome live = kavrolive({"-i", path, "-F", "-T", "120000"});
        EXPECT_EQ(live.status, 1);
        EXPECT_EQ(live.err, "kavrolive: rate out of range (8000-384000 Hz)\n");
        std::remove(path.c_str());
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A whole-file decode (-b 0) under address-space limits across the range
// where the spectrum's arrays fit but FFTW's own memory does not: each run
// decodes or says it could not be processed; none aborts in FFTW's allocator.
TEST(BadInput, WholeFileWithoutTheMemoryIsRefusedNotAborted)
{
    const kvsim::Recording rec =
        simrec::render({simrec::opera("DL1ABC", 0.5, -10, 1500, 3.0)}, 600.0, 9);
    const std::string path = "badin_memory.wav";
    write_float(path, rec, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    int decoded = 0, refused = 0;
    for (int mb = 120; mb <= 360; mb += 8) {
        SCOPED_TRACE(mb);
        const std::string cmd = "ulimit -v " + std::to_string(mb * 1024) + "; exec " +
                                testprog::quote(CLASSICD_PATH) + " -b 0 -T 120000 " + path;
        const testprog::Outcome r = testprog::run_program("/bin/sh", {"-c", cmd}, "badin_", 120);
        if (r.status == 0) {
            ++decoded;
            EXPECT_NE(r.out.find("OPERA 05 : DL1ABC"), std::string::npos) << r.out;
        } else {
            ++refused;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("could not be processed"), std::string::npos) << r.err;
        }
    }
    std::remove(path.c_str());
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}
#endif
