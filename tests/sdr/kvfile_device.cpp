// kvfile: a SoapySDR device module for the tests. It plays a kavrosim I/Q
// recording (a stereo WAV, left I, right Q) at real speed as a receiver
// would: samples become due as the wall clock runs from the stream's
// activation, a read waits for them up to its timeout, and after the end of
// the file the receiver hears silence.
//
// Device arguments:
//   file=PATH      the recording (required; a device without one is not found)
//   centre=HZ      the RF frequency at the recording's centre (default 0)
//   error_ppm=X    the oscillator's error: tuned to f, it hears f (1 + X 1e-6)
//                  (default 0), which setFrequencyCorrection(X) takes back
//   overflow_at=S  once, S s into the stream: the samples due are dropped and
//                  the read says SOAPY_SDR_OVERFLOW, as a host too slow
//   fail_after=S   from S s into the stream every read fails (STREAM_ERROR),
//                  as a receiver unplugged
//   cs16_only=1    offers CS16 streams only, as a driver without converters
//
// Tuning to f plays the recording shifted by centre - f (a signal at offset
// o from the recording's centre is heard at o + centre - f); setGain scales
// the samples by 10^(dB / 20) within -20 .. 40 dB. The only rate is the
// file's: any other is refused. Streams: CF32 and CS16, one channel.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iqread.h"
#include "core/riff.h"

namespace {

constexpr double kGainMin = -20.0, kGainMax = 40.0;
constexpr size_t kMtu = 4096;
using clock_type = std::chrono::steady_clock;

// The file's header, checked with the reader's messages kept back.
bool open_file(const std::string& path, iq_blocks* b, std::string* why)
{
    std::string said;
    int st = 0;
    {
        const riff_capture quiet(&said);
        st = iq_blocks_open(path.c_str(), b);
    }
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    if (why)
        *why = said;
    return st == 0;
}

double number_arg(const SoapySDR::Kwargs& args, const char* key, double fallback)
{
    const auto it = args.find(key);
    if (it == args.end())
        return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end)
        throw std::invalid_argument(std::string("kvfile: ") + key + " is not a number: '" +
                                    it->second + "'");
    return v;
}

struct file_stream {
    bool cs16 = false;
};

class kvfile_device final : public SoapySDR::Device {
public:
    explicit kvfile_device(const SoapySDR::Kwargs& args)
    {
        const auto f = args.find("file");
        if (f == args.end())
            throw std::invalid_argument("kvfile: no file (give file=PATH)");
        path_ = f->second;
        std::string why;
        if (!open_file(path_, &file_, &why))
            throw std::runtime_error("kvfile: " + why);
        centre_ = number_arg(args, "centre", 0.0);
        error_ppm_ = number_arg(args, "error_ppm", 0.0);
        overflow_at_ = number_arg(args, "overflow_at", -1.0);
        fail_after_ = number_arg(args, "fail_after", -1.0);
        cs16_only_ = number_arg(args, "cs16_only", 0.0) != 0.0;
        tuned_ = centre_;
    }
    ~kvfile_device() override { iq_blocks_close(&file_); }

    std::string getDriverKey() const override { return "kvfile"; }
    std::string getHardwareKey() const override { return "kvfile"; }
    size_t getNumChannels(const int dir) const override { return dir == SOAPY_SDR_RX ? 1 : 0; }

