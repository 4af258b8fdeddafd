#pragma once
// SoapySDR receivers: a device opened by its device arguments, tuned (centre
// frequency, sample rate, gain, frequency correction), its CF32 stream read
// on a thread of its own, resampled to the band's rate and kept in a ring
// (sdr/iqring.h) that the program reads as complex samples. Every SoapySDR
// error comes back as a text; nothing here throws to the caller.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sdr/iqsource.h"

namespace kvsdr {

// What to open and how to tune it.
struct receiver_settings {
    std::string args;      // SoapySDR device arguments, "driver=rtlsdr,serial=..."
    double freq_hz = NAN;  // centre frequency; NaN leaves the device's
    double rate_hz = 0.0;  // device sample rate; 0: the device's own
    double gain_db = NAN;  // overall gain (manual); NaN leaves the device's
    double ppm = 0.0;      // frequency correction of the device's oscillator
    double band_hz = 0.0;  // rate of the samples read; 0 or above the device's: its rate
    double ring_seconds = 60.0;
};

class soapy_source final : public iq_source {
public:
    // Opens and tunes the device. null with *why when it cannot.
    static std::unique_ptr<soapy_source> open(const receiver_settings& s, std::string* why);
    ~soapy_source() override;  // stops the stream, closes it and the device

    bool start(std::string* why) override;
    void stop() override;
    int64_t read(cf32* dst, int64_t max) override;
    double rate() const override;
    int32_t overruns() const override;
    std::string failure() const override;

    // As the device reports them once tuned.
    double device_rate() const;
    double centre_hz() const;  // NaN when the device does not say
    std::string driver() const;

    struct impl;

private:
    explicit soapy_source(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

// A device SoapySDR finds: the arguments that open it, and its label.
struct found_receiver {
    std::string args;   // "driver=...,serial=..." (without the label)
    std::string label;  // as the module names it; may be empty
};

// The devices matching args ("" for all). false with *why when the search
// itself failed.
bool find_receivers(const std::string& args, std::vector<found_receiver>* out, std::string* why);

// SoapySDR's own log messages: with verbose every one down to its
// informational ones, otherwise warnings and errors only; each on standard
// error as "<prog>: SoapySDR: <text>". prog must outlive the program.
void route_log(const char* prog, bool verbose);

}  // namespace kvsdr
