#pragma once
// The receiver's filters, from liquid-dsp: the resampler that brings a
// device's stream to the band's rate, and the upper-sideband adapter that
// turns a complex band into the real audio the sound-card decoders take.
#include <cstdint>
#include <memory>
#include <vector>

#include "sdr/iqsource.h"

namespace kvsdr {

// Complex samples from rate_in to rate_out Hz with liquid-dsp's decimators and
// polyphase resampler: flat (0.1 dB) to 0.45 of rate_out, and what would fold
// into that comes from 0.55 of rate_out on and is 55 dB or more down.
// rate_out >= rate_in passes the samples through untouched.
class resampler {
public:
    resampler(double rate_in, double rate_out);  // throws std::bad_alloc
    ~resampler();
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;

    // The n samples of x, resampled onto the end of *out (cleared first).
    void run(const cf32* x, int64_t n, std::vector<cf32>* out);
    double rate_out() const { return rate_out_; }

private:
    struct impl;
    std::unique_ptr<impl> p_;
    double rate_out_ = 0.0;
};

// Upper-sideband audio of a complex band: a tone at +f Hz from the centre
// comes out as a real tone of f Hz with its amplitude, a tone at -f Hz is
// rejected (a complex band-pass from 1 % to 49 % of the rate, 60 dB below
// outside). A receiver's USB mode with the dial at the centre, so that RF =
// centre + audio frequency; at the rate of the band.
class usb_audio {
public:
    usb_audio();  // throws std::bad_alloc
    ~usb_audio();
    usb_audio(const usb_audio&) = delete;
    usb_audio& operator=(const usb_audio&) = delete;

    // n samples of x into n real samples at y.
    void run(const cf32* x, int64_t n, float* y);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace kvsdr
