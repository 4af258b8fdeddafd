#pragma once
// Library-free parts of kavrolive's decoding passes: UTC times, the pass
// schedule, the frame-end window a pass asks for, and the table of spots
// already printed.
#include <cstdint>
#include <string>

// UTC seconds since 1970 from the real-time clock (nanoseconds included).
double now_utc();

// "YYYY-MM-DD HH:MM:SS.s": the broken-down UTC time of floor(t), the
// seconds with the fraction t - floor(t) added, printed "%04.1f".
std::string fmt_utc(double t);

// Midnight UTC of the day holding t.
double utc_midnight(double t);

// The live loop's schedule check at time t: false while t < *next; else the
// next pass is due P later, or P after t when the loop has fallen more than
// a period behind (late passes are not caught up), and true.
bool pass_due(double t, double period, double* next);

// Frame-end window, in seconds before the end of a pass's block, that the
// pass asks the decoders for. Until a pass has succeeded, the whole block
// (count / rate s): the first pass must report the frames that ended before
// it, which no later pass sees. After that P + 1 s, one second of overlap
// between consecutive passes.
double pass_recent(bool first, double period, double block_seconds);

// A spot already printed: protocol bit, callsign, absolute start (UTC s).
struct seen_entry {
    int32_t protocol;
    char call[12];  // at most 11 characters, NUL-terminated
    double start;
};

constexpr int LIVE_SEEN_MAX = 256;
// Starts closer than this (s) are one frame.
constexpr double LIVE_SEEN_SECONDS = 5.0;

// true when seen[0 .. count) holds the protocol and callsign (exact text) with
// a start less than LIVE_SEEN_SECONDS from start.
bool seen_has(const seen_entry* seen, int32_t count, int32_t protocol, const char* call,
              double start);

// Appends an entry, first dropping the oldest when LIVE_SEEN_MAX are held.
// The callsign is cut to 11 characters.
void seen_add(seen_entry* seen, int32_t* count, int32_t protocol, const char* call, double start);

// kavrolive -i: the rate the capture is told for a file of rate Hz, and the
// rate its samples then reach the decoders at. The capture decimates by
// D = max(1, told / 11025) (kvaudio.h); at the file's own rate that can give
// a rate whose FFT sizes the decoders cannot find (192000 / 17 = 11294 Hz,
// twice a prime). Then the nearest D below (else above, down to 8000 Hz) that
// divides the rate into one of factors 2, 3, 5 and 7 is taken, and the capture
// told D x 11025 Hz, for which it decimates by D with the same filter.
// Otherwise, and for rates the capture refuses, told is the file's rate.
struct live_file_rate {
    int told;     // Hz, for kvl_audio_start_input
    int decoded;  // Hz, of the capture samples
};
live_file_rate live_file_rate_for(int rate);
