#pragma once
// A source of complex baseband samples for the live program: an SDR
// (sdr/soapy.h) or any other receiver of I/Q. The source fills a ring on a
// thread of its own; the program's thread takes what has come since its last
// read, so it may fall behind by up to the ring's length while a pass runs.
#include <complex>
#include <cstdint>
#include <string>

namespace kvsdr {

using cf32 = std::complex<float>;

class iq_source {
public:
    virtual ~iq_source() = default;
    // Starts the stream. false with *why set when it cannot.
    virtual bool start(std::string* why) = 0;
    // Stops the stream (the samples not yet read stay readable). Safe twice.
    virtual void stop() = 0;
    // Copies at most max samples that came after the last read, oldest first,
    // into dst; their number (0 while none has come).
    virtual int64_t read(cf32* dst, int64_t max) = 0;
    // Hz, the rate of the samples read.
    virtual double rate() const = 0;
    // Events that lost samples: device overflows, reads a ring behind.
    virtual int32_t overruns() const = 0;
    // Why the stream stopped by itself; empty while it runs.
    virtual std::string failure() const = 0;
};

}  // namespace kvsdr
