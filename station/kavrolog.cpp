// kavrolog: the spots of a station database, by callsign, time, protocol and
// band, as lines, JSON or CSV, or a summary per callsign.
#include <getopt.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "apps/cliparse.h"
#include "station/pskreport.h"
#include "station/spot.h"
#include "station/sql.h"
#include "station/stationdb.h"

namespace {

constexpr const char* kName = "kavrolog";

void usage(std::FILE* out)
{
    std::fprintf(
        out,
        "usage: %s --db FILE [--call CALL] [--since TIME] [--until TIME]\n"
        "                [--protocol NAME] [--band LO-HI|BAND] [--json|--csv] [--summary]\n"
        "  --db FILE          the station database (required)\n"
        "  --call CALL        spots of this callsign only\n"
        "  --since TIME       spots from TIME on: 2026-12-21T03:00Z, or back from\n"
        "                     now: 90s, 30m, 1h, 2d\n"
        "  --until TIME       spots before TIME (the same forms)\n"
        "  --protocol NAME    OPERA, \"KAVRO S\", \"KAVRO L\" or PI4\n"
        "  --band LO-HI|BAND  RF frequency from LO to HI Hz, or a band: 2200m, 630m,\n"
        "                     160m, 80m, 60m, 40m, 30m, 20m, 17m, 15m, 12m, 10m, 6m,\n"
        "                     4m, 2m, 70cm, 23cm\n"
        "  --json             one JSON object per spot (per callsign with --summary)\n"
        "  --csv              comma-separated values under a header row\n"
        "  --summary          per callsign: spots, first and last time, best SNR\n"
        "  --now TIME         the time that relative times count back from\n"
        "                     (default: the clock)\n"
        "  -h, --help         this text\n"
        "  --version          the version\n"
        "exit status: 0 spots listed, 1 none matched or the database cannot be\n"
        "read, 2 a usage error\n",
        kName);
}

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", kName, what.c_str());
    std::fprintf(stderr, "Try '%s --help'.\n", kName);
    return 2;
}

struct Band {
    const char* name;
    double lo, hi;
};
// clang-format off
const Band kBands[] = {
    {"2200m", 135700, 137800},         {"630m", 472000, 479000},
    {"160m", 1800000, 2000000},        {"80m", 3500000, 4000000},
    {"60m", 5250000, 5450000},         {"40m", 7000000, 7300000},
    {"30m", 10100000, 10150000},       {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000},       {"15m", 21000000, 21450000},
    {"12m", 24890000, 24990000},       {"10m", 28000000, 29700000},
    {"6m", 50000000, 54000000},        {"4m", 70000000, 70500000},
    {"2m", 144000000, 148000000},      {"70cm", 420000000, 450000000},
    {"23cm", 1240000000, 1300000000},
};
// clang-format on

bool parse_band(const std::string& v, double& lo, double& hi)
{
    for (const Band& b : kBands)
        if (v == b.name) {
            lo = b.lo;
            hi = b.hi;
            return true;
        }
    const auto dash = v.find('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    char* e1 = nullptr;
    char* e2 = nullptr;
    const std::string a = v.substr(0, dash), b = v.substr(dash + 1);
    lo = std::strtod(a.c_str(), &e1);
    hi = std::strtod(b.c_str(), &e2);
    return !b.empty() && *e1 == '\0' && *e2 == '\0' && std::isfinite(lo) && std::isfinite(hi) &&
           lo >= 0 && lo <= hi;
}

// An ISO time, or an age (90s, 30m, 1h, 2d) back from now.
bool parse_time(const std::string& v, double now, double& t)
{
    if (station::parse_iso_utc(v, t))
        return true;
    if (v.size() < 2)
        return false;
    char* end = nullptr;
    const double n = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size() - 1 || !std::isfinite(n) || n < 0 || v[0] == '-')
        return false;
    double unit = 0;
    switch (v.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return false;
    }
    t = now - n * unit;
    return true;
}

