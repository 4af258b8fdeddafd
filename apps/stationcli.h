#pragma once
// The station options that classicd and kavrolive share (--my-call,
// --my-locator, --dial, --log, --db, --udp, --config; kavrolive also
// --report and --spool): long names only, stored as station settings and
// merged over station.conf.
#include <getopt.h>

#include <optional>
#include <string>

#include "station/recorder.h"
#include "station/settings.h"

// getopt_long codes of the station options, above every short letter.
enum station_option : int {
    kStationMyCall = 256,
    kStationMyLocator,
    kStationDial,
    kStationLog,
    kStationDb,
    kStationUdp,
    kStationConfig,
    kStationReport,
    kStationSpool,
};

// The entries of both programs' getopt_long tables (kavrolive adds --report
// and --spool).
// clang-format off
#define KV_STATION_LONG_OPTIONS                                    \
    {"my-call", required_argument, nullptr, kStationMyCall},       \
    {"my-locator", required_argument, nullptr, kStationMyLocator}, \
    {"dial", required_argument, nullptr, kStationDial},            \
    {"log", required_argument, nullptr, kStationLog},              \
    {"db", required_argument, nullptr, kStationDb},                \
    {"udp", required_argument, nullptr, kStationUdp},              \
    {"config", required_argument, nullptr, kStationConfig}
// clang-format on

// The station options of one command line.
struct station_cli {
    station::Settings given;            // as the command line gave them
    std::optional<std::string> config;  // --config FILE
};

bool is_station_option(int c);

// One station option c with its value v (null: none given). false after the
// message "<prog>: --name: reason" (a usage error, exit status 2).
bool station_set(const char* prog, station_cli& sc, int c, const char* v);

// station.conf (--config FILE, else the default file when it exists) with
// the command line's values in place of its own. false after the message
// (exit status 2).
bool station_settings(const char* prog, const station_cli& sc, station::Settings& out);

// Whether any of the station's outputs is asked for: the log, the database,
// the reports or the logger datagrams.
bool station_wanted(const station::Settings& s);

// The recorder's message on standard error, once for each new text.
class station_errors {
public:
    void say(const std::string& err);

private:
    std::string last_;
};
