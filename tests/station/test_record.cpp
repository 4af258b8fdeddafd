// The decode log and the station database: line format, appends of two
// processes, a full disk, the schema (migration, a newer one refused), two
// writers, and the spool's rows and batches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "spots.h"
#include "station/decodelog.h"
#include "station/sql.h"
#include "station/stationdb.h"

namespace {

using stationtest::kT0;
using stationtest::spot;

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string fresh(const std::string& name)
{
    for (const char* ext : {"", "-wal", "-shm"})
        std::remove((name + ext).c_str());
    return name;
}

TEST(StationTime, IsoFormsAndBack)
{
    EXPECT_EQ(station::iso_utc(kT0 + 0.25, 1), "2026-12-21T03:15:02.2Z");
    EXPECT_EQ(station::iso_utc(kT0 + 0.3, 3), "2026-12-21T03:15:02.300Z");
    EXPECT_EQ(station::iso_utc(kT0 + 0.9999, 1), "2026-12-21T03:15:02.9Z") << "never rounds up";
    EXPECT_EQ(station::iso_utc(kT0, 0), "2026-12-21T03:15:02Z");
    double t = 0;
    ASSERT_TRUE(station::parse_iso_utc("2026-12-21T03:15:02.5Z", t));
    EXPECT_DOUBLE_EQ(t, kT0 + 0.5);
    ASSERT_TRUE(station::parse_iso_utc("2026-12-21 03:15", t));
    EXPECT_DOUBLE_EQ(t, kT0 - 2);
    ASSERT_TRUE(station::parse_iso_utc("2026-12-21", t));
    EXPECT_DOUBLE_EQ(t, kT0 - (3 * 3600 + 15 * 60 + 2));
    for (const char* bad :
         {"2026-02-30", "2026-12-21T3:15", "2026-12-21T03:15:02x", "yesterday", "2026-13-01", ""})
        EXPECT_FALSE(station::parse_iso_utc(bad, t)) << bad;
}

TEST(DecodeLog, OneLinePerSpotAppendedNeverTruncated)
{
    const std::string path = "log_append.log";
    {
        std::ofstream(path) << "earlier line\n";
    }
    station::DecodeLog log;
    std::string err;
    ASSERT_TRUE(log.open("kavrolive", path, err)) << err;
    station::Spot a = spot("DL1ABC", kT0 + 0.25);
    a.rf_hz = 10140200.0;
    station::Spot b = spot("G4JNT", kT0 + 3, 1400, "KAVRO L", "JO01");
    EXPECT_TRUE(log.append(a));
    EXPECT_TRUE(log.append(b));
    EXPECT_EQ(slurp(path),
              "earlier line\n"
              "2026-12-21T03:15:02.2Z 10140200.0 " +
                  a.line +
                  "\n"
                  "2026-12-21T03:15:05.0Z - " +
                  b.line + "\n");
}

TEST(DecodeLog, TwoProcessesAppendWholeLines)
{
    const std::string path = "log_two.log";
    std::remove(path.c_str());
    constexpr int kEach = 2000;
    auto writer = [&](const char* call) {
        station::DecodeLog log;
        std::string err;
        if (!log.open("classicd", path, err))
            _exit(3);
        for (int i = 0; i < kEach; ++i)
            if (!log.append(spot(call, kT0 + i)))
                _exit(4);
    };
    std::fflush(nullptr);
    const pid_t p1 = fork();
    if (p1 == 0) {
        writer("DL1ABC");
        _exit(0);
    }
    const pid_t p2 = fork();
    if (p2 == 0) {
        writer("G4JNT");
        _exit(0);
    }
    int s1 = 0, s2 = 0;
    waitpid(p1, &s1, 0);
    waitpid(p2, &s2, 0);
    ASSERT_TRUE(WIFEXITED(s1) && WEXITSTATUS(s1) == 0);
    ASSERT_TRUE(WIFEXITED(s2) && WEXITSTATUS(s2) == 0);
    std::istringstream in(slurp(path));
    int a = 0, b = 0;
    for (std::string l; std::getline(in, l);) {
        // Every line whole: time, RF field, then one spot line.
        ASSERT_EQ(l.substr(22, 3), " - ") << l;
        if (l.size() >= 6 && l.substr(l.size() - 6) == "DL1ABC")
            ++a;
        else if (l.size() >= 5 && l.substr(l.size() - 5) == "G4JNT")
            ++b;
        else
            FAIL() << "mixed line: " << l;
    }
    EXPECT_EQ(a, kEach);
    EXPECT_EQ(b, kEach);
}

TEST(DecodeLog, FullDiskReportedOnceThenSilent)
{
    station::DecodeLog log;
    std::string err;
    ASSERT_TRUE(log.open("kavrolive", "/dev/full", err)) << err;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(log.append(spot("DL1ABC", kT0 + i)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kavrolive: log /dev/full: No space left on device\n");
    EXPECT_TRUE(log.failed());
}

TEST(DecodeLog, OpenFailureNamesTheFile)
{
    station::DecodeLog log;
    std::string err;
    EXPECT_FALSE(log.open("classicd", "no_such_dir/x.log", err));
    EXPECT_EQ(err, "classicd: log no_such_dir/x.log: No such file or directory");
}

int64_t count(sqlite3* db, const char* sql)
{
    station::Stmt q(db, sql);
    return q.step() == SQLITE_ROW ? q.integer(0) : -1;
}

TEST(StationDb, StoresEveryColumnInWalMode)
{
    const std::string path = fresh("db_columns.db");
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(path, err)) << err;
    EXPECT_EQ(db.schema_version(), station::StationDb::kSchemaVersion);
    station::Spot s = spot("G4JNT", kT0 + 0.5, 1400.25, "KAVRO L", "JO01");
    s.rf_hz = 10139600.25;
    s.deep = true;
    s.frames = 2;
    ASSERT_TRUE(db.insert(s, false, 0, err)) << err;
    ASSERT_TRUE(db.insert(spot("DL1ABC"), false, 0, err)) << err;

    station::Stmt mode(db.handle(), "PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), SQLITE_ROW);
    EXPECT_EQ(mode.text(0), "wal");
    station::Stmt q(db.handle(),
                    "SELECT utc, protocol, submode, call, locator, freq_hz, rf_hz, snr, drift,"
                    " deep, frames, source, station, line FROM spots ORDER BY id");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(q.text(0), "2026-12-21T03:15:02.500Z");
    EXPECT_EQ(q.text(1), "KAVRO L");
    EXPECT_EQ(q.text(2), "");
    EXPECT_EQ(q.text(3), "G4JNT");
    EXPECT_EQ(q.text(4), "JO01");
    EXPECT_DOUBLE_EQ(q.real(5), 1400.25);
    EXPECT_DOUBLE_EQ(q.real(6), 10139600.25);
    EXPECT_DOUBLE_EQ(q.real(7), -18);
    EXPECT_DOUBLE_EQ(q.real(8), 0.01);
    EXPECT_EQ(q.integer(9), 1);
    EXPECT_EQ(q.integer(10), 2);
    EXPECT_EQ(q.text(11), "station.wav");
    EXPECT_EQ(q.text(12), "DL1ABC");
    EXPECT_EQ(q.text(13), s.line);
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_TRUE(q.null(6)) << "no dial: rf_hz is NULL";
    EXPECT_EQ(q.step(), SQLITE_DONE);
}

TEST(StationDb, QueriesOfTheIssueUseTheirIndexes)
{
    const std::string path = fresh("db_plan.db");
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(path, err)) << err;
    auto plan = [&](const char* sql) {
        station::Stmt q(db.handle(), (std::string("EXPLAIN QUERY PLAN ") + sql).c_str());
        std::string all;
        while (q.step() == SQLITE_ROW)
            all += q.text(3) + "\n";
        return all;
    };
    // kavrolog names the time index for a time range without a callsign (an
    // empty table's statistics would rather scan the callsign index).
    EXPECT_NE(plan("SELECT call, count(*) FROM spots INDEXED BY spots_utc WHERE utc >= '2026'"
                   " GROUP BY call")
                  .find("USING INDEX spots_utc"),
              std::string::npos);
    EXPECT_NE(plan("SELECT * FROM spots WHERE call = 'DL1ABC' ORDER BY utc")
                  .find("USING INDEX spots_call_utc"),
              std::string::npos);
}

TEST(StationDb, NewerSchemaRefusedAndUnchanged)
{
    const std::string path = fresh("db_newer.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE spots(x); PRAGMA user_version=9;", nullptr, nullptr,
                     nullptr);
        sqlite3_close(raw);
    }
    const std::string before = slurp(path);
    station::StationDb db;
    std::string err;
    EXPECT_FALSE(db.open(path, err));
    EXPECT_EQ(err, path +
                       ": schema version 9 is newer than this program's 2; the database is "
                       "left unchanged (use a newer KAVRO Console)");
    EXPECT_FALSE(db.open(path, err, station::StationDb::Mode::read_only));
    EXPECT_EQ(slurp(path), before) << "not one byte changed";
    EXPECT_EQ(station::schema_version_of(path), 9);
    std::ifstream wal(path + "-wal");
    EXPECT_FALSE(wal.good()) << "no WAL made for it";
}

TEST(StationDb, MigratesAVersionOneDatabaseKeepingItsSpots)
{
    const std::string path = fresh("db_v1.db");
    {
        // A version 1 database as the first release made it.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        const char* v1 =
            "CREATE TABLE spots(id INTEGER PRIMARY KEY, utc TEXT NOT NULL, protocol TEXT NOT "
            "NULL, submode TEXT NOT NULL DEFAULT '', call TEXT NOT NULL, locator TEXT NOT NULL "
            "DEFAULT '', freq_hz REAL NOT NULL, rf_hz REAL, snr REAL NOT NULL, drift REAL NOT "
            "NULL DEFAULT 0, deep INTEGER NOT NULL DEFAULT 0, frames INTEGER NOT NULL DEFAULT 1, "
            "source TEXT NOT NULL DEFAULT '', station TEXT NOT NULL DEFAULT '', line TEXT NOT "
            "NULL DEFAULT '');"
            "CREATE INDEX spots_utc ON spots(utc);"
            "CREATE INDEX spots_call_utc ON spots(call, utc);"
            "INSERT INTO spots(utc, protocol, call, freq_hz, snr) VALUES"
            " ('2026-12-21T03:15:02.000Z', 'OPERA', 'DL1ABC', 1500, -20);"
            "PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(raw, v1, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(path, err)) << err;
    EXPECT_EQ(db.schema_version(), 2);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM spots WHERE call = 'DL1ABC'"), 1);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM report_spool"), 0);
    db.close();
    EXPECT_EQ(station::schema_version_of(path), 2);
}

