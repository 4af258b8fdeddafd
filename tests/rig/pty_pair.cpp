#include "rig/pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace kvrigtest {

pty_pair::pty_pair()
{
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return;
    const char* name = grantpt(m) == 0 && unlockpt(m) == 0 ? ptsname(m) : nullptr;
    if (!name) {
        close(m);
        return;
    }
    master_ = m;
    slave_ = name;
}

pty_pair::~pty_pair()
{
    if (master_ >= 0)
        close(master_);
}

std::atomic<int> fake_modem::bits{0};
std::atomic<bool> fake_modem::fail{false};

namespace {

int change(int add, int remove)
{
    if (fake_modem::fail.load()) {
        errno = EIO;
        return -1;
    }
    fake_modem::bits.store((fake_modem::bits.load() | add) & ~remove);
    return 0;
}

}  // namespace

const kvrig::modem_calls& fake_modem::calls()
{
    static const kvrig::modem_calls c{
        [](int, int b) { return change(b, 0); },
        [](int, int b) { return change(0, b); },
        [](int, int* b) {
            *b = bits.load();
            return fail.load() ? -1 : 0;
        },
    };
    return c;
}

}  // namespace kvrigtest
