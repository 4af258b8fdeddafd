// kavrolog on a station database of 10 million spots (a year of 5000
// callsigns), made on the first run: "who was heard in the last hour" and
// "where was CALL heard", each the best of five runs of the program.
// usage: station_query DB [spots]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "station/spot.h"
#include "station/sql.h"
#include "station/stationdb.h"

namespace {

uint64_t lcg(uint64_t& s)
{
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
}

double best_of_five(const std::string& cmd)
{
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) == -1)
            return -1;
        best = std::min(best,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: station_query DB [spots]\n");
        return 2;
    }
    const std::string path = argv[1];
    const long total = argc > 2 ? std::atol(argv[2]) : 10000000;
    const double t0 = 1766275200.0;  // 2025-12-21 00:00 UTC
    const double span = 365.0 * 86400;
    station::StationDb db;
    std::string err;
    if (!db.open(path, err, station::StationDb::Mode::write, false)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    long have = 0;
    {
        station::Stmt n(db.handle(), "SELECT count(*) FROM spots");
        n.step();
        have = static_cast<long>(n.integer(0));
    }
    if (have < total) {
        const auto t = std::chrono::steady_clock::now();
        db.exec("PRAGMA synchronous=OFF", err);
        station::Stmt ins(db.handle(),
                          "INSERT INTO spots(utc, protocol, call, locator, freq_hz, rf_hz, snr,"
                          " source, station, line) VALUES(?,?,?,?,?,?,?,?,?,?)");
        uint64_t s = 7;
        db.exec("BEGIN", err);
        for (long i = have; i < total; ++i) {
            const double utc = t0 + span * static_cast<double>(i) / static_cast<double>(total);
            const std::string call = "K" + std::to_string(lcg(s) % 5000) + "AB";
            const double freq = 1400 + static_cast<double>(lcg(s) % 200);
            ins.reset();
            ins.bind(1, station::iso_utc(utc, 3));
            ins.bind(2, std::string(i % 3 == 0 ? "OPERA" : i % 3 == 1 ? "KAVRO L" : "PI4"));
            ins.bind(3, call);
            ins.bind(4, std::string("JO01"));
            ins.bind(5, freq);
            ins.bind(6, 10138700 + freq);
            ins.bind(7, -static_cast<double>(lcg(s) % 30));
            ins.bind(8, std::string("hw:1"));
            ins.bind(9, std::string("DL1ABC"));
            ins.bind(10, std::string("2026-12-21 03:15:02.0  -18  1499.9  OPERA : ") + call);
            if (ins.step() != SQLITE_DONE) {
                std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db.handle()));
                return 1;
            }
            if (i % 200000 == 199999) {
                db.exec("COMMIT", err);
                db.exec("BEGIN", err);
            }
        }
        db.exec("COMMIT", err);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)", err);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        std::printf("made %ld spots in %.1f s (%.0f spots/s, in transactions of 200,000)\n",
                    total - have, secs, (total - have) / secs);
    }
    db.close();
    const std::string now = "--now=" + station::iso_utc(t0 + span, 0);
    const std::string base = std::string(KAVROLOG_PATH) + " --db " + path + " " + now;
    const double hour = best_of_five(base + " --since 1h --summary >/dev/null");
    const double call = best_of_five(base + " --call K1234AB >/dev/null");
    const double call_json = best_of_five(base + " --call K1234AB --json >/dev/null");
    std::printf("%ld spots: who was heard in the last hour (--since 1h --summary) %.1f ms,\n"
                "where was K1234AB heard (--call, about %ld spots) %.1f ms, as JSON %.1f ms\n"
                "(each the best of 5 runs of kavrolog, start-up included)\n",
                total, hour * 1000, total / 5000, call * 1000, call_json * 1000);
    return 0;
}
