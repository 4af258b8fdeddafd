// kavrolog on a small station database: the filters, the three formats,
// the summary and the usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "spots.h"
#include "station/stationdb.h"
#include "support/run_program.h"

namespace {

using stationtest::kT0;
using testprog::run_program;

class Kavrolog : public ::testing::Test {
protected:
    // A database per case: CTest runs the cases side by side.
    std::string kDb = std::string("kavrolog_") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";

    void SetUp() override
    {
        for (const char* ext : {"", "-wal", "-shm"})
            std::remove((kDb + ext).c_str());
        station::StationDb db;
        std::string err;
        ASSERT_TRUE(db.open(kDb, err)) << err;
        struct Row {
            const char* call;
            double t;
            double freq;
            const char* protocol;
            const char* locator;
            double snr;
            double dial;  // 0: none
        };
        // clang-format off
        const Row rows[] = {
            {"DL1ABC", kT0,          1500.0, "OPERA",   "",     -20, 10138700},
            {"G4JNT",  kT0 + 60,     1400.2, "KAVRO L", "JO01", -18, 10138700},
            {"DL1ABC", kT0 + 3600,   1499.5, "OPERA",   "",     -15, 7038600},
            {"PA3FXB", kT0 + 7200,    800.0, "PI4",     "",      -9, 0},
        };
        // clang-format on
        for (const Row& r : rows) {
            station::Spot s = stationtest::spot(r.call, r.t, r.freq, r.protocol, r.locator);
            s.snr = r.snr;
            if (r.dial > 0)
                s.rf_hz = r.dial + r.freq;
            ASSERT_TRUE(db.insert(s, false, 0, err)) << err;
        }
    }
};

struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
};