TEST(StationDb, TwoProcessesWriteOneDatabase)
{
    const std::string path = fresh("db_two.db");
    constexpr int kEach = 300;
    auto writer = [&](const char* call) {
        station::StationDb db;
        std::string err;
        if (!db.open(path, err, station::StationDb::Mode::write, false)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            _exit(3);
        }
        for (int i = 0; i < kEach; ++i) {
            station::Spot s = spot(call, kT0 + i);
            s.rf_hz = 10140000;
            if (!db.insert(s, i % 2 == 0, kT0 + i, err)) {
                std::fprintf(stderr, "%s\n", err.c_str());
                _exit(4);
            }
        }
    };
    std::fflush(nullptr);
    pid_t pids[2];
    const char* calls[2] = {"DL1ABC", "G4JNT"};
    for (int k = 0; k < 2; ++k) {
        pids[k] = fork();
        if (pids[k] == 0) {
            writer(calls[k]);
            _exit(0);
        }
    }
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
    }
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(path, err)) << err;
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM spots WHERE call = 'DL1ABC'"), kEach);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM spots WHERE call = 'G4JNT'"), kEach);
    EXPECT_EQ(count(db.handle(), "SELECT count(*) FROM report_spool"), kEach);
    EXPECT_EQ(count(db.handle(),
                    "SELECT count(*) FROM report_spool r JOIN spots s ON s.id = r.spot_id"
                    " WHERE s.call = r.call AND s.utc IS NOT NULL"),
              kEach)
        << "each report row points at its spot";
}