std::string num(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

std::string csv_field(const std::string& s)
{
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

enum class Format { plain, json, csv };

struct Query {
    std::string from = " FROM spots";
    std::string where;
    std::vector<std::string> texts;  // bound in order of the '?'
    std::vector<double> numbers;     // bound after the texts
};

void bind(station::Stmt& st, const Query& q)
{
    int i = 1;
    for (const auto& t : q.texts)
        st.bind(i++, t);
    for (double d : q.numbers)
        st.bind(i++, d);
}

// Runs sql with the query's values bound and hands each row to `row`, after
// the CSV header in CSV output. 0 when a row was found, 1 when none was or
// the database failed (after its message).
int each_row(sqlite3* db, const std::string& sql, const Query& q, Format f, const char* csv_header,
             const std::function<void(station::Stmt&)>& row)
{
    station::Stmt st(db, sql.c_str());
    if (!st.ok()) {
        std::fprintf(stderr, "%s: %s\n", kName, sqlite3_errmsg(db));
        return 1;
    }
    bind(st, q);
    if (f == Format::csv)
        std::puts(csv_header);
    long n = 0;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        ++n;
        row(st);
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", kName, sqlite3_errmsg(db));
        return 1;
    }
    return n > 0 ? 0 : 1;
}

int list_spots(sqlite3* db, const Query& q, Format f)
{
    const std::string sql =
        "SELECT utc, protocol, submode, call, locator, freq_hz, rf_hz, snr, drift, deep, frames,"
        " source, station, line" +
        q.from + q.where + " ORDER BY utc, id";
    const char* header =
        "utc,protocol,submode,call,locator,freq_hz,rf_hz,snr,drift,deep,frames,source,station,"
        "line";
    return each_row(db, sql, q, f, header, [f](station::Stmt& st) {
        const std::string utc = st.text(0), proto = st.text(1), sub = st.text(2), call = st.text(3),
                          loc = st.text(4);
        const double freq = st.real(5), snr = st.real(7);
        const bool no_rf = st.null(6);
        const double rf = st.real(6);
        if (f == Format::plain) {
            char rfs[32];
            if (no_rf)
                std::snprintf(rfs, sizeof rfs, "%12s", "-");
            else
                std::snprintf(rfs, sizeof rfs, "%12.1f", rf);
            std::printf("%s %4ld %s %7.1f  %s%s%s : %s%s%s\n", utc.c_str(), std::lround(snr), rfs,
                        freq, proto.c_str(), sub.empty() ? "" : " ", sub.c_str(), call.c_str(),
                        loc.empty() ? "" : " ", loc.c_str());
        } else if (f == Format::json) {
            nlohmann::ordered_json j;
            j["utc"] = utc;
            j["protocol"] = proto;
            j["submode"] = sub;
            j["call"] = call;
            j["locator"] = loc;
            j["freq_hz"] = freq;
            j["rf_hz"] = no_rf ? nlohmann::ordered_json() : nlohmann::ordered_json(rf);
            j["snr"] = snr;
            j["drift"] = st.real(8);
            j["deep"] = st.integer(9) != 0;
            j["frames"] = st.integer(10);
            j["source"] = st.text(11);
            j["station"] = st.text(12);
            j["line"] = st.text(13);
            std::puts(j.dump().c_str());
        } else {
            std::printf("%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,%lld,%s,%s,%s\n", utc.c_str(),
                        csv_field(proto).c_str(), csv_field(sub).c_str(), csv_field(call).c_str(),
                        csv_field(loc).c_str(), num(freq).c_str(), no_rf ? "" : num(rf).c_str(),
                        num(snr).c_str(), num(st.real(8)).c_str(), st.integer(9) != 0 ? 1 : 0,
                        static_cast<long long>(st.integer(10)), csv_field(st.text(11)).c_str(),
                        csv_field(st.text(12)).c_str(), csv_field(st.text(13)).c_str());
        }
    });
}

int summary(sqlite3* db, const Query& q, Format f)
{
    const std::string sql = "SELECT call, count(*), min(utc), max(utc), max(snr)" + q.from +
                            q.where + " GROUP BY call ORDER BY call";
    return each_row(db, sql, q, f, "call,spots,first,last,best_snr", [f](station::Stmt& st) {
        const std::string call = st.text(0), first = st.text(2), last = st.text(3);
        const long long count = static_cast<long long>(st.integer(1));
        const double best = st.real(4);
        if (f == Format::plain) {
            std::printf("%-12s %6lld  %s  %s  %4ld\n", call.c_str(), count, first.c_str(),
                        last.c_str(), std::lround(best));
        } else if (f == Format::json) {
            nlohmann::ordered_json j;
            j["call"] = call;
            j["spots"] = count;
            j["first"] = first;
            j["last"] = last;
            j["best_snr"] = best;
            std::puts(j.dump().c_str());
        } else {
            std::printf("%s,%lld,%s,%s,%s\n", csv_field(call).c_str(), count, first.c_str(),
                        last.c_str(), num(best).c_str());
        }
    });
}

}  // namespace

