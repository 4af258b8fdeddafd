#include "sdr/soapy.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "sdr/iqdsp.h"
#include "sdr/iqring.h"

namespace kvsdr {

namespace {

constexpr int kChannel = 0;
constexpr long kReadTimeoutUs = 100000;   // the thread looks at its stop flag this often
constexpr int kFailuresInARow = 10;       // stream errors before the thread gives up
constexpr double kDefaultRate = 48000.0;  // the least a device is set to when it has no rate

std::string fmt_hz(double hz)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.0f Hz", hz);
    return b;
}

// "48000 Hz, 240000-2400000 Hz": the rates a device offers.
std::string ranges_text(const SoapySDR::RangeList& ranges)
{
    std::string t;
    for (const SoapySDR::Range& r : ranges) {
        char b[96];
        if (r.minimum() == r.maximum())
            std::snprintf(b, sizeof b, "%.0f Hz", r.minimum());
        else
            std::snprintf(b, sizeof b, "%.0f-%.0f Hz", r.minimum(), r.maximum());
        t += (t.empty() ? "" : ", ") + std::string(b);
    }
    return t.empty() ? "none" : t;
}

bool in_ranges(const SoapySDR::RangeList& ranges, double x)
{
    for (const SoapySDR::Range& r : ranges)
        if (x >= r.minimum() * (1 - 1e-9) && x <= r.maximum() * (1 + 1e-9))
            return true;
    return false;
}

// With no rate set: the least offered rate from 48 kHz up, else the highest.
double pick_rate(const SoapySDR::RangeList& ranges)
{
    double best = 0.0, top = 0.0;
    for (const SoapySDR::Range& r : ranges) {
        top = std::max(top, r.maximum());
        const double x = std::max(r.minimum(), kDefaultRate);
        if (x <= r.maximum() && (best == 0.0 || x < best))
            best = x;
    }
    return best > 0.0 ? best : top;
}

const char* prog_name = "kavrolive";
std::atomic<int> log_floor{SOAPY_SDR_WARNING};

void log_handler(const SoapySDRLogLevel level, const char* message)
{
    if (level <= log_floor.load(std::memory_order_relaxed))
        std::fprintf(stderr, "%s: SoapySDR: %s\n", prog_name, message);
}

}  // namespace

struct soapy_source::impl {
    SoapySDR::Device* dev = nullptr;
    SoapySDR::Stream* stream = nullptr;
    double device_rate = 0.0;
    double centre = NAN;
    std::string driver;
    std::unique_ptr<resampler> resample;
    std::unique_ptr<iq_ring> ring;
    size_t mtu = 0;

    std::thread reader;
    std::atomic<bool> running{false};
    bool active = false;  // the stream is activated
    std::atomic<int32_t> overflows{0};
    mutable std::mutex failure_lock;
    std::string failure;

    ~impl()
    {
        try {
            if (stream)
                dev->closeStream(stream);
        } catch (const std::exception&) {
        }
        try {
            if (dev)
                SoapySDR::Device::unmake(dev);
        } catch (const std::exception&) {
        }
    }

    void fail(const std::string& why)
    {
        const std::lock_guard<std::mutex> hold(failure_lock);
        failure = why;
    }

    // The stream thread: device samples, resampled, into the ring.
    void run()
    {
        try {
            std::vector<cf32> in(mtu), out;
            int failed = 0;
            while (running.load(std::memory_order_acquire)) {
                void* buffs[1] = {in.data()};
                int flags = 0;
                long long time_ns = 0;
                const int n = dev->readStream(stream, buffs, mtu, flags, time_ns, kReadTimeoutUs);
                if (n > 0) {
                    failed = 0;
                    resample->run(in.data(), n, &out);
                    ring->write(out.data(), static_cast<int64_t>(out.size()));
                } else if (n == SOAPY_SDR_OVERFLOW) {
                    overflows.fetch_add(1, std::memory_order_relaxed);
                } else if (n != SOAPY_SDR_TIMEOUT && n != 0 && ++failed >= kFailuresInARow) {
                    fail(std::string("the SDR stream failed: ") + SoapySDR::errToStr(n));
                    break;
                }
            }
        } catch (const std::exception& e) {
            fail(std::string("the SDR stream failed: ") + e.what());
        }
        running.store(false, std::memory_order_release);
    }

