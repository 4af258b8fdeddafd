#pragma once
// The ways to key the transmitter: by VOX (nothing to do: the audio keys it),
// through the rig's CAT port (Hamlib), or with a serial line's RTS or DTR.
// One interface for all: key(), unkey(), and a release that is safe inside a
// signal handler where the line allows one.
#include <memory>
#include <optional>
#include <string>

#include "rig/radio.h"

namespace kvrig {

enum class ptt_method { vox, cat, rts, dtr };

// "vox", "cat", "rts", "dtr": true and *out set; anything else false.
bool parse_ptt_method(const char* text, ptt_method* out);
const char* ptt_method_name(ptt_method m);

class ptt_line {
public:
    virtual ~ptt_line() = default;
    virtual bool key() = 0;
    virtual bool unkey() = 0;
    // The state as the line or the rig reports it; nothing when unknown.
    virtual std::optional<bool> keyed() = 0;
    // Releases the line with async-signal-safe calls only; false when the line
    // cannot (CAT: Hamlib is not signal-safe), so that a thread must unkey().
    virtual bool unkey_from_signal() noexcept { return false; }
    // What is keyed ("cat 2 127.0.0.1:4532", "rts /dev/ttyUSB0"); "" for VOX,
    // which keys nothing this program could leave keyed.
    virtual std::string identity() const = 0;
    const std::string& last_error() const { return error_; }

protected:
    bool fail(std::string text)
    {
        error_ = std::move(text);
        return false;
    }

private:
    std::string error_;
};

// The modem-control calls of a serial PTT line (TIOCMBIS, TIOCMBIC, TIOCMGET
// on a tty by default). Each must be async-signal-safe. Linux pseudo-terminals
// carry no modem lines (the ioctls fail with ENOTTY), so tests of the line
// logic put their own calls here.
struct modem_calls {
    int (*set)(int fd, int bits);
    int (*clear)(int fd, int bits);
    int (*get)(int fd, int* bits);
};
const modem_calls& tty_modem_calls();

// VOX: key() and unkey() succeed and do nothing.
std::unique_ptr<ptt_line> make_vox_ptt();
// CAT through an open radio, which must outlive the line.
std::unique_ptr<ptt_line> make_cat_ptt(radio& r);
// RTS or DTR of the serial device at path. Opening a tty raises both lines,
// so the PTT line is cleared at once; the other line is left as it is. The
// device is closed with HUPCL as the driver has it, so a run that dies also
// drops the lines at the last close. nullptr with *error on a failure.
std::unique_ptr<ptt_line> make_serial_ptt(const std::string& path, ptt_method line,
                                          std::string* error,
                                          const modem_calls& calls = tty_modem_calls());

// The line of a method: vox, cat (needs r), rts or dtr on ptt_port, or on the
// rig's port when ptt_port is "" and the rig is on a serial device.
std::unique_ptr<ptt_line> make_ptt(ptt_method m, radio* r, const std::string& ptt_port,
                                   std::string* error);

}  // namespace kvrig
