// libFuzzer target: kavrolive's -p protocol list and -s sequence parsers on
// arbitrary text, with the OPERA display name taken from the input too.
#include <cstring>
#include <string>

#include "apps/liveparse.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Up to the first NUL: the display name; the rest: the value parsed.
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(bytes, '\0', size);
    const size_t name_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : 0;
    const std::string name = nul ? std::string(bytes, name_len) : std::string("OPERA");
    const size_t from = nul ? name_len + 1 : 0;
    const std::string text(bytes + from, size - from);
    const char* t = text.c_str();  // parsed up to its first NUL, as argv would be
    const size_t len = std::strlen(t);

    int32_t mask = -1;
    const char* bad = nullptr;
    size_t bad_len = 0;
    const int p = live_parse_protocols(t, name.c_str(), &mask, &bad, &bad_len);
    fuzz_check(p == 0 || p == -1);
    if (p == 0)
        fuzz_check(mask > 0 && mask <= 15);
    else
        fuzz_check(bad >= t && bad + bad_len <= t + len);

    live_item items[LIVE_SEQ_MAX];
    int good = -1;
    const int n = live_parse_sequence(t, name.c_str(), items, &good);
    fuzz_check(n == -1 || (n >= 1 && n <= LIVE_SEQ_MAX && good == n));
    fuzz_check(good >= 0 && good <= LIVE_SEQ_MAX);
    // Each item takes at least one character and a comma.
    fuzz_check(static_cast<size_t>(good) <= len / 2 + 1);
    for (int k = 0; k < good; ++k)
        fuzz_check(items[k].kind >= LIVE_ITEM_CLASSIC && items[k].kind <= LIVE_ITEM_CW);
    return 0;
}
