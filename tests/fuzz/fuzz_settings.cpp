// libFuzzer target: the station settings file (station.conf) on arbitrary
// bytes, and one of its lines' values through set_setting as the command
// line gives them: a file is taken or refused with "FILE:LINE: reason" (or
// "FILE: reason"), and what it sets is what its values check as.
#include <string>

#include "fuzz_input.h"
#include "station/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_file file(data, size);
    if (!*file.path())
        return 0;
    station::Settings s;
    std::string err;
    const bool ok = station::load_settings(file.path(), s, err);
    fuzz_check(ok == err.empty());
    if (!ok)
        fuzz_check(err.rfind(std::string(file.path()) + ":", 0) == 0);
    if (ok && s.my_call) {
        std::string call = *s.my_call;
        fuzz_check(station::valid_call(call) && call == *s.my_call);
    }
    if (ok && s.my_locator) {
        std::string loc = *s.my_locator;
        fuzz_check(station::valid_locator(loc) && loc == *s.my_locator);
    }

    // Up to the first '=': a key; the rest: its value, as --KEY VALUE.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        station::Settings one;
        std::string reason;
        const bool set = station::set_setting(one, text.substr(0, eq), text.substr(eq + 1), reason);
        fuzz_check(set == reason.empty());
        const station::Settings both = station::merge(s, one);
        if (set && one.dial_hz)
            fuzz_check(both.dial_hz == one.dial_hz);
    }
    return 0;
}
