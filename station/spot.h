#pragma once
// The station's record of one spot, as the programs hand it to the decode
// log, the station database, the spot-network reporter and the logger
// datagrams.
#include <cmath>
#include <string>

namespace station {

struct Spot {
    double utc = 0.0;      // frame start, UTC seconds since 1970 (with fractions)
    std::string protocol;  // "OPERA", "KAVRO S", "KAVRO L", "PI4"
    std::string submode;   // e.g. "05"; empty when the protocol has none
    std::string call;
    std::string locator;   // empty when the frame carries none
    double freq_hz = 0.0;  // audio frequency, or offset from the I/Q centre
    double rf_hz = NAN;    // dial + freq_hz; NaN without a dial
    double snr = 0.0;      // dB in 2500 Hz
    double drift = 0.0;    // Hz/s
    bool deep = false;     // found by the deep search
    int frames = 1;        // frames combined into this spot
    std::string source;    // file name or device
    std::string station;   // own callsign; empty when not set
    std::string line;      // the spot line as printed
};

// "YYYY-MM-DDTHH:MM:SS.<decimals>Z" (decimals 0 to 3: no point when 0); the
// fraction is truncated, never rounded into the next second.
std::string iso_utc(double t, int decimals);
// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff]][Z]" (a blank in place of
// T too) as UTC. false on anything else.
bool parse_iso_utc(const std::string& text, double& t);

}  // namespace station
