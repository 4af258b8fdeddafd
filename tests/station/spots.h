#pragma once
// Spots for the station tests.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "station/spot.h"

namespace stationtest {

// 2026-12-21 03:15:02 UTC.
constexpr double kT0 = 1797822902.0;

inline station::Spot spot(const std::string& call, double utc = kT0, double freq = 1500.0,
                          const std::string& protocol = "OPERA", const std::string& locator = "")
{
    station::Spot s;
    s.utc = utc;
    s.protocol = protocol;
    s.submode = protocol == "OPERA" ? "05" : "";
    s.call = call;
    s.locator = locator;
    s.freq_hz = freq;
    s.snr = -18;
    s.drift = 0.01;
    s.source = "station.wav";
    s.station = "DL1ABC";
    s.line = "2026-12-21 03:15:02.0  -18  " + std::to_string(static_cast<int>(freq)) + ".0  " +
             protocol + " : " + call + (locator.empty() ? "" : " " + locator);
    return s;
}

// Runs body in a child process; its exit status (or -1 on a signal).
template <class F>
int in_child(F body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace stationtest
