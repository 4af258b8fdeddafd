#pragma once
// The decode log: every printed spot appended as one line
//   "YYYY-MM-DDTHH:MM:SS.sZ RF_HZ|- <spot line>\n"
// by one write(2) on an O_APPEND descriptor, so that several programs can
// append to one log without their lines mixing. The file is never truncated.
#include <string>

#include "station/spot.h"

namespace station {

class DecodeLog {
public:
    DecodeLog() = default;
    DecodeLog(const DecodeLog&) = delete;
    DecodeLog& operator=(const DecodeLog&) = delete;
    ~DecodeLog();

    // Opens (creating, mode 0644 before the umask) path for appending.
    // program names the diagnostics. false with err = "PROGRAM: log FILE: ...".
    bool open(const std::string& program, const std::string& path, std::string& err);
    // Appends the spot's line. The first failing write is reported on
    // standard error ("PROGRAM: log FILE: <strerror>"); later writes are
    // still tried, silently. false when this write failed.
    bool append(const Spot& spot);
    bool failed() const { return reported_; }

    static std::string format(const Spot& spot);

private:
    int fd_ = -1;
    bool reported_ = false;
    std::string program_, path_;
};

}  // namespace station
