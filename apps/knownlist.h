#pragma once
// Known-callsign lists of classicd (-c): the text of a list, or of a list
// file (apps/knownfile.h), parsed into kvk_known records for the OPERA deep
// search. Only the first 15 characters of a name are kept.
#include "apps/knownfile.h"
#include "opera/kvcdeep.h"

// Capacity of the known table.
constexpr int KV_KNOWN_MAX = 256;

// Parses the NUL-terminated text and appends one record per name to
// known[*count..KV_KNOWN_MAX). A name the OPERA encoder refuses is reported
// on standard error ("<prog>: 'NAME' cannot be encoded in OPERA, ignored")
// and skipped. Returns 0, or -1 after "<prog>: too many known callsigns" when
// a name is met with the table full.
int add_known_text(const char* prog, const char* text, kvk_known* known, int* count);
