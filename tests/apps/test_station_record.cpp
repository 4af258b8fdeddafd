// The station's record through classicd and kavrolive: a simulated recording
// decoded with the station options leaves every printed spot in the decode
// log, the station database (with its RF frequency), the logger datagrams
// and (kavrolive) the PSK Reporter data, all on loopback receivers; a plain
// run prints the same and leaves no file behind; refused settings exit 2.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/pskreport.h"
#include "station/receiver.h"
#include "station/stationdb.h"
#include "support/run_program.h"
#include "support/sim_recording.h"

namespace {

using stationtest::Collector;
using stationtest::Reader;
using stationtest::Receiver;
using testprog::lines;
using testprog::Outcome;
using testprog::slurp;

constexpr int kTimeout = 300;  // s: a fast file run of 80 s takes a few
constexpr double kDial = 10138700.0;
const std::string kStart = "2026-12-21T03:00:00";

// The program's own settings and state in folders of this case, so that no
// station.conf of the user's takes part.
std::string scratch(const std::string& name)
{
    const std::string dir = "station_record_" + name;
    std::system(
        ("rm -rf '" + dir + "' && mkdir -p '" + dir + "/config' '" + dir + "/state'").c_str());
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    return dir;
}

// Two OPERA frames (classicd decodes these), a KVL frame with its locator
// and a KVS frame, in 80 s of noise; written once per process.
std::string recording()
{
    static const std::string path = [] {
        const std::string p = "station_record.wav";
        const std::vector<kvsim::Signal> sig = {
            simrec::opera("F5ABC", 0.5, -15.0, 1420.0, 3.0),
            simrec::kavro("DL1ABC", "JO62", -15.0, 1580.0, 8.0),
            simrec::kavro("G4JNT", "", -15.0, 1650.0, 40.0),
            simrec::opera("PA3FXB", 0.5, -15.0, 1350.0, 45.0),
        };
        const std::string tmp = p + ".tmp" + std::to_string(getpid());
        simrec::render_file(simrec::config(12000, 80.0, false, 11), sig, tmp);
        EXPECT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
        return p;
    }();
    return path;
}

struct Program {
    const char* name;
    std::string path;
    std::vector<std::string> decode;  // the recording decoded
    bool reports;                     // --report offered
    std::set<std::string> calls;      // the spots expected
};

const std::vector<Program>& programs()
{
    static const std::vector<Program> p = {
        {"classicd", CLASSICD_PATH, {"-T", kStart, recording()}, false, {"F5ABC", "PA3FXB"}},
        {"kavrolive",
         KAVROLIVE_PATH,
         {"-i", recording(), "-F", "-T", kStart, "-t", "250"},
         true,
         {"F5ABC", "PA3FXB", "DL1ABC", "G4JNT"}},
    };
    return p;
}

Outcome run(const Program& p, const std::vector<std::string>& station)
{
    std::vector<std::string> args = station;
    args.insert(args.end(), p.decode.begin(), p.decode.end());
    return testprog::run_program(p.path, args, std::string("station_record_") + p.name + "_",
                                 kTimeout);
}

// Every file below dir, as paths from it.
void files_below(const std::string& dir, const std::string& at, std::vector<std::string>& out)
{
    DIR* d = opendir((dir + at).c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        if (stat((dir + at + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            files_below(dir, at + "/" + n, out);
        else
            out.push_back(at + "/" + n);
    }
    closedir(d);
}

// A logger Decode message: the fields the station's spots fill.
struct LoggerDecode {
    uint32_t ms;
    int32_t snr;
    uint32_t df;
    std::string mode, message;
    bool off_air;
};

// The logger datagrams in order: their types, and the Decode messages.
std::vector<uint32_t> logger_messages(Receiver& rx, std::vector<LoggerDecode>& decodes)
{
    std::vector<uint32_t> types;
    for (const auto& d : rx.drain()) {
        Reader r(d);
        EXPECT_EQ(r.u32(), 0xadbccbdau) << "magic";
        EXPECT_EQ(r.u32(), 3u) << "schema";
        types.push_back(r.u32());
        EXPECT_EQ(r.qtext(), "KAVRO") << "id";
        if (types.back() != 2)
            continue;
        LoggerDecode m{};
        EXPECT_EQ(r.u8(), 1) << "new";
        m.ms = r.u32();
        m.snr = static_cast<int32_t>(r.u32());
        r.f64();  // time offset
        m.df = r.u32();
        m.mode = r.qtext();
        m.message = r.qtext();
        EXPECT_EQ(r.u8(), 0) << "low confidence";
        m.off_air = r.u8() != 0;
        EXPECT_FALSE(r.more());
        decodes.push_back(m);
    }
    return types;
}

const std::vector<std::string> kStation = {"--my-call", "q6abc",  "--my-locator",
                                           "JN12ax",    "--dial", "10138700"};

}  // namespace

// Every spot in the log, the database, the logger datagrams and the reports,
// and kavrolog lists them; standard output as in a plain run.
TEST(StationRecord, EverySpotInEveryRecord)
{
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);
        const std::string dir = scratch(std::string("all_") + p.name);
        const Outcome plain = run(p, {});
        ASSERT_EQ(plain.status, 0) << plain.err;

        Receiver logger, collector;
        const std::string log = dir + "/spots.log", db = dir + "/station.db";
        std::vector<std::string> args = kStation;
        args.insert(args.end(), {"--log", log, "--db", db, "--udp",
                                 "127.0.0.1:" + std::to_string(logger.port())});
        if (p.reports)
            args.push_back("--report=127.0.0.1:" + std::to_string(collector.port()));
        const Outcome r = run(p, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out) << "the spot lines as without the record";
        EXPECT_EQ(r.err, plain.err);
        const std::vector<std::string> printed = lines(r.out);
        ASSERT_EQ(printed.size(), p.calls.size()) << r.out;

        // The database, through kavrolog: each printed line, in order.
        const Outcome q =
            testprog::run_program(KAVROLOG_PATH, {"--db", db, "--json"}, "station_record_");
        ASSERT_EQ(q.status, 0) << q.err;
        const std::vector<std::string> rows = lines(q.out);
        ASSERT_EQ(rows.size(), printed.size()) << q.out;
        std::map<std::string, nlohmann::json> by_call;
        for (size_t i = 0; i < rows.size(); ++i) {
            const nlohmann::json j = nlohmann::json::parse(rows[i]);
            EXPECT_EQ(j["line"], printed[i]);
            EXPECT_EQ(j["station"], "Q6ABC");
            EXPECT_EQ(j["source"], recording());
            EXPECT_EQ(j["frames"], 1);
            // KAVRO S and L carry theirs in the name.
            EXPECT_EQ(j["submode"], j["protocol"] == "OPERA" ? "05" : "");
            EXPECT_DOUBLE_EQ(j["rf_hz"].get<double>(), kDial + j["freq_hz"].get<double>());
            EXPECT_EQ(j["utc"].get<std::string>().rfind("2026-12-21T03:0", 0), 0u) << rows[i];
            EXPECT_NE(printed[i].find(j["call"].get<std::string>()), std::string::npos);
            by_call[j["call"]] = j;
        }
        std::set<std::string> calls;
        for (const auto& [call, j] : by_call)
            calls.insert(call);
        EXPECT_EQ(calls, p.calls);

        // The log: a line per spot, the frame start, the RF frequency, the spot.
        const std::vector<std::string> logged = lines(slurp(log));
        ASSERT_EQ(logged.size(), printed.size()) << slurp(log);
        for (size_t i = 0; i < logged.size(); ++i) {
            const nlohmann::json j = nlohmann::json::parse(rows[i]);
            char rf[32];
            std::snprintf(rf, sizeof rf, "%.1f", j["rf_hz"].get<double>());
            EXPECT_EQ(logged[i],
                      j["utc"].get<std::string>().substr(0, 21) + "Z " + rf + " " + printed[i]);
        }

        // The logger: Heartbeat, Status, a Decode per spot, Close.
        std::vector<LoggerDecode> decodes;
        const std::vector<uint32_t> types = logger_messages(logger, decodes);
        ASSERT_GE(types.size(), 3 + printed.size());
        EXPECT_EQ(types[0], 0u);
        EXPECT_EQ(types[1], 1u);
        EXPECT_EQ(types.back(), 6u);
        ASSERT_EQ(decodes.size(), printed.size());
        for (size_t i = 0; i < decodes.size(); ++i) {
            const nlohmann::json j = nlohmann::json::parse(rows[i]);
            const std::string loc = j["locator"];
            EXPECT_EQ(decodes[i].message,
                      j["call"].get<std::string>() + (loc.empty() ? "" : " " + loc));
            EXPECT_EQ(decodes[i].mode, j["protocol"]);
            EXPECT_EQ(decodes[i].snr, std::lround(j["snr"].get<double>()));
            EXPECT_EQ(decodes[i].df, std::lround(j["freq_hz"].get<double>()));
            EXPECT_TRUE(decodes[i].off_air);
            EXPECT_GE(decodes[i].ms, 3u * 3600 * 1000);
        }

        // The reports: one sender record per spot, at its RF frequency.
        const auto datagrams = collector.drain();
        if (!p.reports) {
            EXPECT_TRUE(datagrams.empty());
            continue;
        }
        Collector c;
        std::set<std::string> reported;
        for (const auto& d : datagrams) {
            const stationtest::Message m = c.parse(d);
            if (!m.data.count(station::kSenderTemplate))
                continue;
            for (const auto& rec : m.data.at(station::kSenderTemplate)) {
                const std::string call = rec.at("30351.1");
                reported.insert(call);
                ASSERT_TRUE(by_call.count(call)) << call;
                EXPECT_EQ(rec.at("30351.5"),
                          std::to_string(std::lround(by_call[call]["rf_hz"].get<double>())));
                EXPECT_EQ(rec.at("30351.10"), by_call[call]["protocol"]);
            }
            if (m.data.count(station::kReceiverTemplate)) {
                const auto& rr = m.data.at(station::kReceiverTemplate).at(0);
                EXPECT_EQ(rr.at("30351.2"), "Q6ABC");
                EXPECT_EQ(rr.at("30351.4"), "JN12ax");
            }
        }
        // At most one datagram per five minutes after a randomised first
        // timer (0 to 60 s): when it fell inside the run, the spots found
        // after that datagram wait in the spool for the next run.
        station::StationDb spool;
        std::string err;
        ASSERT_TRUE(spool.open(db, err, station::StationDb::Mode::read_only)) << err;
        EXPECT_EQ(static_cast<int64_t>(reported.size()) + spool.spool_waiting(),
                  static_cast<int64_t>(p.calls.size()));
        for (const std::string& call : reported)
            EXPECT_TRUE(p.calls.count(call)) << call;
    }
}

// Without any station option nothing is written: no log, database or spool.
TEST(StationRecord, PlainRunLeavesNoFile)
{
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);
        const std::string dir = scratch(std::string("plain_") + p.name);
        const Outcome r = run(p, kStation);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> made;
        files_below(dir, "", made);
        EXPECT_TRUE(made.empty()) << made.front();
    }
}

