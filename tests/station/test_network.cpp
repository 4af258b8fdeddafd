// The datagrams on loopback, parsed field by field: the logger messages, the
// IPFIX reports against their templates; the rate rules under a fake clock;
// the spool across a killed process and a receiver that is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>

#include "receiver.h"
#include "spots.h"
#include "station/pskreport.h"
#include "station/recorder.h"
#include "station/sql.h"
#include "station/stationdb.h"
#include "station/wsjtxudp.h"

namespace {

using stationtest::Collector;
using stationtest::kT0;
using stationtest::Reader;
using stationtest::Receiver;
using stationtest::spot;

std::string fresh(const std::string& name)
{
    for (const char* ext : {"", "-wal", "-shm"})
        std::remove((name + ext).c_str());
    return name;
}

// The logger header: magic, schema, type, id.
void expect_header(Reader& r, uint32_t type)
{
    EXPECT_EQ(r.u32(), 0xadbccbdau);
    EXPECT_EQ(r.u32(), 3u);
    EXPECT_EQ(r.u32(), type);
    EXPECT_EQ(r.qtext(), "KAVRO");
}

TEST(LoggerUdp, HeartbeatStatusDecodeClose)
{
    Receiver rx;
    double now = kT0;
    station::LoggerOptions o;
    o.host = "127.0.0.1";
    o.port = rx.port();
    o.my_call = "DL1ABC";
    o.my_locator = "JO62qm";
    o.dial_hz = 10138700;
    o.mode = "OPERA";
    o.off_air = true;
    station::LoggerUdp udp;
    std::string err;
    ASSERT_TRUE(udp.open(
        o, [&] { return now; }, err))
        << err;

    auto hb = rx.next();
    {
        Reader r(hb);
        expect_header(r, 0);
        EXPECT_EQ(r.u32(), 3u) << "maximum schema";
        EXPECT_EQ(r.qtext(), "1.0.0");
        EXPECT_EQ(r.qtext(), "");
        EXPECT_FALSE(r.more());
    }
    auto st = rx.next();
    {
        Reader r(st);
        expect_header(r, 1);
        EXPECT_EQ(r.u64(), 10138700u) << "dial";
        EXPECT_EQ(r.qtext(), "OPERA");
        EXPECT_EQ(r.qtext(), "") << "DX call";
        EXPECT_EQ(r.qtext(), "") << "report";
        EXPECT_EQ(r.qtext(), "OPERA") << "Tx mode";
        EXPECT_EQ(r.u8(), 0) << "Tx enabled";
        EXPECT_EQ(r.u8(), 0) << "transmitting";
        EXPECT_EQ(r.u8(), 1) << "decoding";
        EXPECT_EQ(r.u32(), 0u) << "Rx DF";
        EXPECT_EQ(r.u32(), 0u) << "Tx DF";
        EXPECT_EQ(r.qtext(), "DL1ABC");
        EXPECT_EQ(r.qtext(), "JO62qm");
        EXPECT_EQ(r.qtext(), "") << "DX grid";
        EXPECT_EQ(r.u8(), 0) << "watchdog";
        EXPECT_EQ(r.qtext(), "") << "sub-mode";
        EXPECT_EQ(r.u8(), 0) << "fast mode";
        EXPECT_EQ(r.u8(), 0) << "special operation";
        EXPECT_EQ(r.u32(), 0xffffffffu) << "frequency tolerance";
        EXPECT_EQ(r.u32(), 0xffffffffu) << "T/R period";
        EXPECT_EQ(r.qtext(), "") << "configuration";
        EXPECT_EQ(r.qtext(), "") << "Tx message";
        EXPECT_FALSE(r.more());
    }

    struct Case {
        station::Spot s;
        uint32_t ms;
        int32_t snr;
        double dt;
        uint32_t df;
        const char* message;
    };
    station::Spot kvl = spot("G4JNT", kT0 + 3.25, 1399.6, "KAVRO L", "JO01");
    kvl.snr = -21.4;
    station::Spot iq = spot("PA3FXB", kT0 + 0.5, -250.0, "PI4");
    iq.snr = 3.6;
    const Case cases[] = {
        {kvl, (3 * 3600 + 15 * 60 + 5) * 1000u, -21, 0.25, 1400, "G4JNT JO01"},
        {iq, (3 * 3600 + 15 * 60 + 2) * 1000u, 4, 0.5, 0, "PA3FXB"},
    };
    for (const Case& c : cases) {
        udp.decode(c.s);
        auto d = rx.next();
        Reader r(d);
        expect_header(r, 2);
        EXPECT_EQ(r.u8(), 1) << "new";
        EXPECT_EQ(r.u32(), c.ms) << "time of day";
        EXPECT_EQ(static_cast<int32_t>(r.u32()), c.snr);
        EXPECT_DOUBLE_EQ(r.f64(), c.dt);
        EXPECT_EQ(r.u32(), c.df);
        EXPECT_EQ(r.qtext(), c.s.protocol);
        EXPECT_EQ(r.qtext(), c.message);
        EXPECT_EQ(r.u8(), 0) << "low confidence";
        EXPECT_EQ(r.u8(), 1) << "off air";
        EXPECT_FALSE(r.more());
    }

    now += 14.9;
    udp.tick();
    EXPECT_TRUE(rx.next(50).empty()) << "no heartbeat before 15 s";
    now += 0.2;
    udp.tick();
    auto hb2 = rx.next();
    EXPECT_EQ(hb2, hb) << "the same heartbeat again";
    udp.close();
    auto cl = rx.next();
    Reader r(cl);
    expect_header(r, 6);
    EXPECT_FALSE(r.more());
    udp.close();
    EXPECT_TRUE(rx.next(50).empty()) << "Close once";
}

// A reporter over a station database, on a fake clock.
struct Station {
    std::string path;
    double now = kT0;
    station::StationDb db;
    station::Reporter rep;

