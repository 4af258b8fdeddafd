#include "apps/liveiq.h"

#include <algorithm>
#include <cmath>

double live_iq_half_band(int rate) { return 0.45 * rate; }

bool live_iq_budget::after_pass(double pass_s, double period_s)
{
    const int before = tiles;
    if (pass_s > period_s)
        tiles = std::max(LIVE_IQ_TILES_MIN, tiles / 2);
    else if (pass_s < LIVE_IQ_QUICK * period_s)
        tiles = std::min(LIVE_IQ_TILES, tiles * 2);
    return tiles != before;
}

double live_iq_recent(double recent, double block_s, double now, double last_now)
{
    if (!std::isfinite(last_now))
        return recent;
    return std::min(block_s, std::max(recent, now - last_now + 1.0));
}

double live_minute_offset(double start_utc)
{
    return start_utc - 60.0 * std::round(start_utc / 60.0);
}

void live_clock::add(double offset_s)
{
    held_[next_] = offset_s;
    next_ = (next_ + 1) % LIVE_CLOCK_FRAMES;
    n_ = std::min<size_t>(n_ + 1, LIVE_CLOCK_FRAMES);
}

double live_clock::median() const
{
    if (n_ == 0)
        return 0.0;
    double v[LIVE_CLOCK_FRAMES];
    std::copy(held_, held_ + n_, v);
    std::sort(v, v + n_);
    return n_ % 2 ? v[n_ / 2] : 0.5 * (v[n_ / 2 - 1] + v[n_ / 2]);
}
