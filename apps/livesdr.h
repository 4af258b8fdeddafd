#pragma once
// kavrolive's SDR receivers (--sdr ARGS and its tuning options): the
// options, the SoapySDR devices beside the audio devices in -l, and the
// receiver that takes the sound card's place in the live loop.
//
// The live passes take real audio: the receiver is heard as a USB receiver
// with its dial at the SDR's centre (open_usb, pump_usb). The band is
// resampled to 12 kHz and its upper sideband pushed as audio into a capture
// without a device (KVL_AUDIO_NONE), where the passes take their windows as
// from a sound card; RF = centre + audio frequency. open and pump hand on the
// complex samples themselves, for a capture that keeps them.
#include <getopt.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libkvcore.h"
#include "sdr/iqdsp.h"
#include "sdr/soapy.h"

// getopt_long codes of the SDR options, past the rig's (320 on).
enum sdr_option : int {
    kSdrArgs = 352,
    kSdrFreq,
    kSdrRate,
    kSdrGain,
    kSdrPpm,
};

// clang-format off
#define KV_SDR_LONG_OPTIONS                                   \
    {"sdr", required_argument, nullptr, kSdrArgs},            \
    {"sdr-freq", required_argument, nullptr, kSdrFreq},       \
    {"sdr-rate", required_argument, nullptr, kSdrRate},       \
    {"sdr-gain", required_argument, nullptr, kSdrGain},       \
    {"sdr-ppm", required_argument, nullptr, kSdrPpm}
// clang-format on

// The SDR options of one command line.
struct live_sdr_options {
    bool given = false;  // --sdr
    kvsdr::receiver_settings rx;
    std::string tuning;  // the first tuning option given, for the message without --sdr
};

bool is_sdr_option(int c);

// One SDR option c with its value v. false after the usage error's message.
bool sdr_set(const char* prog, int c, const char* v, live_sdr_options* o);

// After the scan: tuning options need --sdr; --sdr takes the place of -i and
// -d. false after the message (exit status 2).
bool sdr_check(const char* prog, const live_sdr_options& o, bool file, bool device);

// The SoapySDR devices (those matching --sdr ARGS when given) after the audio
// devices of -l: an empty line, a header and one line per device; nothing
// when none is found. With --sdr a search that finds nothing says so.
void sdr_list(const char* prog, const live_sdr_options& o, bool verbose);

// The receiver of the live loop.
class live_sdr {
public:
    // Opens and tunes the device, its samples resampled to band_hz (0: the
    // device's rate), and starts its stream. null after "kavrolive: <why>"
    // on standard error.
    static std::unique_ptr<live_sdr> open(const live_sdr_options& o, double band_hz, bool verbose);
    // The same at the USB band's rate, with a capture without a device
    // started in audio at that rate for pump_usb.
    static std::unique_ptr<live_sdr> open_usb(const live_sdr_options& o, kva_audio* audio,
                                              bool verbose);
    // Hz of the samples pump hands on.
    double rate() const { return source_->rate(); }
    // Hands what has come since the last call to sink, oldest first, in
    // blocks of at most a second. false after the message when the stream
    // has stopped by itself.
    bool pump(const std::function<void(const kvsdr::cf32*, int)>& sink);
    // The same heard on the upper sideband, pushed as audio into the capture.
    bool pump_usb(kva_audio* audio);
    // The dial: the SDR's centre (NaN when the device does not say).
    double dial_hz() const { return source_->centre_hz(); }
    int32_t overruns() const { return source_->overruns(); }
    // "SDR driver=..." for the spots' source.
    static std::string source_name(const live_sdr_options& o);

private:
    live_sdr() = default;
    std::unique_ptr<kvsdr::soapy_source> source_;
    std::unique_ptr<kvsdr::usb_audio> usb_;
    std::vector<kvsdr::cf32> band_;
    std::vector<float> audio_;
};