    bool open(const std::string& p, uint16_t port, uint64_t seed = 42,
              std::function<void()> after_send = {}, bool clean = true)
    {
        path = clean ? fresh(p) : p;
        std::string err;
        if (!db.open(path, err, station::StationDb::Mode::write, false)) {
            ADD_FAILURE() << err;
            return false;
        }
        station::ReportOptions o;
        o.my_call = "DL1ABC";
        o.my_locator = "JO62qm";
        o.software = "KAVRO Console 1.0.0";
        o.host = "127.0.0.1";
        o.port = port;
        o.seed = seed;
        o.after_send = std::move(after_send);
        if (!rep.open(
                o, db, [this] { return now; }, err)) {
            ADD_FAILURE() << err;
            return false;
        }
        return true;
    }
    void add(const std::string& call, double rf = 10140000)
    {
        station::Spot s = spot(call, now - 40, 1500, "OPERA", "JO01");
        s.rf_hz = rf;
        std::string err;
        const bool want = rep.wants(s);
        ASSERT_TRUE(db.insert(s, want, now, err)) << err;
    }
    // Ticks once a second of fake time up to until; the datagrams sent.
    int run_until(double until)
    {
        int sent = 0;
        std::string err;
        for (; now < until; now += 1)
            sent += rep.tick(err) ? 1 : 0;
        return sent;
    }
};

TEST(PskReport, DatagramsParseAgainstTheirTemplates)
{
    Receiver rx;
    Station st;
    ASSERT_TRUE(st.open("rep_fields.db", rx.port()));
    st.add("G4JNT");
    st.add("PA3FXB", 7039900.4);
    ASSERT_EQ(st.run_until(kT0 + 120), 1);
    uint16_t from = 0;
    auto d = rx.next(500, &from);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(from, st.rep.local_port());
    EXPECT_LE(d.size(), station::kMaxDatagram);
    Collector c;
    const auto m = c.parse(d);
    EXPECT_TRUE(m.had_templates);
    EXPECT_EQ(m.seq, 0u);
    EXPECT_EQ(m.domain, st.rep.domain());
    EXPECT_GE(m.export_time, static_cast<uint32_t>(kT0));
    // The templates as documented: enterprise 30351, the field ids and sizes.
    using F = stationtest::Field;
    const std::vector<F> receiver = {{2, 0xffff, 30351}, {4, 0xffff, 30351}, {8, 0xffff, 30351}};
    const std::vector<F> sender = {{1, 0xffff, 30351},  {5, 4, 30351},      {6, 1, 30351},
                                   {10, 0xffff, 30351}, {3, 0xffff, 30351}, {11, 1, 30351},
                                   {150, 4, 0}};
    auto same = [](const std::vector<F>& a, const std::vector<F>& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].length != b[i].length ||
                a[i].enterprise != b[i].enterprise)
                return false;
        return true;
    };
    EXPECT_TRUE(same(c.templates[0x9992], receiver));
    EXPECT_TRUE(same(c.templates[0x9993], sender));
    EXPECT_EQ(c.scope[0x9992], 0);
    ASSERT_EQ(m.data.at(0x9992).size(), 1u);
    const auto& rr = m.data.at(0x9992)[0];
    EXPECT_EQ(rr.at("30351.2"), "DL1ABC");
    EXPECT_EQ(rr.at("30351.4"), "JO62qm");
    EXPECT_EQ(rr.at("30351.8"), "KAVRO Console 1.0.0");
    ASSERT_EQ(m.data.at(0x9993).size(), 2u);
    const auto& s0 = m.data.at(0x9993)[0];
    EXPECT_EQ(s0.at("30351.1"), "G4JNT");
    EXPECT_EQ(s0.at("30351.5"), "10140000");
    EXPECT_EQ(s0.at("30351.6"), std::to_string(static_cast<uint8_t>(-18)));
    EXPECT_EQ(s0.at("30351.10"), "OPERA");
    EXPECT_EQ(s0.at("30351.3"), "JO01");
    EXPECT_EQ(s0.at("30351.11"), "1");
    EXPECT_EQ(s0.at("150"), std::to_string(static_cast<uint32_t>(kT0 - 40)));
    EXPECT_EQ(m.data.at(0x9993)[1].at("30351.5"), "7039900");
}

