// libFuzzer target: the known-callsign list parser of classicd (-c) on
// arbitrary text, starting from an empty table or from one nearly full.
#include <cstring>
#include <string>

#include "apps/knownlist.h"
#include "fuzz_input.h"  // also keeps the parser's messages off the terminal

namespace {

kvk_known table[KV_KNOWN_MAX];

// A record as the deep search needs it: a normalised 6-character callsign,
// its spaceless form, a frame of 120 ON chips and a +-1 template.
bool sound(const kvk_known& k)
{
    if (std::strlen(k.call) != 6 || std::strlen(k.bare) == 0 || std::strchr(k.bare, ' '))
        return false;
    int on = 0;
    for (uint8_t c : k.chips) {
        if (c > 1)
            return false;
        on += c;
    }
    for (int8_t t : k.tmpl)
        if (t != 1 && t != -1)
            return false;
    return on == 120;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the starting fill, so the table-full path is
    // reached by short inputs too; the rest is the text (c_str adds the NUL).
    const int start = data[0] & 1 ? KV_KNOWN_MAX - 2 : 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int count = start;
    const int status = add_known_text("fuzz", text.c_str(), table, &count);
    fuzz_check(status == 0 || status == -1);
    fuzz_check(count >= start && count <= KV_KNOWN_MAX);
    fuzz_check(status == 0 || count == KV_KNOWN_MAX);
    // Each name is at least one character plus a separator.
    fuzz_check(static_cast<size_t>(count - start) <= text.size() / 2 + 1);
    for (int k = start; k < count; ++k)
        fuzz_check(sound(table[k]));
    return 0;
}