size_t fixed_bytes(const station::SpoolRow&) { return 100; }

TEST(StationDb, BatchesClaimInOrderAndComeBackUntilSent)
{
    const std::string path = fresh("db_batches.db");
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(path, err)) << err;
    for (int i = 0; i < 25; ++i) {
        station::Spot s = spot("K" + std::to_string(i) + "AA", kT0 + i);
        s.rf_hz = 10140000 + i;
        ASSERT_TRUE(db.insert(s, true, kT0 + i, err)) << err;
    }
    station::Batch a, again, b;
    const int64_t me = 7;
    ASSERT_TRUE(db.next_batch(me, kT0, 0, 1000, fixed_bytes, a, err)) << err;
    ASSERT_EQ(a.rows.size(), 10u) << "1000 bytes of 100-byte records";
    EXPECT_EQ(a.rows.front().call, "K0AA");
    EXPECT_EQ(a.seq, 0u);
    // Not marked sent: the same batch again, same sequence number.
    ASSERT_TRUE(db.next_batch(me, kT0 + 1, 0, 1000, fixed_bytes, again, err));
    EXPECT_EQ(again.id, a.id);
    EXPECT_EQ(again.seq, a.seq);
    EXPECT_EQ(again.export_time, a.export_time);
    ASSERT_EQ(again.rows.size(), a.rows.size());
    // Another live run does not take it.
    station::Batch other;
    ASSERT_TRUE(db.next_batch(8, kT0 + 2, kT0 - 600, 1000, fixed_bytes, other, err));
    EXPECT_NE(other.id, a.id);
    EXPECT_EQ(other.rows.front().call, "K10AA");
    EXPECT_EQ(other.seq, 11u) << "10 records and the receiver record before";
    ASSERT_TRUE(db.mark_sent(a.id, err));
    ASSERT_TRUE(db.mark_sent(other.id, err));
    ASSERT_TRUE(db.next_batch(me, kT0 + 3, 0, 1000, fixed_bytes, b, err));
    EXPECT_EQ(b.rows.front().call, "K20AA");
    EXPECT_EQ(b.rows.size(), 5u);
    EXPECT_EQ(b.seq, 22u);
    EXPECT_EQ(db.spool_waiting(), 5);
    EXPECT_EQ(db.spool_sent(), 20);
    ASSERT_TRUE(db.mark_sent(b.id, err));
    station::Batch none;
    EXPECT_FALSE(db.next_batch(me, kT0 + 4, 0, 1000, fixed_bytes, none, err));
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(err, "");
}

}  // namespace
