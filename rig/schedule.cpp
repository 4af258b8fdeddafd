#include "rig/schedule.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvrig {

namespace {

class real_clock final : public clock {
public:
    double now() override
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
    bool sleep_until(double t, const volatile std::sig_atomic_t* quit) override
    {
        for (;;) {
            if (quit && *quit)
                return false;
            const double left = t - now();
            if (left <= 0.0)
                return true;
            const double step = std::min(left, 0.1);
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(step);
            ts.tv_nsec = static_cast<long>((step - static_cast<double>(ts.tv_sec)) * 1e9);
            nanosleep(&ts, nullptr);
        }
    }
};

}  // namespace

clock& system_clock()
{
    static real_clock c;
    return c;
}

bool schedule::make(double every_min, double offset_s, schedule* out, std::string* error)
{
    // NaN fails the comparisons and is refused with the rest.
    if (!(every_min >= 1.0 && every_min <= 24.0 * 60.0)) {
        if (error)
            *error = "--every expects minutes from 1 to 1440";
        return false;
    }
    const double period = every_min * 60.0;
    if (!(offset_s >= 0.0 && offset_s < period)) {
        if (error)
            *error = "--offset expects seconds within the period (0 to below " +
                     std::to_string(static_cast<long>(std::ceil(period))) + ")";
        return false;
    }
    out->period_ = period;
    out->offset_ = offset_s;
    return true;
}

double schedule::next_start(double t, double after) const
{
    const double from = std::max(t, after);
    double k = std::ceil((from - offset_) / period_);
    double start = k * period_ + offset_;
    // Rounding may land a hair below t; a start equal to `after` is the one sent.
    while (start < t || start <= after)
        start = (++k) * period_ + offset_;
    return start;
}

std::string start_line(const char* prog, int n, double t)
{
    const time_t whole = static_cast<time_t>(std::llround(t));
    tm utc{};
    gmtime_r(&whole, &utc);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    char line[160];
    std::snprintf(line, sizeof line, "%s: transmission %d at %s UTC", prog, n, when);
    return line;
}

int run_beacon(const schedule& s, clock& c, const beacon_hooks& hooks,
               const volatile std::sig_atomic_t* quit, std::FILE* out, const char* prog, int count)
{
    double last = -1.0e300;
    for (int n = 1; !(quit && *quit) && (count <= 0 || n <= count); ++n) {
        const double start = s.next_start(c.now() + hooks.lead, last);
        const double wake = start - hooks.lead;
        if (hooks.listen) {
            if (const int rc = hooks.listen(wake))
                return rc;
        }
        if (!c.sleep_until(wake, quit))
            break;
        std::fprintf(out, "%s\n", start_line(prog, n, start).c_str());
        std::fflush(out);
        if (const int rc = hooks.transmit(start))
            return rc;
        last = start;
    }
    return 0;
}

}  // namespace kvrig
