// Known-callsign list parser and bounded list-file reader.
#include "apps/knownlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// White space as the C locale has it, without depending on the locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ends_name(char c) { return c == '\0' || c == ',' || c == '#' || is_space(c); }

constexpr size_t kNameKept = 15;  // characters of a name handed to the encoder

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int add_known_text(const char* prog, const char* text, kvk_known* known, int* count)
{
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
        while (!ends_name(*p))
            ++p;
        // A '#' that ends the name is met next as a comment start: the rest
        // of its line goes.
        char name[kNameKept + 1];
        const size_t n = std::min(static_cast<size_t>(p - start), kNameKept);
        std::memcpy(name, start, n);
        name[n] = '\0';
        if (*count >= KV_KNOWN_MAX) {
            std::fprintf(stderr, "%s: too many known callsigns (max %d)\n", prog, KV_KNOWN_MAX);
            return -1;
        }
        if (kvc_known_init(name, &known[*count]) != 0)
            std::fprintf(stderr, "%s: '%s' cannot be encoded in OPERA, ignored\n", prog, name);
        else
            ++*count;
    }
    return 0;
}

kv_known_file read_known_file(const char* path, std::string* text)
{
    text->clear();
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "r"));
    if (!f)
        return KV_KNOWN_FILE_NOT_FOUND;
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
