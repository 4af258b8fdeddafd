#include "station/spot.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace station {

std::string iso_utc(double t, int decimals)
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > 3)
        decimals = 3;
    const double whole = std::floor(t);
    const std::time_t secs = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (decimals > 0) {
        static const int kScale[] = {1, 10, 100, 1000};
        // Half a microsecond of slack, so that .3 stored as .29999... reads .3.
        long frac = static_cast<long>(((t - whole) + 5e-7) * kScale[decimals]);
        if (frac >= kScale[decimals])
            frac = kScale[decimals] - 1;
        n += std::snprintf(buf + n, sizeof buf - n, ".%0*ld", decimals, frac);
    }
    std::snprintf(buf + n, sizeof buf - n, "Z");
    return buf;
}

bool parse_iso_utc(const std::string& text, double& t)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, consumed = 0;
    double s = 0.0;
    const char* p = text.c_str();
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10)
        return false;
    p += consumed;
    if (*p == 'T' || *p == ' ') {
        ++p;
        if (std::sscanf(p, "%2d:%2d%n", &h, &mi, &consumed) != 2 || consumed != 5)
            return false;
        p += consumed;
        if (*p == ':') {
            ++p;
            char* end = nullptr;
            if (*p < '0' || *p > '9')
                return false;
            s = std::strtod(p, &end);
            p = end;
        }
        if (*p == 'Z')
            ++p;
    }
    if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s < 0 || s >= 61)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    const std::time_t base = timegm(&tm);
    // timegm normalises 31 February into March: refuse such dates.
    std::tm back{};
    gmtime_r(&base, &back);
    if (back.tm_mday != d || back.tm_mon != mo - 1)
        return false;
    t = static_cast<double>(base) + s;
    return true;
}

}  // namespace station
