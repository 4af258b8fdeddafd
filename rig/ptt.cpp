#include "rig/ptt.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kvrig {

namespace {

struct method_name {
    ptt_method m;
    const char* name;
};
constexpr method_name kMethods[] = {
    {ptt_method::vox, "vox"},
    {ptt_method::cat, "cat"},
    {ptt_method::rts, "rts"},
    {ptt_method::dtr, "dtr"},
};

class vox_ptt final : public ptt_line {
public:
    bool key() override { return true; }
    bool unkey() override { return true; }
    std::optional<bool> keyed() override { return std::nullopt; }
    bool unkey_from_signal() noexcept override { return true; }
    std::string identity() const override { return ""; }
};

class cat_ptt final : public ptt_line {
public:
    explicit cat_ptt(radio& r) : r_(r) {}
    bool key() override { return r_.set_ptt(true) || fail(r_.last_error()); }
    bool unkey() override { return r_.set_ptt(false) || fail(r_.last_error()); }
    std::optional<bool> keyed() override { return r_.get_ptt(); }
    std::string identity() const override
    {
        const std::string model = "cat " + std::to_string(r_.model());
        return r_.port().empty() ? model : model + " " + r_.port();
    }

private:
    radio& r_;
};

class serial_ptt final : public ptt_line {
public:
    serial_ptt(int fd, int bit, std::string path, const modem_calls& calls)
        : fd_(fd), bit_(bit), path_(std::move(path)), calls_(calls)
    {
    }
    ~serial_ptt() override
    {
        calls_.clear(fd_, bit_);
        ::close(fd_);
    }
    bool key() override { return change(calls_.set, "key"); }
    bool unkey() override { return change(calls_.clear, "unkey"); }
    std::optional<bool> keyed() override
    {
        int bits = 0;
        if (calls_.get(fd_, &bits) != 0)
            return std::nullopt;
        return (bits & bit_) != 0;
    }
    bool unkey_from_signal() noexcept override { return calls_.clear(fd_, bit_) == 0; }
    std::string identity() const override { return line_name() + " " + path_; }

private:
    std::string line_name() const { return bit_ == TIOCM_RTS ? "rts" : "dtr"; }
    bool change(int (*call)(int, int), const char* what)
    {
        if (call(fd_, bit_) == 0)
            return true;
        return fail("ptt: cannot " + std::string(what) + " " + line_name() + " of " + path_ + ": " +
                    std::strerror(errno));
    }

    int fd_;
    int bit_;
    std::string path_;
    const modem_calls& calls_;
};

int tty_set(int fd, int bits) { return ioctl(fd, TIOCMBIS, &bits); }
int tty_clear(int fd, int bits) { return ioctl(fd, TIOCMBIC, &bits); }
int tty_get(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits); }

}  // namespace

bool parse_ptt_method(const char* text, ptt_method* out)
{
    for (const auto& e : kMethods) {
        if (text && std::strcmp(text, e.name) == 0) {
            *out = e.m;
            return true;
        }
    }
    return false;
}

const char* ptt_method_name(ptt_method m)
{
    for (const auto& e : kMethods) {
        if (e.m == m)
            return e.name;
    }
    return "?";
}

const modem_calls& tty_modem_calls()
{
    static const modem_calls calls{tty_set, tty_clear, tty_get};
    return calls;
}

std::unique_ptr<ptt_line> make_vox_ptt() { return std::make_unique<vox_ptt>(); }

std::unique_ptr<ptt_line> make_cat_ptt(radio& r) { return std::make_unique<cat_ptt>(r); }

std::unique_ptr<ptt_line> make_serial_ptt(const std::string& path, ptt_method line,
                                          std::string* error, const modem_calls& calls)
{
    const int bit = line == ptt_method::rts ? TIOCM_RTS : TIOCM_DTR;
    const auto refuse = [&](const std::string& why) -> std::unique_ptr<ptt_line> {
        if (error)
            *error = "ptt: " + path + ": " + why;
        return nullptr;
    };
    if (line != ptt_method::rts && line != ptt_method::dtr)
        return refuse("not a serial PTT method");
    // Non-blocking: a serial port without carrier would otherwise block the open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(std::strerror(errno));
    if (!isatty(fd)) {
        ::close(fd);
        return refuse("not a serial device");
    }
    // The open raised the line: drop it before anything else happens.
    if (calls.clear(fd, bit) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(std::string("no modem control lines (") + std::strerror(e) + ")");
    }
    return std::make_unique<serial_ptt>(fd, bit, path, calls);
}

std::unique_ptr<ptt_line> make_ptt(ptt_method m, radio* r, const std::string& ptt_port,
                                   std::string* error)
{
    switch (m) {
    case ptt_method::vox: return make_vox_ptt();
    case ptt_method::cat:
        if (!r) {
            if (error)
                *error = "ptt: cat needs a rig (--rig)";
            return nullptr;
        }
        return make_cat_ptt(*r);
    case ptt_method::rts:
    case ptt_method::dtr: {
        std::string port = ptt_port;
        if (port.empty() && r && r->port().starts_with("/"))
            port = r->port();
        if (port.empty()) {
            if (error)
                *error = std::string("ptt: ") + ptt_method_name(m) +
                         " needs a serial device (--ptt-port)";
            return nullptr;
        }
        return make_serial_ptt(port, m, error);
    }
    }
    return nullptr;
}

}  // namespace kvrig