    // Tuning, in the order drivers expect: rate, correction, centre, gain.
    bool tune(const receiver_settings& s, std::string* why)
    {
        const SoapySDR::RangeList rates = dev->getSampleRateRange(SOAPY_SDR_RX, kChannel);
        double rate = s.rate_hz;
        if (rate > 0.0 && !rates.empty() && !in_ranges(rates, rate)) {
            *why = "the SDR does not take a rate of " + fmt_hz(rate) + " (it takes " +
                   ranges_text(rates) + ")";
            return false;
        }
        if (rate <= 0.0 && dev->getSampleRate(SOAPY_SDR_RX, kChannel) <= 0.0)
            rate = pick_rate(rates);
        if (rate > 0.0)
            dev->setSampleRate(SOAPY_SDR_RX, kChannel, rate);
        device_rate = dev->getSampleRate(SOAPY_SDR_RX, kChannel);
        if (!(device_rate > 0.0)) {
            *why = "the SDR reports no sample rate";
            return false;
        }
        double freq = s.freq_hz;
        if (s.ppm != 0.0) {
            if (dev->hasFrequencyCorrection(SOAPY_SDR_RX, kChannel))
                dev->setFrequencyCorrection(SOAPY_SDR_RX, kChannel, s.ppm);
            else if (!std::isnan(freq))
                // An oscillator ppm high tunes ppm high: ask for that much less.
                freq /= 1.0 + s.ppm * 1e-6;
        }
        if (!std::isnan(freq))
            dev->setFrequency(SOAPY_SDR_RX, kChannel, freq);
        const double got = dev->getFrequency(SOAPY_SDR_RX, kChannel);
        // The dial is what was asked for: a corrected device tunes that.
        centre = !std::isnan(s.freq_hz) ? s.freq_hz : got > 0.0 ? got : NAN;
        if (!std::isnan(s.gain_db)) {
            const SoapySDR::Range g = dev->getGainRange(SOAPY_SDR_RX, kChannel);
            if (g.maximum() > g.minimum() &&
                (s.gain_db < g.minimum() - 1e-9 || s.gain_db > g.maximum() + 1e-9)) {
                char b[160];
                std::snprintf(b, sizeof b, "the SDR's gain is %g to %g dB, not %g dB", g.minimum(),
                              g.maximum(), s.gain_db);
                *why = b;
                return false;
            }
            if (dev->hasGainMode(SOAPY_SDR_RX, kChannel))
                dev->setGainMode(SOAPY_SDR_RX, kChannel, false);
            dev->setGain(SOAPY_SDR_RX, kChannel, s.gain_db);
        }
        return true;
    }

    bool open_stream(const receiver_settings& s, std::string* why)
    {
        const std::vector<std::string> formats = dev->getStreamFormats(SOAPY_SDR_RX, kChannel);
        if (std::find(formats.begin(), formats.end(), SOAPY_SDR_CF32) == formats.end()) {
            std::string list;
            for (const std::string& f : formats)
                list += (list.empty() ? "" : ", ") + f;
            *why = "the SDR gives no CF32 samples (only " + (list.empty() ? "none" : list) + ")";
            return false;
        }
        stream = dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {static_cast<size_t>(kChannel)});
        if (!stream) {
            *why = "the SDR's stream cannot be set up";
            return false;
        }
        mtu = std::max<size_t>(dev->getStreamMTU(stream), 1024);
        resample = std::make_unique<resampler>(device_rate, s.band_hz);
        const double out = resample->rate_out();
        const double seconds = s.ring_seconds > 0.0 ? s.ring_seconds : 60.0;
        ring = std::make_unique<iq_ring>(static_cast<int64_t>(std::ceil(out * seconds)) + 2,
                                         static_cast<int64_t>(std::ceil(out)) + 1);
        return true;
    }
};

