// kavrolive's -p, -s and -T parsers.
#include "apps/liveparse.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits text at commas: calls item(start, length) for each item in order,
// stopping when it returns false. An empty text is one empty item; a comma
// at the very end closes the last item without starting another.
template <class Item>
void split_items(const char* text, Item item)
{
    const char* p = text;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (!item(p, n) || !comma || comma[1] == '\0')
            return;
        p = comma + 1;
    }
}

}  // namespace

bool ieq(const char* a, size_t n, const char* b)
{
    if (std::strlen(b) != n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

size_t first_word(const char* name)
{
    if (!name)
        return 0;
    const char* blank = std::strchr(name, ' ');
    return blank ? static_cast<size_t>(blank - name) : std::strlen(name);
}

namespace {

// The OPERA library's own word for its protocol, compared as a name. An
// empty word never matches, so an empty item stays an error.
bool is_opera_word(const char* item, size_t n, const char* opera_name)
{
    const size_t w = first_word(opera_name);
    if (w == 0 || w != n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (lower(item[k]) != lower(opera_name[k]))
            return false;
    return true;
}

}  // namespace

int live_parse_protocols(const char* list, const char* opera_name, int32_t* mask, const char** bad,
                         size_t* bad_len)
{
    struct name_bits {
        const char* name;
        int32_t bits;
    };
    static const name_bits names[] = {{"classic", 1}, {"kvs", 2}, {"kvl", 4},
                                      {"kavro", 6},   {"all", 7}, {"pi4", 8}};
    *mask = 0;
    int status = 0;
    split_items(list, [&](const char* p, size_t n) {
        int32_t bits = is_opera_word(p, n, opera_name) ? 1 : 0;
        for (const name_bits& e : names)
            if (ieq(p, n, e.name))
                bits = e.bits;
        if (bits == 0) {
            *bad = p;
            *bad_len = n;
            status = -1;
            return false;
        }
        *mask |= bits;
        return true;
    });
    return status;
}

int live_parse_sequence(const char* seq, const char* opera_name, live_item* items, int* good)
{
    struct name_kind {
        const char* name;
        live_item_kind kind;
    };
    static const name_kind names[] = {
        {"classic", LIVE_ITEM_CLASSIC}, {"kvs", LIVE_ITEM_KVS},         {"kvl", LIVE_ITEM_KVL},
        {"pi4", LIVE_ITEM_PI4},         {"carrier", LIVE_ITEM_CARRIER}, {"pause", LIVE_ITEM_PAUSE},
        {"rest", LIVE_ITEM_REST},       {"cw", LIVE_ITEM_CW},
    };
    int count = 0;
    bool ok = true;
    split_items(seq, [&](const char* p, size_t n) {
        const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
        const size_t name_len = colon ? static_cast<size_t>(colon - p) : n;
        bool known = false;
        live_item item{LIVE_ITEM_CLASSIC, 0.0};
        if (is_opera_word(p, name_len, opera_name)) {
            known = true;
        } else {
            for (const name_kind& e : names)
                if (ieq(p, name_len, e.name)) {
                    item.kind = e.kind;
                    known = true;
                }
        }
        if (!known || count == LIVE_SEQ_MAX) {
            ok = false;
            return false;
        }
        if (colon) {
            // strtod on a copy of the item alone: it must not read on into
            // the next item.
            const std::string value(colon + 1, p + n);
            item.seconds = std::strtod(value.c_str(), nullptr);
        }
        items[count++] = item;
        return true;
    });
    if (good)
        *good = count;
    return ok ? count : -1;
}

bool live_parse_threads(const char* text, int32_t* threads)
{
    const size_t n = std::strlen(text);
    if (n == 0 || n > 4 || std::strspn(text, "0123456789") != n)
        return false;
    const int x = std::atoi(text);
    if (x > 1024)
        return false;
    *threads = x;
    return true;
}

bool live_parse_hhmmss(const char* text, double* seconds)
{
    if (std::strlen(text) != 6 || std::strspn(text, "0123456789") != 6)
        return false;
    auto two = [&](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    if (two(0) > 23 || two(2) > 59 || two(4) > 59)
        return false;
    *seconds = two(0) * 3600.0 + two(2) * 60.0 + two(4);
    return true;
}