namespace {

int run_main(int argc, char** argv)
{
    enum {
        kDb = 1000,
        kCall,
        kSince,
        kUntil,
        kProtocol,
        kBand,
        kJson,
        kCsv,
        kSummary,
        kNow,
        kVersion
    };
    static const option longs[] = {
        {"db", required_argument, nullptr, kDb},
        {"call", required_argument, nullptr, kCall},
        {"since", required_argument, nullptr, kSince},
        {"until", required_argument, nullptr, kUntil},
        {"protocol", required_argument, nullptr, kProtocol},
        {"band", required_argument, nullptr, kBand},
        {"json", no_argument, nullptr, kJson},
        {"csv", no_argument, nullptr, kCsv},
        {"summary", no_argument, nullptr, kSummary},
        {"now", required_argument, nullptr, kNow},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::string db_path, call, protocol, since, until, band, now_text;
    bool json = false, csv = false, sum = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        switch (c) {
        case kDb: db_path = optarg; break;
        case kCall: call = optarg; break;
        case kSince: since = optarg; break;
        case kUntil: until = optarg; break;
        case kProtocol: protocol = optarg; break;
        case kBand: band = optarg; break;
        case kJson: json = true; break;
        case kCsv: csv = true; break;
        case kSummary: sum = true; break;
        case kNow: now_text = optarg; break;
        case 'h': usage(stdout); return 0;
        case kVersion: std::printf("%s (KAVRO Console) 1.0.0\n", kName); return 0;
        case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (db_path.empty())
        return usage_error("--db FILE is required");
    if (json && csv)
        return usage_error("--json and --csv exclude each other");
    double now = station::system_seconds();
    if (!now_text.empty() && !station::parse_iso_utc(now_text, now))
        return usage_error("--now: '" + now_text + "' is not an ISO time");
    Query q;
    std::vector<std::string> conds;
    if (!call.empty()) {
        for (char& ch : call)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        conds.push_back("call = ?");
        q.texts.push_back(call);
    }
    for (const auto& [opt, text, op] :
         {std::tuple<const char*, std::string, const char*>{"--since", since, "utc >= ?"},
          {"--until", until, "utc < ?"}}) {
        if (text.empty())
            continue;
        double t = 0;
        if (!parse_time(text, now, t))
            return usage_error(std::string(opt) + ": '" + text +
                               "' is neither an ISO time nor an age like 30m");
        conds.push_back(op);
        q.texts.push_back(station::iso_utc(t, 3));
    }
    if (!protocol.empty()) {
        for (char& ch : protocol)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        conds.push_back("protocol = ?");
        q.texts.push_back(protocol);
    }
    if (!band.empty()) {
        double lo = 0, hi = 0;
        if (!parse_band(band, lo, hi))
            return usage_error("--band: '" + band + "' is neither LO-HI in Hz nor a band name");
        conds.push_back("rf_hz BETWEEN ? AND ?");
        q.numbers = {lo, hi};
    }
    // A time range without a callsign reads the time index: without it the
    // planner may rather walk the whole callsign index for the grouping.
    if (call.empty() && (!since.empty() || !until.empty()))
        q.from = " FROM spots INDEXED BY spots_utc";
    for (size_t i = 0; i < conds.size(); ++i)
        q.where += (i == 0 ? " WHERE " : " AND ") + conds[i];

    station::StationDb db;
    std::string err;
    if (!db.open(db_path, err, station::StationDb::Mode::read_only)) {
        std::fprintf(stderr, "%s: %s\n", kName, err.c_str());
        return 1;
    }
    const Format f = json ? Format::json : csv ? Format::csv : Format::plain;
    return sum ? summary(db.handle(), q, f) : list_spots(db.handle(), q, f);
}

}  // namespace

int main(int argc, char** argv) { return cli_finish(kName, run_main(argc, argv)); }
