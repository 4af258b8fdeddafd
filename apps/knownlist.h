#pragma once
// Known-callsign lists of classicd (-c): the text of a list, or of a list
// file, parsed into kvk_known records for the OPERA deep search.
//
// Names are separated by commas and white space; a '#' where a name would
// start, or inside a name, begins a comment to the end of the line. Only the
// first 15 characters of a name are kept.
#include <string>

#include "opera/kvcdeep.h"

// Capacity of the known table.
constexpr int KV_KNOWN_MAX = 256;

// Largest -c file read into memory, bytes (256 callsigns take a few kB; a
// larger file is not a list).
constexpr long KV_KNOWN_FILE_MAX = 16L << 20;

// Parses the NUL-terminated text and appends one record per name to
// known[*count..KV_KNOWN_MAX). A name the OPERA encoder refuses is reported
// on standard error ("<prog>: 'NAME' cannot be encoded in OPERA, ignored")
// and skipped. Returns 0, or -1 after "<prog>: too many known callsigns" when
// a name is met with the table full.
int add_known_text(const char* prog, const char* text, kvk_known* known, int* count);

enum kv_known_file {
    KV_KNOWN_FILE_READ,       // *text holds the whole file
    KV_KNOWN_FILE_NOT_FOUND,  // could not be opened: the value is the list itself
    KV_KNOWN_FILE_TOO_LARGE,  // more than KV_KNOWN_FILE_MAX bytes
    KV_KNOWN_FILE_ERROR,      // opened, but reading failed (a directory, an I/O error)
};

// Reads the file path (opened for reading only) into *text, at most
// KV_KNOWN_FILE_MAX bytes; the file need not be seekable. Throws
// std::bad_alloc when the memory cannot be had.
kv_known_file read_known_file(const char* path, std::string* text);
