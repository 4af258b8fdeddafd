#include "station/decodelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace station {

DecodeLog::~DecodeLog()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DecodeLog::open(const std::string& program, const std::string& path, std::string& err)
{
    program_ = program;
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        err = program + ": log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string DecodeLog::format(const Spot& spot)
{
    std::string s = iso_utc(spot.utc, 1);
    if (std::isnan(spot.rf_hz)) {
        s += " -";
    } else {
        char f[40];
        std::snprintf(f, sizeof f, " %.1f", spot.rf_hz);
        s += f;
    }
    s += ' ';
    s += spot.line;
    s += '\n';
    return s;
}

bool DecodeLog::append(const Spot& spot)
{
    if (fd_ < 0)
        return false;
    const std::string text = format(spot);
    ssize_t n;
    do {
        n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(text.size()))
        return true;
    // A short write (the disk filled up in the middle) is a failure too: a
    // second write would not be atomic with the first part.
    const int e = n < 0 ? errno : ENOSPC;
    if (!reported_) {
        std::fprintf(stderr, "%s: log %s: %s\n", program_.c_str(), path_.c_str(), std::strerror(e));
        reported_ = true;
    }
    return false;
}

}  // namespace station