TEST_F(Kavrolog, FiltersAndFormats)
{
    const std::string l0 = "2026-12-21T03:15:02.000Z  -20   10140200.0  1500.0  OPERA 05 : DL1ABC";
    const std::string l1 =
        "2026-12-21T03:16:02.000Z  -18   10140100.2  1400.2  KAVRO L : G4JNT JO01";
    const std::string l2 = "2026-12-21T04:15:02.000Z  -15    7040099.5  1499.5  OPERA 05 : DL1ABC";
    const std::string l3 = "2026-12-21T05:15:02.000Z   -9            -   800.0  PI4 : PA3FXB";
    const std::string now = "--now=2026-12-21T05:30:00Z";
    // clang-format off
    const std::vector<Case> cases = {
        {{}, 0, {l0, l1, l2, l3}},
        {{"--call", "dl1abc"}, 0, {l0, l2}},
        {{"--protocol", "kavro l"}, 0, {l1}},
        {{"--band", "40m"}, 0, {l2}},
        {{"--band", "10140000-10140150"}, 0, {l1}},
        {{"--since", "2026-12-21T04:00Z"}, 0, {l2, l3}},
        {{"--until", "2026-12-21T04:15:02Z"}, 0, {l0, l1}},
        {{now, "--since", "1h"}, 0, {l3}},
        {{now, "--since", "90m", "--until", "30m"}, 0, {l2}},
        {{now, "--since", "2d", "--call", "G4JNT"}, 0, {l1}},
        {{"--call", "K1ABC"}, 1, {}},
        {{"--summary"}, 0, {
            "DL1ABC            2  2026-12-21T03:15:02.000Z  2026-12-21T04:15:02.000Z   -15",
            "G4JNT             1  2026-12-21T03:16:02.000Z  2026-12-21T03:16:02.000Z   -18",
            "PA3FXB            1  2026-12-21T05:15:02.000Z  2026-12-21T05:15:02.000Z    -9"}},
        {{"--summary", "--csv", now, "--since", "3h"}, 0, {
            "call,spots,first,last,best_snr",
            "DL1ABC,2,2026-12-21T03:15:02.000Z,2026-12-21T04:15:02.000Z,-15",
            "G4JNT,1,2026-12-21T03:16:02.000Z,2026-12-21T03:16:02.000Z,-18",
            "PA3FXB,1,2026-12-21T05:15:02.000Z,2026-12-21T05:15:02.000Z,-9"}},
        {{"--summary", "--json", "--call", "G4JNT"}, 0, {
            R"({"call":"G4JNT","spots":1,"first":"2026-12-21T03:16:02.000Z","last":"2026-12-21T03:16:02.000Z","best_snr":-18.0})"}},
        {{"--csv", "--protocol", "PI4"}, 0, {
            "utc,protocol,submode,call,locator,freq_hz,rf_hz,snr,drift,deep,frames,source,station,line",
            "2026-12-21T05:15:02.000Z,PI4,,PA3FXB,,800,,-9,0.01,0,1,station.wav,DL1ABC,"
            "2026-12-21 03:15:02.0  -18  800.0  PI4 : PA3FXB"}},
        {{"--json", "--call", "G4JNT"}, 0, {
            R"({"utc":"2026-12-21T03:16:02.000Z","protocol":"KAVRO L","submode":"","call":"G4JNT",)"
            R"("locator":"JO01","freq_hz":1400.2,"rf_hz":10140100.2,"snr":-18.0,"drift":0.01,)"
            R"("deep":false,"frames":1,"source":"station.wav","station":"DL1ABC",)"
            R"("line":"2026-12-21 03:15:02.0  -18  1400.0  KAVRO L : G4JNT JO01"})"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--db", kDb};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(KAVROLOG_PATH, args, "kavrolog_");
        const std::string label = testprog::args_label(c.args);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        EXPECT_EQ(testprog::lines(r.out), c.out) << label;
    }
}

TEST_F(Kavrolog, UsageErrorsNameTheOption)
{
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "kavrolog: --db FILE is required"},
        {{"--db", kDb, "--since", "yesterday"},
         "kavrolog: --since: 'yesterday' is neither an ISO time nor an age like 30m"},
        {{"--db", kDb, "--until", "-1h"},
         "kavrolog: --until: '-1h' is neither an ISO time nor an age like 30m"},
        {{"--db", kDb, "--band", "41m"},
         "kavrolog: --band: '41m' is neither LO-HI in Hz nor a band name"},
        {{"--db", kDb, "--band", "7100000-7000000"},
         "kavrolog: --band: '7100000-7000000' is neither LO-HI in Hz nor a band name"},
        {{"--db", kDb, "--json", "--csv"}, "kavrolog: --json and --csv exclude each other"},
        {{"--db", kDb, "--color"}, "kavrolog: unknown option --color"},
        {{"--db"}, "kavrolog: option --db needs a value"},
        {{"--db", kDb, "extra"}, "kavrolog: unexpected argument 'extra'"},
        {{"--db", kDb, "--now", "now"}, "kavrolog: --now: 'now' is not an ISO time"},
    };
    // clang-format on
    for (const auto& [args, msg] : cases) {
        const auto r = run_program(KAVROLOG_PATH, args, "kavrolog_");
        EXPECT_EQ(r.status, 2) << testprog::args_label(args);
        EXPECT_EQ(r.err, msg + "\nTry 'kavrolog --help'.\n") << testprog::args_label(args);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Kavrolog, HelpVersionAndUnreadableDatabase)
{
    auto r = run_program(KAVROLOG_PATH, {"--help"}, "kavrolog_");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: kavrolog --db FILE", 0), 0u);
    r = run_program(KAVROLOG_PATH, {"--version"}, "kavrolog_");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kavrolog (KAVRO Console) 1.0.0\n");
    {
        std::FILE* f = std::fopen("kavrolog_plain.txt", "w");
        std::fputs("not a database, but long enough to look at its header....................", f);
        std::fclose(f);
    }
    r = run_program(KAVROLOG_PATH, {"--db", "kavrolog_plain.txt"}, "kavrolog_");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kavrolog: kavrolog_plain.txt: ", 0), 0u) << r.err;
}

}  // namespace