soapy_source::soapy_source(std::unique_ptr<impl> p) : p_(std::move(p)) {}

soapy_source::~soapy_source() { stop(); }

std::unique_ptr<soapy_source> soapy_source::open(const receiver_settings& s, std::string* why)
{
    auto p = std::make_unique<impl>();
    try {
        try {
            p->dev = SoapySDR::Device::make(s.args);
        } catch (const std::exception& e) {
            *why = "cannot open the SDR '" + s.args + "': " + e.what();
            return nullptr;
        }
        if (!p->dev) {
            *why = "cannot open the SDR '" + s.args + "'";
            return nullptr;
        }
        p->driver = p->dev->getDriverKey();
        if (p->dev->getNumChannels(SOAPY_SDR_RX) == 0) {
            *why = "the SDR '" + s.args + "' has no receive channel";
            return nullptr;
        }
        if (!p->tune(s, why) || !p->open_stream(s, why))
            return nullptr;
    } catch (const std::bad_alloc&) {
        *why = "out of memory";
        return nullptr;
    } catch (const std::exception& e) {
        *why = std::string("the SDR refused: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<soapy_source>(new soapy_source(std::move(p)));
}

bool soapy_source::start(std::string* why)
{
    if (p_->active)
        return true;
    try {
        const int st = p_->dev->activateStream(p_->stream);
        if (st != 0) {
            *why = std::string("cannot start the SDR's stream: ") + SoapySDR::errToStr(st);
            return false;
        }
        p_->active = true;
        p_->running.store(true, std::memory_order_release);
        p_->reader = std::thread([this] { p_->run(); });
    } catch (const std::exception& e) {
        p_->running.store(false);
        *why = std::string("cannot start the SDR's stream: ") + e.what();
        return false;
    }
    return true;
}

void soapy_source::stop()
{
    p_->running.store(false, std::memory_order_release);
    if (p_->reader.joinable())
        p_->reader.join();
    if (p_->active) {
        p_->active = false;
        try {
            p_->dev->deactivateStream(p_->stream);
        } catch (const std::exception&) {
        }
    }
}

int64_t soapy_source::read(cf32* dst, int64_t max) { return p_->ring->read(dst, max); }

double soapy_source::rate() const { return p_->resample->rate_out(); }

int32_t soapy_source::overruns() const
{
    return p_->overflows.load(std::memory_order_relaxed) + p_->ring->skips();
}

std::string soapy_source::failure() const
{
    const std::lock_guard<std::mutex> hold(p_->failure_lock);
    return p_->failure;
}

double soapy_source::device_rate() const { return p_->device_rate; }
double soapy_source::centre_hz() const { return p_->centre; }
std::string soapy_source::driver() const { return p_->driver; }

bool find_receivers(const std::string& args, std::vector<found_receiver>* out, std::string* why)
{
    out->clear();
    try {
        for (const SoapySDR::Kwargs& k : SoapySDR::Device::enumerate(args)) {
            found_receiver f;
            for (const auto& [key, value] : k) {
                if (key == "label") {
                    f.label = value;
                    continue;
                }
                // The driver first: it is what a user types first.
                const std::string item = key + "=" + value;
                f.args = key == "driver" ? item + (f.args.empty() ? "" : "," + f.args)
                                         : f.args + (f.args.empty() ? "" : ",") + item;
            }
            out->push_back(f);
        }
    } catch (const std::exception& e) {
        *why = std::string("cannot list the SDRs: ") + e.what();
        return false;
    }
    return true;
}

void route_log(const char* prog, bool verbose)
{
    prog_name = prog;
    log_floor.store(verbose ? SOAPY_SDR_INFO : SOAPY_SDR_WARNING, std::memory_order_relaxed);
    SoapySDR::registerLogHandler(log_handler);
    SoapySDR::setLogLevel(verbose ? SOAPY_SDR_INFO : SOAPY_SDR_WARNING);
}

}  // namespace kvsdr
