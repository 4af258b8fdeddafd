#include "station/recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace station {

namespace {

// mkdir -p of the folders above a file.
void make_parents(const std::string& file)
{
    for (size_t i = 1; i < file.size(); ++i)
        if (file[i] == '/')
            ::mkdir(file.substr(0, i).c_str(), 0755);
}

}  // namespace

std::string default_spool_path()
{
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/kavro/report-spool.db";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/state/kavro/report-spool.db";
    return "";
}

bool Recorder::open(const RecorderConfig& cfg, std::string& err, int& exit_status)
{
    cfg_ = cfg;
    if (!cfg_.clock)
        cfg_.clock = system_seconds;
    const Settings& s = cfg_.settings;
    const std::string& p = cfg_.program;
    exit_status = 2;
    if (s.report && !cfg_.reports) {
        err = p + ": reports are not sent from here";
        return false;
    }
    if (s.report && (!s.my_call || !s.my_locator)) {
        err = p + ": --report needs --my-call and --my-locator";
        return false;
    }
    exit_status = 1;
    if (s.log) {
        log_ = std::make_unique<DecodeLog>();
        if (!log_->open(p, *s.log, err))
            return false;
    }
    if (s.db) {
        db_ = std::make_unique<StationDb>();
        if (!db_->open(*s.db, err)) {
            err = p + ": db " + err;
            return false;
        }
    }
    if (s.report) {
        StationDb* spool = db_.get();
        if (!spool) {
            const std::string path = s.spool ? *s.spool : default_spool_path();
            if (path.empty()) {
                err = p + ": no spool file for the reports (set --db, or HOME)";
                return false;
            }
            make_parents(path);
            spool_ = std::make_unique<StationDb>();
            if (!spool_->open(path, err)) {
                err = p + ": spool " + err;
                return false;
            }
            spool = spool_.get();
        }
        ReportOptions ro;
        ro.my_call = *s.my_call;
        ro.my_locator = *s.my_locator;
        ro.software = cfg_.software;
        ro.host = kPskCollectorHost;
        ro.port = kPskCollectorPort;
        if (!s.report->empty() && !split_host_port(*s.report, ro.host, ro.port)) {
            err = p + ": --report: '" + *s.report + "' is not HOST:PORT";
            exit_status = 2;
            return false;
        }
        ro.seed =
            cfg_.seeded ? cfg_.report_seed : report_seed(ro.my_call, ro.my_locator, cfg_.clock());
        reporter_ = std::make_unique<Reporter>();
        if (!reporter_->open(ro, *spool, cfg_.clock, err)) {
            err = p + ": " + err;
            return false;
        }
    }
    if (s.udp) {
        LoggerOptions lo;
        lo.port = kWsjtxPort;
        if (!split_host_port(*s.udp, lo.host, lo.port)) {
            err = p + ": --udp: '" + *s.udp + "' is not HOST[:PORT]";
            exit_status = 2;
            return false;
        }
        lo.my_call = s.my_call.value_or("");
        lo.my_locator = s.my_locator.value_or("");
        lo.dial_hz = s.dial_hz.value_or(0.0);
        lo.mode = cfg_.mode;
        lo.off_air = cfg_.off_air;
        logger_ = std::make_unique<LoggerUdp>();
        if (!logger_->open(lo, cfg_.clock, err)) {
            err = p + ": " + err;
            return false;
        }
    }
    exit_status = 0;
    return true;
}

bool Recorder::record(Spot& spot, std::string& err)
{
    const Settings& s = cfg_.settings;
    if (s.my_call && spot.station.empty())
        spot.station = *s.my_call;
    if (s.dial_hz && std::isnan(spot.rf_hz))
        spot.rf_hz = *s.dial_hz + spot.freq_hz;
    bool ok = true;
    err.clear();
    if (db_) {
        const bool spool = reporter_ && reporter_->wants(spot);
        if (!db_->insert(spot, spool, cfg_.clock(), err)) {
            err = cfg_.program + ": db " + err;
            ok = false;
        }
    } else if (reporter_ && !reporter_->add(spot, err)) {
        err = cfg_.program + ": spool " + err;
        ok = false;
    }
    if (log_)
        log_->append(spot);
    if (logger_)
        logger_->decode(spot);
    return ok;
}

bool Recorder::tick(std::string& err)
{
    err.clear();
    if (logger_)
        logger_->tick();
    if (reporter_) {
        reporter_->tick(err);
        if (!err.empty()) {
            err = cfg_.program + ": " + err;
            return false;
        }
    }
    return true;
}

bool Recorder::close(std::string& err)
{
    err.clear();
    bool ok = true;
    if (reporter_) {
        reporter_->finish(err);
        if (!err.empty()) {
            err = cfg_.program + ": " + err;
            ok = false;
        }
    }
    if (logger_)
        logger_->close();
    return ok;
}

}  // namespace station
