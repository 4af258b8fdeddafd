#include "apps/livesdr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "apps/cliparse.h"

namespace {

// The band the USB adapter hears: 12 kHz, the rate the sound card's capture
// reaches the passes at (or the device's own rate when it is lower).
constexpr double kBandHz = 12000.0;
constexpr double kRingSeconds = 60.0;

const char* option_name(int c)
{
    switch (c) {
    case kSdrArgs: return "--sdr";
    case kSdrFreq: return "--sdr-freq";
    case kSdrRate: return "--sdr-rate";
    case kSdrGain: return "--sdr-gain";
    default: return "--sdr-ppm";
    }
}

}  // namespace

bool is_sdr_option(int c) { return c >= kSdrArgs && c <= kSdrPpm; }

bool sdr_set(const char* prog, int c, const char* v, live_sdr_options* o)
{
    const char* opt = option_name(c);
    if (c != kSdrArgs && o->tuning.empty())
        o->tuning = opt;
    switch (c) {
    case kSdrArgs:
        o->given = true;
        o->rx.args = v;
        return true;
    case kSdrFreq:
        return cli_number_in(prog, opt, v, 1.0, 1e11, "1 to 100000000000 Hz", &o->rx.freq_hz);
    case kSdrRate:
        return cli_number_in(prog, opt, v, 8000.0, 1e9, "8000 to 1000000000 Hz", &o->rx.rate_hz);
    case kSdrGain:
        return cli_number_in(prog, opt, v, -100.0, 200.0, "-100 to 200 dB", &o->rx.gain_db);
    default: return cli_number_in(prog, opt, v, -1000.0, 1000.0, "-1000 to 1000", &o->rx.ppm);
    }
}

bool sdr_check(const char* prog, const live_sdr_options& o, bool file, bool device)
{
    const char* wrong = nullptr;
    std::string text;
    if (!o.given && !o.tuning.empty()) {
        text = o.tuning + " needs --sdr ARGS";
        wrong = text.c_str();
    } else if (o.given && file) {
        wrong = "--sdr and -i: one input at a time";
    } else if (o.given && device) {
        wrong = "--sdr and -d: one input at a time";
    }
    if (wrong)
        std::fprintf(stderr, "%s: %s\n", prog, wrong);
    return !wrong;
}

void sdr_list(const char* prog, const live_sdr_options& o, bool verbose)
{
    kvsdr::route_log(prog, verbose);
    std::vector<kvsdr::found_receiver> found;
    std::string why;
    if (!kvsdr::find_receivers(o.rx.args, &found, &why)) {
        std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
        return;
    }
    if (found.empty()) {
        if (o.given)
            std::fprintf(stderr, "%s: no SDR matches '%s'\n", prog, o.rx.args.c_str());
        return;
    }
    std::puts("");
    std::puts("SDR receivers (SoapySDR), opened with --sdr ARGS:");
    for (const kvsdr::found_receiver& f : found)
        std::printf("  %s%s%s\n", f.args.c_str(), f.label.empty() ? "" : "  ", f.label.c_str());
}

std::string live_sdr::source_name(const live_sdr_options& o) { return "SDR " + o.rx.args; }

std::unique_ptr<live_sdr> live_sdr::open(const live_sdr_options& o, double band_hz, bool verbose)
{
    kvsdr::route_log("kavrolive", verbose);
    std::unique_ptr<live_sdr> r(new live_sdr);
    kvsdr::receiver_settings rx = o.rx;
    rx.band_hz = band_hz;
    rx.ring_seconds = kRingSeconds;
    std::string why;
    r->source_ = kvsdr::soapy_source::open(rx, &why);
    if (!r->source_) {
        std::fprintf(stderr, "kavrolive: %s\n", why.c_str());
        return nullptr;
    }
    const double rate = r->source_->rate();
    if (rate != std::floor(rate)) {
        std::fprintf(stderr, "kavrolive: the SDR's rate of %.3f Hz is not a whole number\n", rate);
        return nullptr;
    }
    r->band_.resize(static_cast<size_t>(rate));  // a second a block
    if (!r->source_->start(&why)) {
        std::fprintf(stderr, "kavrolive: %s\n", why.c_str());
        return nullptr;
    }
    const double centre = r->source_->centre_hz();
    std::fprintf(stderr, "kavrolive: SDR '%s' (%s) at %.0f Hz, centre %s Hz; %s to %.0f Hz\n",
                 o.rx.args.c_str(), r->source_->driver().c_str(), r->source_->device_rate(),
                 std::isnan(centre) ? "unknown" : cli_format("%.0f", centre).c_str(),
                 band_hz == kBandHz ? "its upper sideband" : "the band", rate / 2);
    return r;
}

std::unique_ptr<live_sdr> live_sdr::open_usb(const live_sdr_options& o, kva_audio* audio,
                                             bool verbose)
{
    std::unique_ptr<live_sdr> r = open(o, kBandHz, verbose);
    if (!r)
        return nullptr;
    if (kvl_audio_start_input(audio, KVL_AUDIO_NONE, static_cast<int>(r->rate()), kRingSeconds) !=
        0) {
        std::fprintf(stderr, "kavrolive: %s\n", kvl_audio_last_error(audio));
        return nullptr;
    }
    r->usb_ = std::make_unique<kvsdr::usb_audio>();
    r->audio_.resize(r->band_.size());
    return r;
}

bool live_sdr::pump(const std::function<void(const kvsdr::cf32*, int)>& sink)
{
    for (int64_t n; (n = source_->read(band_.data(), static_cast<int64_t>(band_.size()))) > 0;)
        sink(band_.data(), static_cast<int>(n));
    const std::string failed = source_->failure();
    if (failed.empty())
        return true;
    std::fprintf(stderr, "kavrolive: %s\n", failed.c_str());
    return false;
}

bool live_sdr::pump_usb(kva_audio* audio)
{
    return pump([&](const kvsdr::cf32* x, int n) {
        usb_->run(x, n, audio_.data());
        kvl_audio_push(audio, audio_.data(), n, 1);
    });
}
