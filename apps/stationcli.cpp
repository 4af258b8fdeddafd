#include "apps/stationcli.h"

#include <cstdio>

namespace {

const char* key_of(int c)
{
    switch (c) {
    case kStationMyCall: return "my-call";
    case kStationMyLocator: return "my-locator";
    case kStationDial: return "dial";
    case kStationLog: return "log";
    case kStationDb: return "db";
    case kStationUdp: return "udp";
    case kStationReport: return "report";
    case kStationSpool: return "spool";
    default: return nullptr;
    }
}

}  // namespace

bool is_station_option(int c) { return c == kStationConfig || key_of(c) != nullptr; }

bool station_set(const char* prog, station_cli& sc, int c, const char* v)
{
    const std::string value = v ? v : "";
    if (c == kStationConfig) {
        if (value.empty()) {
            std::fprintf(stderr, "%s: --config: no file name\n", prog);
            return false;
        }
        sc.config = value;
        return true;
    }
    std::string reason;
    if (station::set_setting(sc.given, key_of(c), value, reason))
        return true;
    std::fprintf(stderr, "%s: --%s: %s\n", prog, key_of(c), reason.c_str());
    return false;
}

bool station_settings(const char* prog, const station_cli& sc, station::Settings& out)
{
    station::Settings file;
    std::string err;
    // The default file need not exist; one named by --config must.
    const std::string path = sc.config ? *sc.config : station::default_config_path();
    if (!path.empty() && !station::load_settings(path, file, err, !sc.config)) {
        std::fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return false;
    }
    out = station::merge(file, sc.given);
    return true;
}

bool station_wanted(const station::Settings& s) { return s.log || s.db || s.report || s.udp; }

void station_errors::say(const std::string& err)
{
    if (err.empty() || err == last_)
        return;
    std::fprintf(stderr, "%s\n", err.c_str());
    last_ = err;
}
