#pragma once
// Test helper: does a text equal what printf could write for a format? For
// checking diagnostic and output lines byte for byte while their numbers
// vary. Conversions understood: %d and %ld (an integer), %.Nf and %+.Nf
// (sign, digits and exactly N decimals; 6 without a precision), %g (any
// number), %s (any text, tried at every length) and %%. No test framework
// needed.
//
//   printf_line::matches("Scan: %d frequenc%s\n", "Scan: 3 frequencies\n")  // true
#include <cctype>
#include <string_view>

namespace printf_line {

namespace detail {

inline bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Could one conversion have written s?
inline bool converts(char conv, bool plus, int prec, std::string_view s)
{
    switch (conv) {
    case 'd':
        if (!s.empty() && s[0] == '-')
            s.remove_prefix(1);
        return all_digits(s);
    case 'f': {
        if (plus) {
            if (s.empty() || (s[0] != '+' && s[0] != '-'))
                return false;
            s.remove_prefix(1);
        } else if (!s.empty() && s[0] == '-') {
            s.remove_prefix(1);
        }
        const int decimals = prec < 0 ? 6 : prec;
        if (decimals == 0)
            return all_digits(s);
        const size_t dot = s.find('.');
        return dot != std::string_view::npos && all_digits(s.substr(0, dot)) &&
               s.size() - dot - 1 == static_cast<size_t>(decimals) && all_digits(s.substr(dot + 1));
    }
    case 'g':
        if (s.empty())
            return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != '+' &&
                c != '-')
                return false;
        return true;
    case 's': return s.find('\n') == std::string_view::npos;
    case '%': return s == "%";
    default: return false;
    }
}

}  // namespace detail

inline bool matches(std::string_view fmt, std::string_view text)
{
    if (fmt.empty())
        return text.empty();
    if (fmt[0] != '%')
        return !text.empty() && text[0] == fmt[0] && matches(fmt.substr(1), text.substr(1));
    size_t k = 1;
    bool plus = false;
    int prec = -1;
    if (k < fmt.size() && fmt[k] == '+') {
        plus = true;
        ++k;
    }
    if (k < fmt.size() && fmt[k] == '.') {
        prec = 0;
        for (++k; k < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[k])); ++k)
            prec = prec * 10 + (fmt[k] - '0');
    }
    if (k < fmt.size() && fmt[k] == 'l')
        ++k;
    if (k >= fmt.size())
        return false;
    const char conv = fmt[k];
    const std::string_view rest = fmt.substr(k + 1);
    for (size_t n = 0; n <= text.size(); ++n)
        if (detail::converts(conv, plus, prec, text.substr(0, n)) && matches(rest, text.substr(n)))
            return true;
    return false;
}

}  // namespace printf_line
