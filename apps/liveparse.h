#pragma once
// Command-line parsers of kavrolive that need no library: the -p protocol
// list, the -s transmit sequence, the -T time of day and thread counts (also
// classicd's). The fuzz target of the command line links this module alone.
#include <cstddef>
#include <cstdint>

// The first n characters at a equal the whole of b, ignoring the case of A-Z
// (C locale); a holds at least n characters, b is NUL-terminated.
bool ieq(const char* a, size_t n, const char* b);

// Length of the first word of a display name: up to the first blank, or the
// whole text. 0 for null.
size_t first_word(const char* name);

// -p LIST: each comma-separated item ORs its protocol bits into *mask, which
// starts from 0: "classic" 1, "kvs" 2, "kvl" 4, "kavro" 6, "all" 7, "pi4" 8,
// and the first word of opera_name (the OPERA library's display name) 1; case
// is ignored. One trailing comma is allowed; an empty value, like an empty item
// between commas, is an item that matches nothing. Returns 0; or -1 with
// *bad / *bad_len the first item that matched nothing (*mask then undefined).
int live_parse_protocols(const char* list, const char* opera_name, int32_t* mask, const char** bad,
                         size_t* bad_len);

// Items of a transmit sequence.
enum live_item_kind : int32_t {
    LIVE_ITEM_CLASSIC,  // OPERA frame of the callsign
    LIVE_ITEM_KVS,      // KAVRO short frame of the callsign
    LIVE_ITEM_KVL,      // KAVRO long frame of the callsign and locator
    LIVE_ITEM_PI4,      // PI4 frame with the callsign as its message
    LIVE_ITEM_CARRIER,  // steady tone for seconds
    LIVE_ITEM_PAUSE,    // silence for seconds, PTT held
    LIVE_ITEM_REST,     // silence for seconds, PTT released
    LIVE_ITEM_CW,       // the callsign in Morse code; the value is the speed in wpm
    // (the last kind: the command-line fuzz target checks the range)
};

struct live_item {
    live_item_kind kind;
    double seconds;  // strtod of the text after the first colon (cw: wpm); 0 without one
};

inline bool live_item_is_frame(live_item_kind k) { return k <= LIVE_ITEM_PI4; }

// Most items of one sequence (the transmitter's step limit).
constexpr int LIVE_SEQ_MAX = 64;

// -s SEQ: items NAME or NAME:SECONDS separated by commas, one trailing comma
// allowed. NAME (case ignored) is classic, the first word of opera_name, kvs,
// kvl, pi4, carrier, pause, rest or cw (whose value is the speed in words per
// minute); SECONDS after a frame name is read and ignored. Fills items[0 .. LIVE_SEQ_MAX) in order
// and returns their number (1 .. LIVE_SEQ_MAX), or -1 when the sequence is bad (an unknown or empty
// item, no item at all, a 65th item); *good then holds the number of items
// read before the bad one, which are in items. good may be null.
int live_parse_sequence(const char* seq, const char* opera_name, live_item* items, int* good);

// A thread count (classicd -n, kavrolive -N): decimal digits only, 0 .. 1024
// (0 = one per core). false, *threads untouched, for anything else.
bool live_parse_threads(const char* text, int32_t* threads);

// -T HHMMSS: exactly six digits, a time of day 000000 .. 235959: seconds
// after midnight. false for anything else.
bool live_parse_hhmmss(const char* text, double* seconds);
