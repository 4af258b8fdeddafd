// When a recording began: -T, bext chunks written by the WAV writer (and the
// simulator), recorders' file names, the modification time less the length,
// and the UTC texts of the spots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "apps/rectime.h"
#include "core/riff.h"
#include "core/wavwrite.h"
#include "support/wavfile.h"

namespace {

constexpr double kDec21 = 1797822900.0;  // 2026-12-21T03:15:00Z

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A second of silence at 8 kHz, with a bext chunk of origination when given.
std::string short_wav(const std::string& name, const std::string& origination, bool rf64 = false,
                      bool float32 = false)
{
    const std::vector<double> x(8000, 0.0);
    wav_format fmt;
    fmt.rate = 8000;
    fmt.rf64 = rf64;
    fmt.float32 = float32;
    fmt.origination = origination;
    std::string err;
    EXPECT_TRUE(wav_write_file(name, fmt, x.data(), nullptr, x.size(), &err)) << err;
    return name;
}

TEST(RecTime, GivenTimeOfDayOrDate)
{
    struct Case {
        const char* text;
        bool ok;
        double utc;  // for today = kDec21 + 5000
    } const cases[] = {
        {"031500", true, kDec21},
        {"000000", true, kDec21 - 3 * 3600 - 15 * 60},
        {"235959", true, kDec21 - 11700 + 86399},
        {"2026-12-21T03:15:00", true, kDec21},
        {"2026-12-21T03:15:02", true, kDec21 + 2},
        {"2024-02-29T00:00:00", true, 1709164800.0},
        {"1970-01-01T00:00:00", true, 0.0},
        {"2026-02-29T00:00:00", false, 0},  // not a leap year
        {"2026-04-31T00:00:00", false, 0},
        {"2026-13-01T00:00:00", false, 0},
        {"2026-12-21T24:00:00", false, 0},
        {"2026-12-21T23:60:00", false, 0},
        {"2026-12-21T23:59:60", false, 0},
        {"2026-12-21 03:15:00", false, 0},
        {"2026-12-21T03:15:0Z", false, 0},
        {"2026-12-21T03:15", false, 0},
        {"20261221T031500", false, 0},
        {"03150", false, 0},
        {"0315000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        double utc = -1.0;
        EXPECT_EQ(rec_parse_given(c.text, kDec21 + 5000, &utc), c.ok) << c.text;
        EXPECT_EQ(utc, c.ok ? c.utc : -1.0) << c.text;
    }
}

TEST(RecTime, DateAndTimeInTheFileName)
{
    struct Case {
        const char* path;
        double utc;  // < 0: none
    } const cases[] = {
        {"20261221_031500.wav", kDec21},
        {"261221_031500.wav", kDec21},
        {"/data/beacons/261221_031502_7039kHz.flac", kDec21 + 2},
        {"SDRSharp_20261221_031500Z_7039000Hz_AF.wav", kDec21},
        {"HDSDR_20261221_031501Z_10489kHz_RF.wav", kDec21 + 1},
        {"x1_20261221_031500.wav", kDec21},
        {"a_261399_000000_b_20261221_031500.wav", kDec21},  // the first valid one
        {"20261321_031500.wav", -1},                        // month 13
        {"20261221_241500.wav", -1},
        {"120261221_031500.wav", -1},  // nine digits
        {"2026122_031500.wav", -1},    // seven
        {"20261221_0315001.wav", -1},
        {"20261221_03150.wav", -1},
        {"20261221-031500.wav", -1},
        {"20261221_031500/beacon.wav", -1},  // only the base name counts
        {"beacon.wav", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        double utc = -1.0;
        EXPECT_EQ(rec_time_from_name(c.path, &utc), c.utc >= 0) << c.path;
        EXPECT_EQ(utc, c.utc) << c.path;
    }
}

TEST(RecTime, BextChunkOfTheWavWriter)
{
    struct Case {
        std::string origination;
        bool rf64, float32;
        bool found;  // riff_origination
        double utc;  // < 0: no valid time
    } const cases[] = {
        {"2026-12-21T03:15:00", false, false, true, kDec21},
        {"2026-12-21T03:15:00", true, false, true, kDec21},
        {"2026-12-21T03:15:07", false, true, true, kDec21 + 7},
        {"2026-12-21T03:15:00", true, true, true, kDec21},
        {"2026-02-30T03:15:00", false, false, true, -1},  // stored, not a date
        {"", false, false, false, -1},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string label = c.origination + (c.rf64 ? " rf64" : "") + (c.float32 ? " f" : "");
        const std::string path = short_wav("rectime_bext" + std::to_string(k++) + ".wav",
                                           c.origination, c.rf64, c.float32);
        std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
        ASSERT_TRUE(f) << path;
        char date[11] = "x", time[9] = "x";
        EXPECT_EQ(riff_origination(f.get(), date, time), c.found) << label;
        if (c.found) {
            EXPECT_EQ(std::string(date), c.origination.substr(0, 10)) << label;
            EXPECT_EQ(std::string(time), c.origination.substr(11)) << label;
        }
        std::rewind(f.get());
        double utc = -1.0;
        EXPECT_EQ(rec_time_from_bext(f.get(), &utc), c.utc >= 0) << label;
        EXPECT_EQ(utc, c.utc) << label;
        std::remove(path.c_str());
    }
}

TEST(RecTime, BextChunkAfterOtherChunksAndCutShort)
{
    // A bext chunk behind a LIST chunk is found; one too short to hold the
    // date, or one after the data, is not.
    wavfile::bytes bext(602, 0);
    const std::string when =
        "2026-12-21"
        "03:15:00";
    std::copy(when.begin(), when.end(), bext.begin() + 320);
    const wavfile::bytes pcm(16, 0);
    struct Case {
        std::string name;
        wavfile::bytes image;
        bool found;
    } const cases[] = {
        {"list_first",
         wavfile::image()
             .chunk("LIST", wavfile::bytes(5, 'x'))
             .chunk("bext", bext)
             .fmt(1, 1, 8000, 16)
             .data(pcm)
             .build(),
         true},
        {"short",
         wavfile::image()
             .chunk("bext", wavfile::bytes(337, 0))
             .fmt(1, 1, 8000, 16)
             .data(pcm)
             .build(),
         false},
        {"after_data", wavfile::image().fmt(1, 1, 8000, 16).data(pcm).chunk("bext", bext).build(),
         false},
        {"not_riff", wavfile::bytes(64, 'R'), false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<std::FILE, file_closer> f(
            fmemopen(const_cast<uint8_t*>(c.image.data()), c.image.size(), "rb"));
        ASSERT_TRUE(f);
        double utc = -1.0;
        EXPECT_EQ(rec_time_from_bext(f.get(), &utc), c.found) << c.name;
        EXPECT_EQ(utc, c.found ? kDec21 : -1.0) << c.name;
    }
}

TEST(RecTime, SourcesInTheirOrder)
{
    // bext before the name, the name before the modification time; the
    // modification time less the length last. A file that cannot be opened
    // or found tells nothing.
    const std::string both = short_wav("rectime_20270101_000000.wav", "2026-12-21T03:15:00");
    const std::string named = short_wav("rectime_20261221_031500.wav", "");
    const std::string plain = short_wav("rectime_plain.wav", "");
    const timespec times[2] = {{static_cast<time_t>(kDec21) + 60, 500000000},
                               {static_cast<time_t>(kDec21) + 60, 500000000}};
    for (const std::string& p : {both, named, plain})
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    struct Case {
        std::string path;
        rec_source source;
        double utc;
    } const cases[] = {
        {both, rec_source::bext, kDec21},
        {named, rec_source::name, kDec21},
        {plain, rec_source::mtime, kDec21 + 60.5 - 45.0},
        {"rectime_missing.wav", rec_source::none, 0.0},
    };
    for (const Case& c : cases) {
        const rec_start r = rec_start_of(c.path.c_str(), nullptr, -1, 45.0);
        EXPECT_EQ(static_cast<int>(r.source), static_cast<int>(c.source)) << c.path;
        EXPECT_NEAR(r.utc, c.utc, 1e-6) << c.path;
    }
    // Standard input: the image in memory for bext, the descriptor's time.
    std::unique_ptr<std::FILE, file_closer> image(std::fopen(both.c_str(), "rb"));
    const int fd = open(plain.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const rec_start in_bext = rec_start_of("-", image.get(), fd, 45.0);
    EXPECT_EQ(static_cast<int>(in_bext.source), static_cast<int>(rec_source::bext));
    EXPECT_EQ(in_bext.utc, kDec21);
    std::unique_ptr<std::FILE, file_closer> none(std::fopen(plain.c_str(), "rb"));
    const rec_start in_mtime = rec_start_of("-", none.get(), fd, 45.0);
    EXPECT_EQ(static_cast<int>(in_mtime.source), static_cast<int>(rec_source::mtime));
    EXPECT_NEAR(in_mtime.utc, kDec21 + 15.5, 1e-6);
    close(fd);
    for (const std::string& p : {both, named, plain})
        std::remove(p.c_str());
}

TEST(RecTime, UtcTexts)
{
    struct Case {
        double utc;
        const char* iso;
        const char* hhmmss;
    } const cases[] = {
        {0.0, "1970-01-01T00:00:00.0Z", "000000"},
        {kDec21 + 2.0, "2026-12-21T03:15:02.0Z", "031502"},
        {kDec21 + 2.04, "2026-12-21T03:15:02.0Z", "031502"},
        {kDec21 + 2.06, "2026-12-21T03:15:02.1Z", "031502"},
        {kDec21 + 59.96, "2026-12-21T03:16:00.0Z", "031559"},  // rounded up to the minute
        {kDec21 - 11700 + 86399.97, "2026-12-22T00:00:00.0Z", "235959"},
        {1709164800.5, "2024-02-29T00:00:00.5Z", "000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rec_iso(c.utc), c.iso) << c.utc;
        char stamp[7];
        rec_hhmmss(c.utc, stamp);
        EXPECT_STREQ(stamp, c.hhmmss) << c.utc;
    }
}

}  // namespace