TEST(PskReport, RateTemplatesAndCallsignRulesOnAFakeClock)
{
    Receiver rx;
    Station st;
    ASSERT_TRUE(st.open("rep_rate.db", rx.port()));
    Collector c;
    std::vector<double> sent_at;
    std::vector<bool> templates;
    // Two hours; a new callsign every 20 s and DL0OLD again every 20 s.
    int k = 0;
    for (double end = kT0 + 2 * 3600; st.now < end; st.now += 1) {
        if (static_cast<long>(st.now - kT0) % 20 == 0) {
            st.add("K" + std::to_string(k++) + "XY");
            st.add("DL0OLD");
        }
        std::string err;
        if (st.rep.tick(err)) {
            auto d = rx.next();
            ASSERT_FALSE(d.empty());
            const auto m = c.parse(d);
            sent_at.push_back(st.now);
            templates.push_back(m.had_templates);
        }
        ASSERT_EQ(err, "");
    }
    ASSERT_GE(sent_at.size(), 20u);
    for (size_t i = 1; i < sent_at.size(); ++i) {
        EXPECT_GE(sent_at[i] - sent_at[i - 1], station::kReportInterval) << "datagram " << i;
        EXPECT_LT(sent_at[i] - sent_at[i - 1], station::kReportInterval + station::kJitter + 1);
    }
    // Templates: the first three, then the first after an hour has passed.
    for (size_t i = 0; i < templates.size(); ++i) {
        const bool hour =
            sent_at[i] - sent_at[2] >= 3600 && (i == 0 || sent_at[i - 1] - sent_at[2] < 3600);
        EXPECT_EQ(templates[i], i < 3 || hour) << "datagram " << i;
    }
    // DL0OLD: once per five minutes of queueing.
    const int64_t olds = [&] {
        station::Stmt q(st.db.handle(), "SELECT count(*) FROM report_spool WHERE call='DL0OLD'");
        q.step();
        return q.integer(0);
    }();
    EXPECT_EQ(olds, 2 * 3600 / 300);
    EXPECT_EQ(st.rep.stats().skipped_call, k - olds);
}

TEST(PskReport, TimersFollowTheSeedOnly)
{
    Receiver rx;
    Station a, b, c;
    ASSERT_TRUE(a.open("rep_seed_a.db", rx.port(), 1234));
    ASSERT_TRUE(b.open("rep_seed_b.db", rx.port(), 1234));
    ASSERT_TRUE(c.open("rep_seed_c.db", rx.port(), 999));
    EXPECT_EQ(a.rep.next_send(), b.rep.next_send());
    EXPECT_NE(a.rep.next_send(), c.rep.next_send());
    EXPECT_GE(a.rep.next_send(), kT0);
    EXPECT_LT(a.rep.next_send(), kT0 + station::kJitter);
    EXPECT_NE(station::report_seed("DL1ABC", "JO62", kT0),
              station::report_seed("G4JNT", "JO62", kT0));
    EXPECT_NE(station::report_seed("DL1ABC", "JO62", kT0),
              station::report_seed("DL1ABC", "JO62", kT0 + 1));
}

