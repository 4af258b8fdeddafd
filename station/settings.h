#pragma once
// Station settings: own callsign, locator, dial frequency and where the
// station's record goes, from station.conf and the command line (the
// command line wins).
//
// station.conf is plain "key = value" lines; '#' starts a comment, blank
// lines are skipped. Keys: my-call, my-locator, dial, log, db, report, udp,
// spool. An unknown key, a line without '=', a key given twice or a value
// that does not parse is an error naming FILE:LINE.
#include <optional>
#include <string>

namespace station {

struct Settings {
    std::optional<std::string> my_call;
    std::optional<std::string> my_locator;
    std::optional<double> dial_hz;
    std::optional<std::string> log;     // decode log file
    std::optional<std::string> db;      // station database
    std::optional<std::string> report;  // "HOST:PORT", or "" for the network's collector
    std::optional<std::string> udp;     // logger datagrams, "HOST[:PORT]"
    std::optional<std::string> spool;   // report spool file when there is no database
};

// $XDG_CONFIG_HOME/kavro/station.conf, or ~/.config/kavro/station.conf when
// XDG_CONFIG_HOME is unset or empty; "" when neither that nor HOME is set.
std::string default_config_path();

// Reads path into out. A missing file is not an error when missing_ok (the
// default file need not exist); err then stays empty and out unchanged.
// false with err = "FILE:LINE: reason" (or "FILE: reason").
bool load_settings(const std::string& path, Settings& out, std::string& err,
                   bool missing_ok = false);

// One "key = value" line's value checked and stored; false with the reason.
// The command-line parsers use it too, so both check values alike.
bool set_setting(Settings& s, const std::string& key, const std::string& value,
                 std::string& reason);

// The file's settings with every value that the command line gives in its
// place.
Settings merge(const Settings& file, const Settings& command_line);

// Checks a callsign (letters, digits and '/', 3 to 12 characters) and a
// Maidenhead locator (4, 6 or 8 characters), upper-casing the callsign and
// the locator's field letters.
bool valid_call(std::string& call);
bool valid_locator(std::string& locator);

}  // namespace station
