// The -c value: list files read with a bound, and the rule that tells a file
// name from a list of names.
#include "apps/knownfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

kv_known_file read_known_file(const char* path, std::string* text, int* open_error)
{
    text->clear();
    errno = 0;
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "r"));
    if (!f) {
        if (open_error)
            *open_error = errno;
        return KV_KNOWN_FILE_NOT_FOUND;
    }
    // Read in blocks rather than by the file size: pipes and /dev files
    // have none, and a file may grow while it is read.
    char block[65536];
    for (;;) {
        const size_t got = std::fread(block, 1, sizeof block, f.get());
        if (got > 0) {
            if (text->size() + got > static_cast<size_t>(KV_KNOWN_FILE_MAX)) {
                text->clear();
                return KV_KNOWN_FILE_TOO_LARGE;
            }
            text->append(block, got);
        }
        if (got < sizeof block)
            break;
    }
    if (std::ferror(f.get())) {
        text->clear();
        return KV_KNOWN_FILE_ERROR;
    }
    return KV_KNOWN_FILE_READ;
}

bool known_value_is_file(const char* value, int open_error)
{
    if (open_error == EACCES || open_error == EPERM)
        return true;
    return std::strchr(value, '.') || value[0] == '/' || value[0] == '~';
}

int known_list_text(const char* prog, const char* value, std::string* text)
{
    int open_error = 0;
    switch (read_known_file(value, text, &open_error)) {
    case KV_KNOWN_FILE_READ: {
        // A NUL would end the list there without a word: the rest unread.
        const size_t nul = text->find('\0');
        if (nul == std::string::npos)
            return 0;
        const long line = 1 + std::count(text->begin(), text->begin() + nul, '\n');
        std::fprintf(stderr, "%s: known-callsign file '%s': a NUL byte on line %ld\n", prog, value,
                     line);
        text->clear();
        return 2;
    }
    case KV_KNOWN_FILE_NOT_FOUND:
        if (known_value_is_file(value, open_error)) {
            std::fprintf(stderr, "%s: known-callsign file '%s': %s\n", prog, value,
                         std::strerror(open_error));
            return 1;
        }
        *text = value;
        return 0;
    case KV_KNOWN_FILE_TOO_LARGE:
        std::fprintf(stderr, "%s: known-callsign file '%s' is larger than %ld bytes\n", prog, value,
                     KV_KNOWN_FILE_MAX);
        return 2;
    case KV_KNOWN_FILE_ERROR: break;
    }
    std::fprintf(stderr, "%s: cannot read known-callsign file '%s'\n", prog, value);
    return 2;
}

std::string known_names_joined(const char* text)
{
    std::string names;
    for_each_known_name(text, [&](const char* start, size_t n) {
        if (!names.empty())
            names += ',';
        names.append(start, n);
    });
    return names;
}