TEST(PskReport, RefusedWithoutOwnCallOrLocator)
{
    station::StationDb db;
    std::string err;
    ASSERT_TRUE(db.open(fresh("rep_refuse.db"), err)) << err;
    for (int which = 0; which < 2; ++which) {
        station::ReportOptions o;
        o.host = "127.0.0.1";
        o.port = 9;
        (which == 0 ? o.my_call : o.my_locator) = which == 0 ? "DL1ABC" : "JO62";
        station::Reporter r;
        EXPECT_FALSE(r.open(o, db, {}, err));
        EXPECT_EQ(err, "reports need the own callsign and locator (--my-call, --my-locator)");
    }
    station::RecorderConfig cfg;
    cfg.program = "kavrolive";
    cfg.settings.report = "127.0.0.1:9";
    cfg.settings.my_call = "DL1ABC";
    station::Recorder rec;
    int status = 0;
    EXPECT_FALSE(rec.open(cfg, err, status));
    EXPECT_EQ(err, "kavrolive: --report needs --my-call and --my-locator");
    EXPECT_EQ(status, 2);
}

// The records a collector keeps when it drops a message whose domain and
// sequence number it has seen already.
std::multiset<std::string> collect(const std::vector<std::vector<uint8_t>>& datagrams,
                                   int* copies = nullptr)
{
    Collector c;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::multiset<std::string> calls;
    for (const auto& d : datagrams) {
        const auto m = c.parse(d);
        if (!seen.insert({m.domain, m.seq}).second) {
            if (copies)
                ++*copies;
            continue;
        }
        if (m.data.count(0x9993))
            for (const auto& r : m.data.at(0x9993))
                calls.insert(r.at("30351.1"));
    }
    return calls;
}

TEST(PskReport, KilledBetweenCommitAndSendIsSentOnceByTheNextRun)
{
    Receiver rx;
    const std::string path = fresh("rep_kill_commit.db");
    const int status = stationtest::in_child([&] {
        Station st;
        if (!st.open(path, rx.port(), 5, {}, false))
            _exit(3);
        st.add("G4JNT");
        st.add("PA3FXB");
        kill(getpid(), SIGKILL);  // committed, never sent
    });
    EXPECT_EQ(status, -1) << "the child was killed";
    EXPECT_TRUE(rx.next(100).empty());
    Station next;
    next.now = kT0 + 600;
    ASSERT_TRUE(next.open(path, rx.port(), 6, {}, false));
    next.run_until(kT0 + 600 + 3 * 3600);
    const auto got = rx.drain();
    int copies = 0;
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(collect(got, &copies), (std::multiset<std::string>{"G4JNT", "PA3FXB"}));
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(next.db.spool_waiting(), 0);
}

TEST(PskReport, KilledBetweenSendAndMarkSendsTheSameDatagramAgain)
{
    Receiver rx;
    const std::string path = fresh("rep_kill_send.db");
    const int status = stationtest::in_child([&] {
        Station st;
        if (!st.open(
                path, rx.port(), 5, [] { kill(getpid(), SIGKILL); }, false))
            _exit(3);
        st.add("G4JNT");
        st.run_until(kT0 + 120);
        _exit(4);  // not reached: killed after the send
    });
    EXPECT_EQ(status, -1);
    Station next;
    next.now = kT0 + 600;
    ASSERT_TRUE(next.open(path, rx.port(), 6, {}, false));
    next.add("PA3FXB");
    next.run_until(kT0 + 600 + 3 * 3600);
    const auto got = rx.drain();
    ASSERT_EQ(got.size(), 3u) << "the killed send, its copy, the new spot";
    Collector c1, c2;
    const auto first = c1.parse(got[0]), again = c2.parse(got[1]);
    EXPECT_EQ(again.seq, first.seq);
    EXPECT_EQ(again.domain, first.domain);
    EXPECT_EQ(again.export_time, first.export_time);
    EXPECT_EQ(again.data.at(0x9993), first.data.at(0x9993)) << "the same records";
    int copies = 0;
    EXPECT_EQ(collect(got, &copies), (std::multiset<std::string>{"G4JNT", "PA3FXB"}));
    EXPECT_EQ(copies, 1) << "one copy, dropped by its sequence number";
    EXPECT_EQ(next.db.spool_waiting(), 0);
}

TEST(PskReport, ReceiverDownKeepsTheBatchUntilItIsBack)
{
    uint16_t port = 0;
    {
        Receiver probe;
        port = probe.port();
    }  // a free port, then nobody there
    Station st;
    ASSERT_TRUE(st.open("rep_down.db", port));
    st.add("G4JNT");
    std::string err;
    st.now = st.rep.next_send();
    EXPECT_FALSE(st.rep.tick(err));
    EXPECT_EQ(err, "report: Connection refused");
    EXPECT_EQ(st.rep.stats().failures, 1);
    EXPECT_EQ(st.db.spool_waiting(), 1);
    Receiver rx(port);
    st.add("PA3FXB");
    st.run_until(st.rep.next_send() + 1);
    st.run_until(st.rep.next_send() + 1);
    const auto got = rx.drain();
    EXPECT_EQ(collect(got), (std::multiset<std::string>{"G4JNT", "PA3FXB"}));
    EXPECT_EQ(st.db.spool_waiting(), 0);
}

