#pragma once
// Reception reports to PSK Reporter in its IPFIX-over-UDP format
// (enterprise number 30351): a receiver record (own callsign, locator,
// software) and one sender record per spot (callsign, frequency, SNR, mode,
// locator, source, frame time).
//
// Rules of the network: the templates in the first three datagrams of a run
// and then once an hour, at most one datagram per five minutes, each
// callsign at most once per five minutes, timers randomised so that stations
// do not send together, and one source port.
//
// Every report goes through the spool (StationDb's report_spool): a spot is
// spooled in the transaction that stores it, a datagram's records are
// claimed as a batch (with its sequence number) before the send and marked
// sent after it. A spot spooled but not claimed when the program dies is
// sent by the next run, once. A batch claimed but not marked sent (killed
// between the send and the mark, or the send failed) is sent again, as the
// same records under the same IPFIX sequence number, so that the collector
// can drop a copy that did arrive: reports are delivered at least once,
// and a second copy can only be that identical datagram.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "station/spot.h"
#include "station/stationdb.h"
#include "station/udpsock.h"

namespace station {

constexpr uint32_t kPskEnterprise = 30351;
constexpr const char* kPskCollectorHost = "report.pskreporter.info";
constexpr uint16_t kPskCollectorPort = 4739;
constexpr uint16_t kReceiverTemplate = 0x9992;
constexpr uint16_t kSenderTemplate = 0x9993;
constexpr double kReportInterval = 300.0;     // s between datagrams, at least
constexpr double kCallInterval = 300.0;       // s between reports of one callsign
constexpr double kTemplateInterval = 3600.0;  // s between templates after the first three
constexpr double kJitter = 60.0;              // s of random delay added to each timer
constexpr size_t kMaxDatagram = 1400;         // bytes: below any path's MTU

// Seconds since 1970; the programs use the system clock, tests a fake one.
using Clock = std::function<double()>;
double system_seconds();

// The reporter's seed when the program gives none: FNV-1a of the own callsign
// and locator, mixed with the start time in whole seconds. The timers depend
// only on it, so a run is reproducible from its seed, and two stations (or
// two runs) are not in step.
uint64_t report_seed(const std::string& call, const std::string& locator, double start);

struct ReportOptions {
    std::string my_call, my_locator;
    std::string software = "KAVRO Console";
    std::string host;  // numeric address or name, resolved once at open
    uint16_t port = kPskCollectorPort;
    uint64_t seed = 0;
    // Test seam: called after a datagram was sent and before it is marked
    // sent (a test kills the process here).
    std::function<void()> after_send;
};

struct ReportStats {
    int64_t datagrams = 0;      // sent without error
    int64_t records = 0;        // sender records in those
    int64_t failures = 0;       // sends that failed (their batch waits)
    int64_t skipped_call = 0;   // spots not spooled: callsign reported < 5 min ago
    int64_t skipped_no_rf = 0;  // spots not spooled: no RF frequency (no dial)
};

class Reporter {
public:
    // spool: the station database, or a spool file opened as one. Refuses
    // without own callsign and locator. false with err.
    bool open(const ReportOptions& opt, StationDb& spool, Clock clock, std::string& err);

    // Whether the spot is to be reported (an RF frequency, and its callsign
    // not queued in the last five minutes); counts the refusals.
    bool wants(const Spot& spot);
    // The time the spool row is queued at (the clock).
    double now() const { return clock_(); }
    // Spools a spot alone (no station database: the spool file).
    bool add(const Spot& spot, std::string& err);

    // Sends one datagram when its timer has run out. Returns whether one was
    // sent; err is set on a send or spool failure.
    bool tick(std::string& err);
    // At exit: one last datagram when the five-minute rule allows it.
    bool finish(std::string& err);

    const ReportStats& stats() const { return stats_; }
    double next_send() const { return next_send_; }
    uint16_t local_port() const { return sock_.local_port(); }
    uint32_t domain() const { return domain_; }

    // The datagram of a batch (exposed for the tests and the bench).
    std::vector<uint8_t> datagram(const Batch& b, bool templates) const;
    static size_t record_bytes(const SpoolRow& r);

private:
    bool send_due(std::string& err);
    double jitter();

    ReportOptions opt_;
    StationDb* spool_ = nullptr;
    Clock clock_;
    UdpSocket sock_;
    uint64_t rng_ = 0;
    int64_t owner_ = 0;
    uint32_t domain_ = 0;
    double start_ = 0, next_send_ = 0, last_attempt_ = -1, last_templates_ = -1;
    int64_t attempts_ = 0;
    ReportStats stats_;
};

}  // namespace station
