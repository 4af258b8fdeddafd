// libFuzzer target: the parsers behind classicd's and kavrolive's option
// values, on arbitrary text as argv would hold it: the numbers of -f, -t, -w,
// -b, -P and the rest (cli_parse_number, cli_parse_integer, cli_number_in),
// -T (rec_parse_given), a recorder's time stamp in a file name, a bext
// chunk's origination time, and the ISO times the station record reads back.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/cliparse.h"
#include "apps/rectime.h"
#include "fuzz_input.h"
#include "station/spot.h"

namespace {

// The years 0 to 9999 (four digits of a name may be any year): every time a
// parser may give.
bool plausible(double utc)
{
    return std::isfinite(utc) && utc >= -62167219200.0 && utc < 253402300800.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();  // up to its first NUL, as an argument

    double v = 12345.0;
    const cli_number_status st = cli_parse_number(t, &v);
    fuzz_check(st == CLI_NUMBER_OK || st == CLI_NUMBER_BAD || st == CLI_NUMBER_INFINITE);
    if (st == CLI_NUMBER_OK) {
        fuzz_check(std::isfinite(v));
        char* end = nullptr;
        fuzz_check(std::strtod(t, &end) == v && *end == '\0');
    } else {
        fuzz_check(v == 12345.0);
    }
    double w = 0.0;
    const bool in = cli_number_in("fuzz", "-f", t, -1e7, 1e7, "-10000000 to 10000000 Hz", &w);
    fuzz_check(in == (st == CLI_NUMBER_OK && v >= -1e7 && v <= 1e7));
    if (in)
        fuzz_check(w == v);

    long n = -7;
    if (cli_parse_integer(t, -1000, 1000, &n))
        fuzz_check(n >= -1000 && n <= 1000 && std::strtol(t, nullptr, 10) == n);
    else
        fuzz_check(n == -7);
    long wide = 0;
    if (cli_parse_integer(t, LONG_MIN, LONG_MAX, &wide) && st == CLI_NUMBER_OK)
        fuzz_check(std::fabs(double(wide) - v) <= std::fabs(v) * 1e-15 + 1.0);

    const double today = 1798934400.0;  // 2027-01-03 00:00 UTC
    double utc = -1.0;
    if (rec_parse_given(t, today, &utc))
        fuzz_check(plausible(utc));
    else
        fuzz_check(utc == -1.0);
    if (rec_time_from_name(t, &utc))
        fuzz_check(plausible(utc));
    const char* space = std::strchr(t, ' ');
    if (space) {
        const std::string date(t, size_t(space - t));
        if (rec_date_time(date.c_str(), space + 1, &utc))
            fuzz_check(plausible(utc));
    }
    double iso = 0.0;
    if (station::parse_iso_utc(text, iso))
        fuzz_check(std::isfinite(iso));

    // The whole input (NULs too) as a WAV file's chunks, for a bext chunk.
    if (size > 0) {
        if (std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
            if (rec_time_from_bext(f, &utc))
                fuzz_check(plausible(utc));
            std::fclose(f);
        }
    }
    return 0;
}
