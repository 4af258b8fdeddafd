#pragma once
// When a recording began, for classicd and kavrolive -i: -T, else the
// origination date and time of a broadcast-WAV "bext" chunk, else a date and
// time in the file name as recorders write them (YYYYMMDD_HHMMSS or
// YYMMDD_HHMMSS), else the file's modification time less its length. Also
// the UTC texts the programs print. Times are UTC seconds since 1970.
#include <cstdio>
#include <string>

// -T: "HHMMSS" (exactly six characters, taken as they stand, seconds after
// midnight UTC of the day holding today) or "YYYY-MM-DDTHH:MM:SS" (a valid
// UTC date and time). false for anything else, *utc untouched.
bool rec_parse_given(const char* text, double today, double* utc);

// date "YYYY-MM-DD" and time "HH:MM:SS" as UTC seconds. false unless both are
// whole and valid (a real day, hours 0-23, minutes and seconds 0-59).
bool rec_date_time(const char* date, const char* time, double* utc);

// The first YYYYMMDD_HHMMSS or YYMMDD_HHMMSS (the year 20YY) in the base name
// of path that is a valid date and time, its digit runs neither longer nor
// part of longer ones. false when there is none.
bool rec_time_from_name(const char* path, double* utc);

// The origination date and time of the bext chunk of the WAV file read from
// the stream's current position. false without one, or when it holds no
// valid date and time.
bool rec_time_from_bext(std::FILE* f, double* utc);

// Where a start time came from.
enum class rec_source { given, bext, name, mtime, none };

struct rec_start {
    double utc = 0.0;
    rec_source source = rec_source::none;
};

// The start of the recording at path (seconds long) from what it holds:
// its bext chunk, its name, its modification time less its length. stream,
// when not null, is the recording's contents (standard input read into
// memory), read for the bext chunk in place of the file; fd is the
// descriptor whose modification time counts (-1: path's). source none when
// nothing tells, utc then 0.
rec_start rec_start_of(const char* path, std::FILE* stream, int fd, double seconds);

// "2026-12-21T03:15:02.0Z": ISO 8601 UTC, the seconds rounded to tenths.
std::string rec_iso(double utc);

// The UTC time of day of floor(utc) as HHMMSS.
void rec_hhmmss(double utc, char (&out)[7]);
