#pragma once
// Beacon schedules: a transmission every `every` seconds aligned to UTC (a
// start at each whole multiple of the period since 1970, plus an offset
// within the period), on a clock that tests replace.
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace kvrig {

// The program's time: UTC seconds, and a sleep until a time that ends early
// when *quit becomes non-zero. Returns false when it ended early.
class clock {
public:
    virtual ~clock() = default;
    virtual double now() = 0;
    virtual bool sleep_until(double t, const volatile std::sig_atomic_t* quit) = 0;
};

// CLOCK_REALTIME, sleeping in steps of at most 0.1 s to look at *quit.
clock& system_clock();

class schedule {
public:
    // every_min >= 1 minute, 0 <= offset_s < the period; otherwise false with
    // *error ("--every ..." / "--offset ...").
    static bool make(double every_min, double offset_s, schedule* out, std::string* error);
    // The first start at or after t that is later than `after` (the start of
    // the transmission just sent; -inf for none). A start missed while an
    // overlong transmission ran is skipped, not caught up.
    double next_start(double t, double after = -1.0e300) const;
    double period() const { return period_; }
    double offset() const { return offset_; }

private:
    double period_ = 60.0;  // s
    double offset_ = 0.0;   // s
};

// The line printed at the start of transmission n (from 1) at UTC time t:
// "PROG: transmission N at YYYY-MM-DD HH:MM:SS UTC" (whole seconds, rounded).
std::string start_line(const char* prog, int n, double t);

// What the beacon loop does at each step. transmit is called `lead` seconds
// before `start` (time to key, wait the PTT delay and start the stream, so
// that the first sample can be played at `start`) and sends one sequence; it
// returns 0, or an exit status to end the loop with. listen (may be empty:
// the loop then sleeps) decodes until `until` or until *quit, and returns 0
// or an exit status.
struct beacon_hooks {
    std::function<int(double start)> transmit;
    std::function<int(double until)> listen;
    double lead = 0.0;  // s
};

// Waits for each start less the lead (listening meanwhile when hooks.listen
// is given), prints start_line() to out, transmits; until *quit, a non-zero
// status of a hook (returned), or `count` transmissions (0 = no limit). A
// start closer than the lead is skipped. Returns 0 at the end of a run that
// was interrupted or complete.
int run_beacon(const schedule& s, clock& c, const beacon_hooks& hooks,
               const volatile std::sig_atomic_t* quit, std::FILE* out, const char* prog,
               int count = 0);

}  // namespace kvrig
