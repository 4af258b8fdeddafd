#pragma once
// A rigctld (Hamlib's rig server) with the dummy rig on a free loopback port,
// started by a test and stopped when the object goes.
#include <sys/types.h>

#include <string>

namespace kvrigtest {

class rigctld {
public:
    rigctld() = default;
    ~rigctld() { stop(); }
    rigctld(const rigctld&) = delete;
    rigctld& operator=(const rigctld&) = delete;

    // Starts `rigctld -m 1 -P RIG` and waits until it takes connections; false
    // with why_not() when rigctld is missing or does not come up.
    bool start();
    void stop();
    // "127.0.0.1:PORT", the --rig-port of model 2.
    const std::string& address() const { return address_; }
    const std::string& why_not() const { return why_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string why_;
};

// The path of rigctld, "" when it is not installed.
const char* rigctld_path();

}  // namespace kvrigtest