// Settings refused before anything is decoded or written: exit status 2 and
// one message.
TEST(StationRecord, RefusedSettings)
{
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string conf;  // station.conf, when not empty
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {"kavrolive", {"--report"}, "",
         "kavrolive: --report needs --my-call and --my-locator\n"},
        {"kavrolive", {"--my-call", "Q6ABC", "--report=127.0.0.1:4739"}, "",
         "kavrolive: --report needs --my-call and --my-locator\n"},
        {"kavrolive", {"--report=nowhere"}, "",
         "PROG: --report: 'nowhere' is not HOST:PORT\n"},
        {"classicd", {"--my-call", "Q"}, "", "PROG: --my-call: 'Q' is not a callsign\n"},
        {"kavrolive", {"--my-locator", "ZZ99"}, "",
         "PROG: --my-locator: 'ZZ99' is not a Maidenhead locator (4, 6 or 8 characters)\n"},
        {"classicd", {"--dial", "7 MHz"}, "", "PROG: --dial: '7 MHz' is not a frequency in Hz\n"},
        {"classicd", {"--udp", "127.0.0.1:port"}, "",
         "PROG: --udp: '127.0.0.1:port' is not HOST[:PORT]\n"},
        {"kavrolive", {"--log", ""}, "", "PROG: --log: no file name\n"},
        {"classicd", {}, "my-call = Q6ABC\ncolour = red\n",
         "PROG: CONF:2: unknown key 'colour'\n"},
        {"kavrolive", {"--config", "missing.conf"}, "",
         "PROG: missing.conf: No such file or directory\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Program& p = programs()[std::string(c.program) == "classicd" ? 0 : 1];
        const std::string dir = scratch("refused");
        const std::string conf = dir + "/config/kavro/station.conf";
        if (!c.conf.empty()) {
            mkdir((dir + "/config/kavro").c_str(), 0755);
            std::ofstream(conf) << c.conf;
        }
        const Outcome r = run(p, c.args);
        SCOPED_TRACE(std::string(c.program) + " " + testprog::args_label(c.args));
        std::string msg = c.message;
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"PROG", p.path}, {"CONF", conf}})
            if (const auto at = msg.find(from); at != std::string::npos)
                msg.replace(at, from.size(), to);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, msg);
        EXPECT_EQ(r.out, "");
    }
}

