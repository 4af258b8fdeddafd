#include "station/settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "station/udpsock.h"

namespace station {

namespace {

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// HOST:PORT, the port optional unless port_required.
bool host_port(const std::string& v, bool port_required, std::string& reason)
{
    std::string host;
    uint16_t port = 0;
    if (split_host_port(v, host, port) && (port != 0 || !port_required))
        return true;
    reason = "'" + v + (port_required ? "' is not HOST:PORT" : "' is not HOST[:PORT]");
    return false;
}

}  // namespace

std::string default_config_path()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/kavro/station.conf";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/kavro/station.conf";
    return "";
}

bool valid_call(std::string& call)
{
    if (call.size() < 3 || call.size() > 12)
        return false;
    bool digit = false;
    for (char& c : call) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (!(c >= 'A' && c <= 'Z') && c != '/')
            return false;
    }
    return digit;
}

bool valid_locator(std::string& loc)
{
    if (loc.size() != 4 && loc.size() != 6 && loc.size() != 8)
        return false;
    for (size_t i = 0; i < loc.size(); ++i) {
        const char c = loc[i];
        const size_t pair = i / 2;
        if (pair == 0) {
            const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (u < 'A' || u > 'R')
                return false;
            loc[i] = u;
        } else if (pair == 1 || pair == 3) {
            if (c < '0' || c > '9')
                return false;
        } else {
            const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l < 'a' || l > 'x')
                return false;
            loc[i] = l;
        }
    }
    return true;
}

bool set_setting(Settings& s, const std::string& key, const std::string& value, std::string& reason)
{
    if (key == "my-call") {
        std::string c = value;
        if (!valid_call(c)) {
            reason = "'" + value + "' is not a callsign";
            return false;
        }
        s.my_call = c;
    } else if (key == "my-locator") {
        std::string l = value;
        if (!valid_locator(l)) {
            reason = "'" + value + "' is not a Maidenhead locator (4, 6 or 8 characters)";
            return false;
        }
        s.my_locator = l;
    } else if (key == "dial") {
        char* end = nullptr;
        errno = 0;
        const double hz = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(hz) || hz < 0) {
            reason = "'" + value + "' is not a frequency in Hz";
            return false;
        }
        s.dial_hz = hz;
    } else if (key == "log" || key == "db" || key == "spool") {
        if (value.empty()) {
            reason = "no file name";
            return false;
        }
        (key == "log" ? s.log : key == "db" ? s.db : s.spool) = value;
    } else if (key == "report") {
        // "default" (or nothing) names the network's own collector.
        if (value.empty() || value == "default")
            s.report = "";
        else if (!host_port(value, true, reason))
            return false;
        else
            s.report = value;
    } else if (key == "udp") {
        if (!host_port(value, false, reason))
            return false;
        s.udp = value;
    } else {
        reason = "unknown key '" + key + "'";
        return false;
    }
    return true;
}

bool load_settings(const std::string& path, Settings& out, std::string& err, bool missing_ok)
{
    err.clear();
    std::ifstream in(path);
    if (!in) {
        if (missing_ok && errno == ENOENT)
            return true;
        err = path + ": " + std::strerror(errno);
        return false;
    }
    Settings s = out;
    std::set<std::string> seen;
    std::string raw;
    for (int n = 1; std::getline(in, raw); ++n) {
        const auto hash = raw.find('#');
        const std::string line = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (line.empty())
            continue;
        const std::string where = path + ":" + std::to_string(n) + ": ";
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            err = where + "expected 'key = value'";
            return false;
        }
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key.empty()) {
            err = where + "no key before '='";
            return false;
        }
        if (!seen.insert(key).second) {
            err = where + "'" + key + "' given twice";
            return false;
        }
        std::string reason;
        if (!set_setting(s, key, value, reason)) {
            err = where + reason;
            return false;
        }
    }
    if (in.bad()) {
        err = path + ": read error";
        return false;
    }
    out = s;
    return true;
}

Settings merge(const Settings& file, const Settings& cli)
{
    Settings m = file;
    auto take = [](auto& dst, const auto& src) {
        if (src)
            dst = src;
    };
    take(m.my_call, cli.my_call);
    take(m.my_locator, cli.my_locator);
    take(m.dial_hz, cli.dial_hz);
    take(m.log, cli.log);
    take(m.db, cli.db);
    take(m.report, cli.report);
    take(m.udp, cli.udp);
    take(m.spool, cli.spool);
    return m;
}

}  // namespace station
