#pragma once
// The -c value of classicd and kavrolive: a list of names, or a file of them.
// No library needed: kavrolive hands the names to its decoder libraries,
// classicd encodes them for the OPERA deep search (apps/knownlist.h).
//
// Names are separated by commas and white space; a '#' where a name would
// start, or inside a name, begins a comment to the end of the line.
#include <cstddef>
#include <string>

// Largest -c file read into memory, bytes (256 callsigns take a few kB; a
// larger file is not a list).
constexpr long KV_KNOWN_FILE_MAX = 16L << 20;

enum kv_known_file {
    KV_KNOWN_FILE_READ,       // *text holds the whole file
    KV_KNOWN_FILE_NOT_FOUND,  // could not be opened: the value is the list itself
    KV_KNOWN_FILE_TOO_LARGE,  // more than KV_KNOWN_FILE_MAX bytes
    KV_KNOWN_FILE_ERROR,      // opened, but reading failed (a directory, an I/O error)
};

// Reads the file path (opened for reading only) into *text, at most
// KV_KNOWN_FILE_MAX bytes; the file need not be seekable. When it cannot be
// opened, *open_error (if given) holds the errno of the attempt. Throws
// std::bad_alloc when the memory cannot be had.
kv_known_file read_known_file(const char* path, std::string* text, int* open_error = nullptr);

// Whether a value that could not be opened (errno open_error) was meant as a
// file: it contains a '.' (no callsign holds one: "calls.txt"), starts with
// '/', "./", "../" or '~', or the file is there but refused (EACCES,
// EPERM). "DL1ABC/P" and "DL1ABC,G4JNT" are names.
bool known_value_is_file(const char* value, int open_error);

// The list text of -c VALUE into *text: the file's contents when the value
// opens as a file, else the value itself. 0; or, after the message on
// standard error, 1 for a file that is missing or cannot be opened ("<prog>:
// known-callsign file 'F': <reason>"), 2 for one too large or unreadable, or
// holding a NUL byte (the message names its line).
int known_list_text(const char* prog, const char* value, std::string* text);

// Calls name(start, length) for each name of a list text, in order.
template <class Name>
void for_each_known_name(const char* text, Name name)
{
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    const char* p = text;
    while (*p) {
        if (*p == ',' || is_space(*p)) {
            ++p;
            continue;
        }
        if (*p == '#') {
            while (*p && *p != '\n')
                ++p;
            continue;
        }
        const char* start = p;
        while (*p && *p != ',' && *p != '#' && !is_space(*p))
            ++p;
        // A '#' that ends the name is met next as a comment start: the rest
        // of its line goes.
        name(start, static_cast<size_t>(p - start));
    }
}

// The names of a list text joined by commas (comments dropped), as the
// decoder libraries take them.
std::string known_names_joined(const char* text);