TEST(Recorder, EverySpotInLogDatabaseLoggerAndReports)
{
    Receiver logger_rx, report_rx;
    station::RecorderConfig cfg;
    cfg.program = "kavrolive";
    cfg.off_air = true;
    cfg.mode = "OPERA";
    cfg.seeded = true;
    cfg.report_seed = 3;
    double now = kT0;
    cfg.clock = [&] { return now; };
    auto& s = cfg.settings;
    s.my_call = "DL1ABC";
    s.my_locator = "JO62qm";
    s.dial_hz = 10138700;
    s.log = "rec_all.log";
    std::remove(s.log->c_str());
    s.db = fresh("rec_all.db");
    s.report = "127.0.0.1:" + std::to_string(report_rx.port());
    s.udp = "127.0.0.1:" + std::to_string(logger_rx.port());
    station::Recorder rec;
    std::string err;
    int status = -1;
    ASSERT_TRUE(rec.open(cfg, err, status)) << err;
    EXPECT_EQ(status, 0);
    station::Spot a = spot("G4JNT", kT0 - 40, 1400, "KAVRO L", "JO01");
    station::Spot b = spot("PA3FXB", kT0 - 30, 800, "PI4");
    a.station.clear();
    ASSERT_TRUE(rec.record(a, err)) << err;
    ASSERT_TRUE(rec.record(b, err)) << err;
    EXPECT_DOUBLE_EQ(a.rf_hz, 10140100);
    EXPECT_EQ(a.station, "DL1ABC");
    now += 5;
    ASSERT_TRUE(rec.close(err)) << err;
    // Log.
    std::ifstream log(*s.log);
    std::string l1, l2;
    std::getline(log, l1);
    std::getline(log, l2);
    EXPECT_EQ(l1, "2026-12-21T03:14:22.0Z 10140100.0 " + a.line);
    EXPECT_EQ(l2, "2026-12-21T03:14:32.0Z 10139500.0 " + b.line);
    // Database.
    station::Stmt q(rec.db()->handle(), "SELECT call, rf_hz, station FROM spots ORDER BY id");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(q.text(0), "G4JNT");
    EXPECT_DOUBLE_EQ(q.real(1), 10140100);
    EXPECT_EQ(q.text(2), "DL1ABC");
    // Logger: heartbeat, status, two decodes, close.
    const auto msgs = logger_rx.drain();
    ASSERT_EQ(msgs.size(), 5u);
    std::vector<uint32_t> types;
    for (const auto& m : msgs) {
        Reader r(m);
        r.u32();
        r.u32();
        types.push_back(r.u32());
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{0, 1, 2, 2, 6}));
    // Reports: the datagram sent at close.
    EXPECT_EQ(collect(report_rx.drain()), (std::multiset<std::string>{"G4JNT", "PA3FXB"}));
}

TEST(Recorder, ReportsWithoutDatabaseGoThroughTheSpoolFile)
{
    Receiver rx;
    station::RecorderConfig cfg;
    cfg.program = "kavrolive";
    cfg.seeded = true;
    double now = kT0;
    cfg.clock = [&] { return now; };
    cfg.settings.my_call = "DL1ABC";
    cfg.settings.my_locator = "JO62";
    cfg.settings.dial_hz = 7038600;
    cfg.settings.spool = fresh("rec_spool.db");
    cfg.settings.report = "127.0.0.1:" + std::to_string(rx.port());
    std::string err;
    int status = -1;
    {
        station::Recorder rec;
        ASSERT_TRUE(rec.open(cfg, err, status)) << err;
        station::Spot s = spot("G4JNT", kT0 - 40);
        ASSERT_TRUE(rec.record(s, err)) << err;
        // No close: the run ends without sending (as if killed).
    }
    EXPECT_TRUE(rx.next(100).empty());
    now += 600;
    station::Recorder again;
    ASSERT_TRUE(again.open(cfg, err, status)) << err;
    ASSERT_TRUE(again.close(err)) << err;
    EXPECT_EQ(collect(rx.drain()), (std::multiset<std::string>{"G4JNT"}));
}

}  // namespace
