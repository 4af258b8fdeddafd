// Strict numbers and usage-error texts of the programs' command lines.
#include "apps/cliparse.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KV_PROJECT_VERSION
#error "KV_PROJECT_VERSION: set by the build from the project version"
#endif

// Turns command-line text into checked values and turns failures into one-line messages on
// standard error. The two parsers only report a result, while the range-checked reader builds on
// the number parser and prints through the two usage-error helpers. The getopt_long helper reads
// the global scan state, so it must run right after the failing call. The output check keeps its
// first failure reason in static variables for the whole run, and the exit status is derived from
// it.
const char* cli_version() { return KV_PROJECT_VERSION; }

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

cli_number_status cli_parse_number(const char* text, double* out)
{
    // strtod would skip leading blanks and stop at trailing text silently.
    if (!text || text[0] == '\0' || is_blank(text[0]))
        return CLI_NUMBER_BAD;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    const double x = std::strtod(text, &end);
    if (end == text || *end != '\0')
        return CLI_NUMBER_BAD;
    // ERANGE for a tiny value (underflow to about 0) is still that value.
    if (!std::isfinite(x) || (errno == ERANGE && std::fabs(x) > 1.0))
        return CLI_NUMBER_INFINITE;
    *out = x;
    return CLI_NUMBER_OK;
}

bool cli_parse_integer(const char* text, long lo, long hi, long* out)
{
    if (!text || text[0] == '\0' || is_blank(text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(text, &end, 10);
    // strtol clamps an overflowing value to LONG_MIN or LONG_MAX, which could still lie within lo
    // .. hi; ERANGE is what rejects it.
    if (end == text || *end != '\0' || errno == ERANGE || x < lo || x > hi)
        return false;
    *out = x;
    return true;
}

int cli_not_a(const char* prog, const char* opt, const char* value, const char* what)
{
    std::fprintf(stderr, "%s: %s: '%s' is not %s\n", prog, opt, value, what);
    return 2;
}

int cli_out_of_range(const char* prog, const char* opt, const char* value, const char* range)
{
    std::fprintf(stderr, "%s: %s: '%s' out of range (%s)\n", prog, opt, value, range);
    return 2;
}

bool cli_number_in(const char* prog, const char* opt, const char* value, double lo, double hi,
                   const char* range, double* out)
{
    double x = 0.0;
    if (cli_parse_number(value, &x) != CLI_NUMBER_OK) {
        cli_not_a(prog, opt, value, "a number");
        return false;
    }
    // Both bounds are accepted. NaN would pass these comparisons, but the parser has already
    // refused it.
    if (x < lo || x > hi) {
        cli_out_of_range(prog, opt, value, range);
        return false;
    }
    *out = x;
    return true;
}

cli_bad_option cli_option_fault(int c, char** argv, const option* longopts)
{
    // The argument getopt_long has just stepped past; a long option is always
    // stepped past, a short one only at the end of its argument.
    const char* last = optind > 0 ? argv[optind - 1] : "";
    const bool was_long = last && std::strncmp(last, "--", 2) == 0 && last[2] != '\0';
    std::string as_long;
    if (was_long) {
        as_long = last;
        // "--freq=12" becomes "--freq"; without '=' find gives npos and the whole text stays.
        as_long = as_long.substr(0, as_long.find('='));
    }
    if (c == ':')
        return {cli_fault::needs_value,
                was_long ? as_long : std::string("-") + static_cast<char>(optopt)};
    // getopt_long leaves optopt at 0 for an unknown long name, so only the argument itself can
    // name it.
    if (optopt == 0)
        return {cli_fault::unknown, was_long ? as_long : std::string(last ? last : "")};
    // A known long option given "=value" though it takes none.
    if (was_long)
        for (const option* o = longopts; o && o->name; ++o)
            if (o->val == optopt && as_long == std::string("--") + o->name)
                return {cli_fault::takes_no_value, as_long};
    return {cli_fault::unknown, std::string("-") + static_cast<char>(optopt)};
}

void cli_say_lines(const char* prog, const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Always beyond at, so the loop ends: "a\nb" gives two lines, "a\n" only one.
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        out += std::string(prog) + ": " +
               text.substr(at, end == std::string::npos ? next - at : end - at) + "\n";
        at = next;
    }
    if (!out.empty())
        std::fputs(out.c_str(), stderr);
}

std::string cli_format(const char* form, ...)
{
    va_list a;
    va_start(a, form);
    va_list b;
    // The measuring pass uses up a, so the writing pass needs its own copy.
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, form, a);
    va_end(a);
    // A formatting error returns a negative count, which would become a huge size; it gives an
    // empty string instead.
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, form, b);
    va_end(b);
    return text;
}

bool cli_output_ok(const char* prog)
{
    static bool said = false;
    static int reason = 0;  // errno of the first failed write
    errno = 0;
    if (std::fflush(stdout) != 0 && reason == 0)
        reason = errno;
    // The stream's error flag stays set, so a write that failed earlier is noticed even when this
    // flush succeeds.
    if (!std::ferror(stdout))
        return true;
    if (!said) {
        std::fprintf(stderr, "%s: write error on standard output: %s\n", prog,
                     reason ? std::strerror(reason) : "write error");
        said = true;
    }
    return false;
}

int cli_finish(const char* prog, int status)
{
    // Groups as (ok || status != 0) ? status : 1, and the flush runs first whatever the status:
    // after a failed write 0 becomes 1, but 2 stays 2.
    return cli_output_ok(prog) || status != 0 ? status : 1;
}
