#pragma once
// A pseudo-terminal pair and a stand-in for the modem lines of a serial port.
// Linux pseudo-terminals have no modem lines (TIOCMGET, TIOCMBIS and TIOCMBIC
// fail with ENOTTY on both sides), so the line logic is tested with
// fake_modem's calls on a real tty: the open, the tty check and the fd stay
// real, and the bits the calls set are what "the other side" sees.
#include <atomic>
#include <string>

#include "rig/ptt.h"

namespace kvrigtest {

class pty_pair {
public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& slave() const { return slave_; }

private:
    int master_ = -1;
    std::string slave_;
};

// The modem lines of the one fake serial port; fail makes every call fail
// with EIO (a cable pulled).
struct fake_modem {
    static std::atomic<int> bits;
    static std::atomic<bool> fail;
    static const kvrig::modem_calls& calls();
};

}  // namespace kvrigtest
