#pragma once
// A radio reached through Hamlib: a model number (1 = Hamlib's dummy rig in
// this process, 2 = a rigctld over the network, others = a CAT port), its
// port and serial speed. Failing calls return false and keep Hamlib's text
// for last_error(). The calls hold a lock of their own, so the PTT watchdog
// thread and the main loop may share one radio; a Hamlib call is not
// async-signal-safe, so none of them may run in a signal handler.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kvrig {

constexpr int kModelDummy = 1;      // Hamlib's dummy rig, in process
constexpr int kModelNetRigctl = 2;  // rigctld at HOST:PORT

class radio {
public:
    ~radio();
    radio(const radio&) = delete;
    radio& operator=(const radio&) = delete;

    bool set_ptt(bool on);
    // The PTT state the rig reports, or nothing on a failure.
    std::optional<bool> get_ptt();
    // The dial (VFO) frequency in Hz, or nothing on a failure.
    std::optional<double> get_freq();
    bool set_freq(double hz);

    int model() const { return model_; }
    const std::string& port() const { return port_; }
    // Text of the last failure ("" before any).
    std::string last_error() const;

private:
    friend std::unique_ptr<radio> open(int, const std::string&, int, std::string*, bool);
    radio(void* handle, int model, std::string port);
    bool fail(const char* what, int code);

    void* handle_;  // Hamlib's RIG, kept out of this header
    int model_;
    std::string port_;
    mutable std::mutex lock_;
    std::string error_;
};

// Opens the rig: model as Hamlib numbers it, port a serial device or
// HOST:PORT ("" = the backend's default), speed in baud (0 = the backend's
// default). Hamlib's debug output is silenced unless verbose. On a failure,
// nothing, with the reason in *error ("rig: ...").
std::unique_ptr<radio> open(int model, const std::string& port, int speed, std::string* error,
                            bool verbose = false);

// RF frequency of a spot: the dial plus the audio frequency (upper sideband).
inline double rf_hz(double dial_hz, double audio_hz) { return dial_hz + audio_hz; }

}  // namespace kvrig
