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

namespace {

// Only the factors 2, 3, 5 and 7, as the FFT sizes of the decoders need.
bool smooth7(int v)
{
    if (v <= 0)
        return false;
    for (int p : {2, 3, 5, 7})
        while (v % p == 0)
            v /= p;
    return v == 1;
}

}  // namespace

live_file_rate live_file_rate_for(int rate)
{
    constexpr int kStep = 11025;       // the capture's D is told / kStep
    constexpr int kMaxTold = 384000;   // the highest rate it takes
    constexpr int kMinDecoded = 8000;  // the lowest rate worth decoding
    const int d0 = std::max(1, rate / kStep);
    if (rate < kMinDecoded || rate > kMaxTold || smooth7(rate / d0))
        return {rate, rate / d0};
    auto fits = [&](int d) {
        return d >= 2 && d * kStep <= kMaxTold && rate % d == 0 && rate / d >= kMinDecoded &&
               smooth7(rate / d);
    };
    for (int d = d0 - 1; d >= 2; --d)
        if (fits(d))
            return {d * kStep, rate / d};
    for (int d = d0 + 1; d * kStep <= kMaxTold && rate / d >= kMinDecoded; ++d)
        if (fits(d))
            return {d * kStep, rate / d};
    return {rate, rate / d0};
}
