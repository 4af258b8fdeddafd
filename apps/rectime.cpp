// Recording start times and their UTC texts.
#include "apps/rectime.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "apps/liveparse.h"
#include "core/riff.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// n digits at p as a number; false when one is not a digit.
bool digits(const char* p, int n, int* value)
{
    int v = 0;
    for (int k = 0; k < n; ++k) {
        if (!digit(p[k]))
            return false;
        v = v * 10 + (p[k] - '0');
    }
    *value = v;
    return true;
}

// The fields as UTC seconds; false unless they name a real second (timegm
// normalises 31 April to 1 May: the round trip catches it).
bool utc_of(int year, int month, int day, int hour, int minute, int second, double* utc)
{
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const time_t t = timegm(&tm);
    std::tm back{};
    if (!gmtime_r(&t, &back) || back.tm_mday != day || back.tm_mon != month - 1)
        return false;
    *utc = static_cast<double>(t);
    return true;
}

// The date and time of a name at p: YYYYMMDD_HHMMSS when eight digits lead,
// YYMMDD_HHMMSS when six do; the runs bounded by non-digits.
bool name_stamp_at(const char* p, double* utc)
{
    size_t run = 0;
    while (digit(p[run]))
        ++run;
    if ((run != 8 && run != 6) || p[run] != '_' || std::strspn(p + run + 1, "0123456789") != 6)
        return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const int y = run == 8 ? 4 : 2;
    digits(p, y, &year);
    if (y == 2)
        year += 2000;
    digits(p + y, 2, &month);
    digits(p + y + 2, 2, &day);
    const char* t = p + run + 1;
    digits(t, 2, &hour);
    digits(t + 2, 2, &minute);
    digits(t + 4, 2, &second);
    return utc_of(year, month, day, hour, minute, second, utc);
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool rec_date_time(const char* date, const char* time, double* utc)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::strlen(date) != 10 || std::strlen(time) != 8 || !digits(date, 4, &year) ||
        date[4] != '-' || !digits(date + 5, 2, &month) || date[7] != '-' ||
        !digits(date + 8, 2, &day) || !digits(time, 2, &hour) || time[2] != ':' ||
        !digits(time + 3, 2, &minute) || time[5] != ':' || !digits(time + 6, 2, &second))
        return false;
    return utc_of(year, month, day, hour, minute, second, utc);
}

bool rec_parse_given(const char* text, double today, double* utc)
{
    double sod = 0.0;
    if (live_parse_hhmmss(text, &sod)) {
        *utc = std::floor(today / 86400.0) * 86400.0 + sod;
        return true;
    }
    if (std::strlen(text) != 19 || text[10] != 'T')
        return false;
    char date[11], time[9];
    std::memcpy(date, text, 10);
    date[10] = '\0';
    std::memcpy(time, text + 11, 9);
    return rec_date_time(date, time, utc);
}

bool rec_time_from_name(const char* path, double* utc)
{
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    for (const char* p = base; *p; ++p)
        if (digit(*p) && (p == base || !digit(p[-1])) && name_stamp_at(p, utc))
            return true;
    return false;
}

bool rec_time_from_bext(std::FILE* f, double* utc)
{
    char date[11], time[9];
    return riff_origination(f, date, time) && rec_date_time(date, time, utc);
}

rec_start rec_start_of(const char* path, std::FILE* stream, int fd, double seconds)
{
    rec_start r;
    bool bext = false;
    if (stream) {
        bext = rec_time_from_bext(stream, &r.utc);
    } else {
        const std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "rb"));
        bext = f && rec_time_from_bext(f.get(), &r.utc);
    }
    if (bext) {
        r.source = rec_source::bext;
        return r;
    }
    if (rec_time_from_name(path, &r.utc)) {
        r.source = rec_source::name;
        return r;
    }
    struct stat st {};
    if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) == 0) {
        r.utc = static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * st.st_mtim.tv_nsec - seconds;
        r.source = rec_source::mtime;
        return r;
    }
    r.utc = 0.0;
    return r;
}

std::string rec_iso(double utc)
{
    const double tenths = std::round(utc * 10.0);
    const double whole = std::floor(tenths / 10.0);
    const time_t s = static_cast<time_t>(whole);
    const int tenth = static_cast<int>(tenths - whole * 10.0);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tenth);
    return b;
}

void rec_hhmmss(double utc, char (&out)[7])
{
    const time_t s = static_cast<time_t>(std::floor(utc));
    std::tm t{};
    gmtime_r(&s, &t);
    // Fields are 0..60; the modulo only tells the compiler they take two digits.
    std::snprintf(out, sizeof out, "%02u%02u%02u", static_cast<unsigned>(t.tm_hour) % 100u,
                  static_cast<unsigned>(t.tm_min) % 100u, static_cast<unsigned>(t.tm_sec) % 100u);
}
