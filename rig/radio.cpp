#include "rig/radio.h"

#include <hamlib/rig.h>

#include <string>
#include <utility>

namespace kvrig {

namespace {

RIG* as_rig(void* h) { return static_cast<RIG*>(h); }

std::string hamlib_text(const char* what, int code)
{
    // rigerror() appends Hamlib's saved debug lines; rigerror2() is the text
    // alone, with a line end.
    std::string text = rigerror2(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return std::string("rig: ") + what + ": " + text;
}

// Sets one of Hamlib's configuration tokens by name.
int set_conf(RIG* r, const char* name, const std::string& value)
{
    const token_t tok = rig_token_lookup(r, name);
    if (tok == RIG_CONF_END)
        return -RIG_EINVAL;
    return rig_set_conf(r, tok, value.c_str());
}

}  // namespace

radio::radio(void* handle, int model, std::string port)
    : handle_(handle), model_(model), port_(std::move(port))
{
}

radio::~radio()
{
    rig_close(as_rig(handle_));
    rig_cleanup(as_rig(handle_));
}

bool radio::fail(const char* what, int code)
{
    error_ = hamlib_text(what, code);
    return false;
}

bool radio::set_ptt(bool on)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int rc = rig_set_ptt(as_rig(handle_), RIG_VFO_CURR, on ? RIG_PTT_ON : RIG_PTT_OFF);
    return rc == RIG_OK || fail(on ? "key" : "unkey", rc);
}

std::optional<bool> radio::get_ptt()
{
    std::lock_guard<std::mutex> hold(lock_);
    ptt_t p = RIG_PTT_OFF;
    const int rc = rig_get_ptt(as_rig(handle_), RIG_VFO_CURR, &p);
    if (rc != RIG_OK) {
        fail("read PTT", rc);
        return std::nullopt;
    }
    return p != RIG_PTT_OFF;
}

std::optional<double> radio::get_freq()
{
    std::lock_guard<std::mutex> hold(lock_);
    freq_t f = 0;
    const int rc = rig_get_freq(as_rig(handle_), RIG_VFO_CURR, &f);
    if (rc != RIG_OK) {
        fail("read the dial", rc);
        return std::nullopt;
    }
    return static_cast<double>(f);
}

bool radio::set_freq(double hz)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int rc = rig_set_freq(as_rig(handle_), RIG_VFO_CURR, static_cast<freq_t>(hz));
    return rc == RIG_OK || fail("set the dial", rc);
}

std::string radio::last_error() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
}

std::unique_ptr<radio> open(int model, const std::string& port, int speed, std::string* error,
                            bool verbose)
{
    rig_set_debug(verbose ? RIG_DEBUG_WARN : RIG_DEBUG_NONE);
    RIG* r = rig_init(static_cast<rig_model_t>(model));
    if (!r) {
        if (error)
            *error = "rig: unknown Hamlib model " + std::to_string(model);
        return nullptr;
    }
    int rc = RIG_OK;
    const char* step = "open";
    if (!port.empty() && (rc = set_conf(r, "rig_pathname", port)) != RIG_OK)
        step = "set the port";
    else if (speed > 0 && (rc = set_conf(r, "serial_speed", std::to_string(speed))) != RIG_OK)
        step = "set the serial speed";
    else if (r->state.pttport.type.ptt == RIG_PTT_NONE &&
             (rc = set_conf(r, "ptt_type", "RIG")) != RIG_OK)
        step = "set CAT PTT";  // the dummy rig has no PTT until told
    else
        rc = rig_open(r);
    if (rc != RIG_OK) {
        if (error)
            *error = hamlib_text(step, rc) + (port.empty() ? "" : " (" + port + ")");
        rig_cleanup(r);
        return nullptr;
    }
    return std::unique_ptr<radio>(new radio(r, model, port));
}

}  // namespace kvrig

// Hamlib's network backend keeps a few buffers per open that rig_cleanup does
// not free; LeakSanitizer builds (which ask for this hook) are told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libhamlib.so\n";
}