    std::vector<std::string> getStreamFormats(const int, const size_t) const override
    {
        if (cs16_only_)
            return {SOAPY_SDR_CS16};
        return {SOAPY_SDR_CF32, SOAPY_SDR_CS16};
    }
    std::string getNativeStreamFormat(const int, const size_t, double& full) const override
    {
        full = 32768.0;
        return SOAPY_SDR_CS16;
    }
    SoapySDR::Stream* setupStream(const int dir, const std::string& format,
                                  const std::vector<size_t>& channels,
                                  const SoapySDR::Kwargs&) override
    {
        if (dir != SOAPY_SDR_RX)
            throw std::invalid_argument("kvfile: receive only");
        if ((format != SOAPY_SDR_CF32 || cs16_only_) && format != SOAPY_SDR_CS16)
            throw std::invalid_argument("kvfile: no stream format " + format);
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
            throw std::invalid_argument("kvfile: one channel, 0");
        auto* s = new file_stream;
        s->cs16 = format == SOAPY_SDR_CS16;
        return reinterpret_cast<SoapySDR::Stream*>(s);
    }
    void closeStream(SoapySDR::Stream* stream) override
    {
        delete reinterpret_cast<file_stream*>(stream);
    }
    size_t getStreamMTU(SoapySDR::Stream*) const override { return kMtu; }
    int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        started_ = clock_type::now();
        position_ = 0;
        phase_ = 0.0;
        overflowed_ = false;
        active_ = true;
        return 0;
    }
    int deactivateStream(SoapySDR::Stream*, const int, const long long) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        active_ = false;
        return 0;
    }
    int readStream(SoapySDR::Stream* stream, void* const* buffs, const size_t want, int& flags,
                   long long& time_ns, const long timeout_us) override
    {
        const auto until = clock_type::now() + std::chrono::microseconds(timeout_us);
        int64_t due = 0;
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                const double t =
                    std::chrono::duration<double>(clock_type::now() - started_).count();
                if (active_ && fail_after_ >= 0.0 && t >= fail_after_)
                    return SOAPY_SDR_STREAM_ERROR;
                if (active_)
                    due = static_cast<int64_t>(std::floor(t * file_.rate)) - position_;
                if (active_ && overflow_at_ >= 0.0 && t >= overflow_at_ && !overflowed_) {
                    overflowed_ = true;
                    position_ += std::max<int64_t>(due, 0);
                    return SOAPY_SDR_OVERFLOW;
                }
            }
            if (due > 0)
                break;
            const auto now = clock_type::now();
            if (now >= until)
                return SOAPY_SDR_TIMEOUT;
            // The next sample is due within 1 / rate s; look every millisecond.
            std::this_thread::sleep_for(
                std::min<clock_type::duration>(until - now, std::chrono::milliseconds(1)));
        }
        const std::lock_guard<std::mutex> hold(lock_);
        const int64_t n = std::min<int64_t>(due, static_cast<int64_t>(want));
        play(n, buffs[0], reinterpret_cast<file_stream*>(stream)->cs16);
        flags = SOAPY_SDR_HAS_TIME;
        time_ns = static_cast<long long>(static_cast<double>(position_) * 1e9 / file_.rate);
        position_ += n;
        return static_cast<int>(n);
    }

    double getSampleRate(const int, const size_t) const override { return file_.rate; }
    std::vector<double> listSampleRates(const int, const size_t) const override
    {
        return {static_cast<double>(file_.rate)};
    }
    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(file_.rate, file_.rate)};
    }
    void setSampleRate(const int, const size_t, const double rate) override
    {
        if (rate != file_.rate)
            throw std::invalid_argument("kvfile: the recording is at " +
                                        std::to_string(file_.rate) + " Hz");
    }

    void setFrequency(const int, const size_t, const double f, const SoapySDR::Kwargs&) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        asked_ = f;
        tuned_ = f * (1.0 + error_ppm_ * 1e-6) / (1.0 + correction_ppm_ * 1e-6);
    }
    double getFrequency(const int, const size_t) const override { return asked_; }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override
    {
        return {SoapySDR::Range(0.0, 6e9)};
    }
    bool hasFrequencyCorrection(const int, const size_t) const override { return true; }
    void setFrequencyCorrection(const int, const size_t, const double ppm) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        correction_ppm_ = ppm;
        tuned_ = asked_ * (1.0 + error_ppm_ * 1e-6) / (1.0 + correction_ppm_ * 1e-6);
    }
    double getFrequencyCorrection(const int, const size_t) const override
    {
        return correction_ppm_;
    }

    bool hasGainMode(const int, const size_t) const override { return true; }
    void setGainMode(const int, const size_t, const bool automatic) override { agc_ = automatic; }
    bool getGainMode(const int, const size_t) const override { return agc_; }
    void setGain(const int, const size_t, const double db) override
    {
        if (db < kGainMin || db > kGainMax)
            throw std::invalid_argument("kvfile: gain out of range");
        const std::lock_guard<std::mutex> hold(lock_);
        gain_db_ = db;
    }
    double getGain(const int, const size_t) const override { return gain_db_; }
    SoapySDR::Range getGainRange(const int, const size_t) const override
    {
        return SoapySDR::Range(kGainMin, kGainMax);
    }

