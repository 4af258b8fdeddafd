// kavrolive's clock, schedule and seen table.
#include "apps/livestate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

double now_utc()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string fmt_utc(double t)
{
    const double whole = std::floor(t);
    const time_t s = static_cast<time_t>(whole);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%04.1f", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec + (t - whole));
    return b;
}

double utc_midnight(double t) { return std::floor(t / 86400.0) * 86400.0; }

bool pass_due(double t, double period, double* next)
{
    if (t < *next)
        return false;
    *next += period;
    if (t > *next)
        *next = t + period;
    return true;
}

double pass_recent(bool first, double period, double block_seconds)
{
    return first ? block_seconds : period + 1.0;
}

bool seen_has(const seen_entry* seen, int32_t count, int32_t protocol, const char* call,
              double start)
{
    for (int32_t k = 0; k < count; ++k)
        if (seen[k].protocol == protocol && std::strcmp(seen[k].call, call) == 0 &&
            std::fabs(seen[k].start - start) < LIVE_SEEN_SECONDS)
            return true;
    return false;
}

void seen_add(seen_entry* seen, int32_t* count, int32_t protocol, const char* call, double start)
{
    if (*count >= LIVE_SEEN_MAX) {
        std::memmove(seen, seen + 1, sizeof(seen_entry) * (LIVE_SEEN_MAX - 1));
        *count = LIVE_SEEN_MAX - 1;
    }
    seen_entry& e = seen[(*count)++];
    e = seen_entry{};
    e.protocol = protocol;
    const size_t n = std::min(std::strlen(call), sizeof e.call - 1);
    std::memcpy(e.call, call, n);
    e.start = start;
}
