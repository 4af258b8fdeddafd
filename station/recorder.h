#pragma once
// The station's record in one object, for classicd and kavrolive: the
// decode log, the station database, the reports and the logger datagrams,
// each set up from the merged settings. A program calls record() for each
// spot before it prints it, tick() from its loop and close() at exit.
#include <memory>
#include <string>

#include "station/decodelog.h"
#include "station/pskreport.h"
#include "station/settings.h"
#include "station/stationdb.h"
#include "station/wsjtxudp.h"

namespace station {

struct RecorderConfig {
    std::string program;   // names the diagnostics: "kavrolive"
    Settings settings;     // merged: station.conf, then the command line
    bool reports = true;   // false: --report is not offered (classicd)
    bool off_air = false;  // the spots come from a recording
    std::string mode;      // the logger Status mode text
    std::string software = "KAVRO Console";
    Clock clock;          // empty: the system clock
    bool seeded = false;  // report_seed given below, else report_seed()
    uint64_t report_seed = 0;
};

class Recorder {
public:
    // Opens what the settings ask for. false with err ready to print (the
    // program exits 2 for a refused setting, e.g. --report without a
    // callsign, and 1 when a file or address cannot be opened).
    bool open(const RecorderConfig& cfg, std::string& err, int& exit_status);

    // Fills the spot's station and RF frequency (dial + freq_hz) and records
    // it: committed to the database (with its report spooled) before it
    // returns, appended to the log, sent to the logger. false when the
    // database did not take it (err says why; the log and the logger still
    // got it).
    bool record(Spot& spot, std::string& err);
    // Timers: the reporter's datagram, the logger's heartbeat. false with err
    // when a report could not be sent (it stays spooled).
    bool tick(std::string& err);
    // The last report datagram when the rate allows, the logger's Close.
    bool close(std::string& err);

    bool active() const { return log_ || db_ || reporter_ || logger_; }
    StationDb* db() { return db_.get(); }
    Reporter* reporter() { return reporter_.get(); }
    LoggerUdp* logger() { return logger_.get(); }

private:
    RecorderConfig cfg_;
    std::unique_ptr<DecodeLog> log_;
    std::unique_ptr<StationDb> db_, spool_;
    std::unique_ptr<Reporter> reporter_;
    std::unique_ptr<LoggerUdp> logger_;
};

// The spool file used by --report without --db:
// $XDG_STATE_HOME/kavro/report-spool.db, else ~/.local/state/kavro/...
std::string default_spool_path();

}  // namespace station
