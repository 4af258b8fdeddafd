#include "pi4pipe.h"

#include <cstring>
#include <string_view>

#include "kvcall.h"
#include "pi4enc.h"

namespace {

bool is_upper_in(char c, char hi) { return c >= 'A' && c <= hi; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Two letters A..R, two digits, optionally two letters A..X.
bool is_locator(std::string_view s)
{
    if (s.size() != 4 && s.size() != 6)
        return false;
    if (!is_upper_in(s[0], 'R') || !is_upper_in(s[1], 'R') || !is_digit(s[2]) || !is_digit(s[3]))
        return false;
    return s.size() == 4 || (is_upper_in(s[4], 'X') && is_upper_in(s[5], 'X'));
}

}  // namespace

int kv_pi4_message(const char* message, char* callsign, char* locator)
{
    if (callsign)
        callsign[0] = '\0';
    if (locator)
        locator[0] = '\0';
    if (!message)
        return 0;
    std::string_view s(message, strnlen(message, PI4_MESSAGE_LEN));
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    if (s.empty())
        return 0;
    for (char c : s)
        if (!is_letter(c) && !is_digit(c) && c != '/')
            return 0;

    if (s.front() == '/') {
        if (!is_locator(s.substr(1)))
            return 0;
        if (locator) {
            s.substr(1).copy(locator, s.size() - 1);
            locator[s.size() - 1] = '\0';
        }
        return 2;
    }

    // Up to three parts around '/': prefix, base callsign, suffix in any order.
    std::string_view parts[3];
    int nparts = 0;
    for (size_t from = 0;;) {
        size_t slash = s.find('/', from);
        if (nparts == 3)
            return 0;
        parts[nparts++] = s.substr(from, slash == std::string_view::npos ? slash : slash - from);
        if (slash == std::string_view::npos)
            break;
        from = slash + 1;
    }
    std::string_view base;
    for (int i = 0; i < nparts; ++i) {
        const std::string_view p = parts[i];
        if (p.empty())
            return 0;
        bool digit = false;
        for (char c : p)
            digit = digit || is_digit(c);
        if (digit && p.size() > 2 && p.size() > base.size())
            base = p;
    }
    if (base.empty() || base.size() > 6)
        return 0;
    char text[7] = {};
    base.copy(text, base.size());
    char norm[7] = {};
    if (kv_normalize_call(text, norm) != 0 || kv_call_plausible(norm) != 1)
        return 0;
    if (callsign) {
        s.copy(callsign, s.size());
        callsign[s.size()] = '\0';
    }
    return 1;
}
