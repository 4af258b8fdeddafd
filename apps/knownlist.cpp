// Known-callsign lists encoded for the OPERA deep search.
#include "apps/knownlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kNameKept = 15;  // characters of a name handed to the encoder

}  // namespace

int add_known_text(const char* prog, const char* text, kvk_known* known, int* count)
{
    int status = 0;
    for_each_known_name(text, [&](const char* start, size_t length) {
        if (status != 0)
            return;
        char name[kNameKept + 1];
        const size_t n = std::min(length, kNameKept);
        std::memcpy(name, start, n);
        name[n] = '\0';
        if (*count >= KV_KNOWN_MAX) {
            std::fprintf(stderr, "%s: too many known callsigns (max %d)\n", prog, KV_KNOWN_MAX);
            status = -1;
            return;
        }
        if (kvc_known_init(name, &known[*count]) != 0)
            std::fprintf(stderr, "%s: '%s' cannot be encoded in OPERA, ignored\n", prog, name);
        else
            ++*count;
    });
    return status;
}