private:
    // n samples from the current position, shifted and scaled; silence past
    // the end of the file.
    void play(int64_t n, void* out, bool cs16)
    {
        std::vector<double> i(static_cast<size_t>(n), 0.0), q(static_cast<size_t>(n), 0.0);
        const int64_t have = std::clamp<int64_t>(file_.count - position_, 0, n);
        if (have > 0 && iq_blocks_read(&file_, position_, have, i.data(), q.data()) != 0)
            std::fill(i.begin(), i.end(), 0.0);
        const double step = 2.0 * std::numbers::pi * (centre_ - tuned_) / file_.rate;
        const double gain = std::pow(10.0, gain_db_ / 20.0);
        for (int64_t k = 0; k < n; ++k) {
            const std::complex<double> x =
                std::complex<double>(i[static_cast<size_t>(k)], q[static_cast<size_t>(k)]) *
                std::polar(gain, phase_);
            phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
            if (cs16) {
                auto* s = static_cast<int16_t*>(out) + 2 * k;
                s[0] = static_cast<int16_t>(std::clamp(x.real() * 32767.0, -32768.0, 32767.0));
                s[1] = static_cast<int16_t>(std::clamp(x.imag() * 32767.0, -32768.0, 32767.0));
            } else {
                static_cast<std::complex<float>*>(out)[k] = std::complex<float>(x);
            }
        }
    }

    std::string path_;
    iq_blocks file_{};
    double centre_ = 0.0, error_ppm_ = 0.0;
    double overflow_at_ = -1.0, fail_after_ = -1.0;  // s into the stream; < 0: never
    bool cs16_only_ = false;
    double asked_ = 0.0;           // the frequency set, as getFrequency gives it back
    double tuned_ = 0.0;           // where the oscillator really is
    double correction_ppm_ = 0.0;  // setFrequencyCorrection
    double gain_db_ = 0.0;
    bool agc_ = false;

    mutable std::mutex lock_;  // readStream's thread against the tuning calls
    clock_type::time_point started_{};
    int64_t position_ = 0;  // the next file sample to play
    double phase_ = 0.0;    // of the tuning shift, radians
    bool overflowed_ = false;
    bool active_ = false;
};

SoapySDR::KwargsList find_kvfile(const SoapySDR::Kwargs& args)
{
    const auto f = args.find("file");
    iq_blocks b{};
    if (f == args.end() || !open_file(f->second, &b, nullptr))
        return {};
    iq_blocks_close(&b);
    SoapySDR::Kwargs found;
    found["file"] = f->second;
    for (const char* key : {"centre", "error_ppm", "overflow_at", "fail_after", "cs16_only"})
        if (args.count(key))
            found[key] = args.at(key);
    const size_t slash = f->second.rfind('/');
    found["label"] = "kvfile " + f->second.substr(slash == std::string::npos ? 0 : slash + 1);
    return {found};
}

SoapySDR::Device* make_kvfile(const SoapySDR::Kwargs& args) { return new kvfile_device(args); }

const SoapySDR::Registry kRegister("kvfile", &find_kvfile, &make_kvfile, SOAPY_SDR_ABI_VERSION);

}  // namespace