// station.conf gives what the command line does not; the command line wins.
TEST(StationRecord, SettingsFileUnderTheCommandLine)
{
    const Program& p = programs()[0];
    const std::string dir = scratch("conf");
    mkdir((dir + "/config/kavro").c_str(), 0755);
    const std::string db = dir + "/station.db";
    std::ofstream(dir + "/config/kavro/station.conf")
        << "# the station\nmy-call = Q6ABC\ndial = 1000000\ndb = " << db
        << "\nreport = default   # kavrolive's only\n";
    const Outcome r = run(p, {"--dial", "2000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Outcome q =
        testprog::run_program(KAVROLOG_PATH, {"--db", db, "--json"}, "station_record_");
    const std::vector<std::string> rows = lines(q.out);
    ASSERT_EQ(rows.size(), p.calls.size()) << q.out << q.err;
    for (const std::string& row : rows) {
        const nlohmann::json j = nlohmann::json::parse(row);
        EXPECT_EQ(j["station"], "Q6ABC");
        EXPECT_DOUBLE_EQ(j["rf_hz"].get<double>(), 2000000.0 + j["freq_hz"].get<double>());
    }
}

// Ctrl-C ends a run at real speed: the logger still gets its Close, and the
// run's status is that of a finished run.
TEST(StationRecord, CtrlCClosesTheRecord)
{
    const std::string dir = scratch("ctrl_c");
    const std::string quiet = dir + "/quiet.wav";
    simrec::render_file(simrec::config(12000, 20.0, false, 3), {}, quiet);
    Receiver logger;
    const std::string cmd = "timeout --preserve-status -s INT 2 " +
                            testprog::quote(KAVROLIVE_PATH) + " -i " + testprog::quote(quiet) +
                            " -P 1 --my-call Q6ABC --db " + testprog::quote(dir + "/station.db") +
                            " --udp 127.0.0.1:" + std::to_string(logger.port()) + " >/dev/null 2>" +
                            testprog::quote(dir + "/err");
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(dir + "/err");
    std::vector<LoggerDecode> decodes;
    const std::vector<uint32_t> types = logger_messages(logger, decodes);
    EXPECT_EQ(types, (std::vector<uint32_t>{0, 1, 6})) << "Heartbeat, Status, Close";
}

// An I/Q capture: the RF frequency is the dial plus the offset from the
// centre, below it too.
TEST(StationRecord, IqOffsetFromTheCentre)
{
    const std::string dir = scratch("iq");
    const std::string iq = dir + "/capture.wav", db = dir + "/station.db";
    simrec::render_file(simrec::config(12000, 40.0, true, 5),
                        {simrec::opera("F5ABC", 0.5, -15.0, -150.0, 3.0)}, iq);
    const Outcome r = testprog::run_program(
        CLASSICD_PATH, {"-i", "-T", kStart, "--dial", "475000", "--db", db, iq}, "station_record_",
        kTimeout);
    ASSERT_EQ(r.status, 0) << r.err;
    const Outcome q =
        testprog::run_program(KAVROLOG_PATH, {"--db", db, "--json"}, "station_record_");
    const std::vector<std::string> rows = lines(q.out);
    ASSERT_EQ(rows.size(), 1u) << q.out << q.err;
    const nlohmann::json j = nlohmann::json::parse(rows[0]);
    EXPECT_NEAR(j["freq_hz"].get<double>(), -150.0, 3.0);
    EXPECT_DOUBLE_EQ(j["rf_hz"].get<double>(), 475000.0 + j["freq_hz"].get<double>());
    EXPECT_EQ(j["line"], lines(r.out).at(0));
}
