/*
 * Puts callsign text into six fixed columns, converts that form to a number and back, and judges
 * whether its prefix could exist. Normalising lines the area digit up in column 2 and finishes by
 * packing, so its return code also tells whether every column holds a permitted character. Packing
 * treats the columns as digits of a number with mixed bases, and unpacking divides them out again.
 * The plausibility test looks at column positions, so it expects text that has already been
 * normalised.
 */
#include "core/kvcall.h"

#include <cctype>
#include <cstring>

// The search in kv_call_plausible runs until the null, so that entry has to stay last.
const char* const LD_PREFIXES[82] = {
    "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "C2", "C3", "C4", "C5",    "C6", "C7",
    "C8", "C9", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9", "E2", "E3",    "E4", "E5",
    "E6", "E7", "H2", "H3", "H4", "H6", "H7", "H8", "H9", "J2", "J3", "J4",    "J5", "J6",
    "J7", "J8", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "P2", "P3",    "P4", "P5",
    "S2", "S3", "S5", "S6", "S7", "S8", "S9", "T2", "T3", "T4", "T5", "T6",    "T7", "T8",
    "V2", "V3", "V4", "V5", "V6", "V7", "V8", "Z2", "Z3", "Z6", "Z8", nullptr,
};

namespace {

// Plain ASCII classes: the packed alphabet does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

int kv_normalize_call(const char* text, char* out)
{
    if (!text || !out)
        return -1;
    while (*text == ' ')
        ++text;
    if (*text == '\0')
        return -1;
    char buf[8];
    int j = 0;
    for (; text[j] != '\0' && text[j] != ' '; ++j) {
        if (j == 7)
            return -1;  // 8 or more characters
        buf[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[j])));
    }
    char call[7];
    std::memset(call, ' ', 6);
    call[6] = '\0';
    // A digit in third place means the prefix already fills two columns: DL1ABC is copied
    // unchanged. K1ABC has a letter there and is shifted by one to " K1ABC", which leaves room for
    // five characters only.
    if (j >= 3 && is_digit(buf[2])) {
        if (j == 7)
            return -1;
        std::memcpy(call, buf, j);
    } else {
        if (j >= 6)
            return -1;
        std::memcpy(call + 1, buf, j);  // one-character prefix: area digit to column 2
    }
    std::memcpy(out, call, 7);
    // The number itself is discarded; only the success of packing matters here.
    uint32_t n = 0;
    return kv_pack_call(out, &n);
}

// Columns are checked from left to right and a NUL fails in each of them, so a short string is not
// read past its end. " K1ABC" has column values 0, 10, 1, 1, 2, 3 and packs to 1988769.
int kv_pack_call(const char* call, uint32_t* out_n)
{
    if (!call || !out_n)
        return -1;
    uint32_t c[6];
    const char c0 = call[0];
    if (c0 == ' ')
        c[0] = 0;
    else if (is_letter(c0))
        c[0] = 1 + (c0 - 'A');
    else if (is_digit(c0))
        c[0] = 27 + (c0 - '0');
    else
        return -1;
    const char c1 = call[1];
    if (is_letter(c1))
        c[1] = c1 - 'A';
    else if (is_digit(c1))
        c[1] = 26 + (c1 - '0');
    else
        return -1;
    if (!is_digit(call[2]))
        return -1;
    c[2] = call[2] - '0';
    for (int k = 3; k < 6; ++k) {
        if (call[k] == ' ')
            c[k] = 0;
        else if (is_letter(call[k]))
            c[k] = 1 + (call[k] - 'A');
        else
            return -1;
    }
    *out_n = ((((c[0] * 36 + c[1]) * 10 + c[2]) * 27 + c[3]) * 27 + c[4]) * 27 + c[5];
    return 0;
}

int kv_unpack_call(uint32_t n, char* out)
{
    if (!out || n > KV_CALL_MAX)
        return -1;
    // The divisors are the products of the bases to the right: 27, 27^2, 27^3, then times 10 and
    // times 36. For 1988769 this gives c1 = 10, the letter K.
    const uint32_t c5 = n % 27, c4 = (n / 27) % 27, c3 = (n / 729) % 27;
    const uint32_t c2 = (n / 19683) % 10, c1 = (n / 196830) % 36, c0 = n / 7085880;
    out[0] = c0 == 0    ? ' '
             : c0 <= 26 ? static_cast<char>('A' + c0 - 1)
                        : static_cast<char>('0' + c0 - 27);
    out[1] = c1 < 26 ? static_cast<char>('A' + c1) : static_cast<char>('0' + c1 - 26);
    out[2] = static_cast<char>('0' + c2);
    const uint32_t suffix[3] = {c3, c4, c5};
    for (int k = 0; k < 3; ++k)
        out[3 + k] = suffix[k] == 0 ? ' ' : static_cast<char>('A' + suffix[k] - 1);
    out[6] = '\0';
    // A letter after a space in the suffix has no normalised form.
    if ((c3 == 0 && (c4 != 0 || c5 != 0)) || (c4 == 0 && c5 != 0))
        return -1;
    return 0;
}

int kv_call_plausible(const char* call)
{
    if (!call)
        return 0;
    const char c0 = call[0], c1 = call[1];
    if (call[3] == ' ')
        return 0;  // no suffix letter
    // strchr also finds the terminating NUL, so an empty column 1 needs its own test.
    if (c0 == ' ')
        return std::strchr("BFGIKMNRW", c1) && c1 != '\0' ? 1 : 0;
    if (c0 == 'Q')
        return 0;
    // Of the prefixes starting with 1 only 1A passes; 2 to 9 need a letter next, as in 2E0ABC.
    if (is_digit(c0)) {
        if (c0 == '0')
            return 0;
        if (c0 == '1')
            return c1 == 'A' ? 1 : 0;
        return is_digit(c1) ? 0 : 1;
    }
    if (!is_digit(c1))
        return 1;  // two-letter prefix
    // Only letter-digit prefixes get here: A21ABC is found through A2, while K21ABC has no entry
    // and fails.
    for (const char* const* p = LD_PREFIXES; *p; ++p)
        if ((*p)[0] == c0 && (*p)[1] == c1)
            return 1;
    return 0;
}
