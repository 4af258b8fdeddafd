/*
 * Turns a message into PI4 tone numbers 0 to 3. The text is packed into one base-38 number,
 * convolutionally encoded, interleaved by bit reversal and merged with the sync vector. The
 * decoder walks the same bit-reversed order to undo the interleaving.
 */
#include "pi4/pi4enc.h"

#include <cstring>

#include "pi4/fano.h"

static_assert(sizeof(PI4_ALPHABET) == 39);

int pi4_char_value(char c)
{
    // strchr also finds the terminator, which would give 38, one past the last valid value.
    if (c == '\0')
        return -1;
    const char* p = std::strchr(PI4_ALPHABET, c);
    return p ? static_cast<int>(p - PI4_ALPHABET) : -1;
}

void pi4_make_symbols(const char* message, uint8_t* symbols)
{
    // Pack base 38, first character most significant; 38^8 - 1 < 2^42.
    uint64_t v = 0;
    bool ended = message == nullptr;
    for (int i = 0; i < PI4_MESSAGE_LEN; ++i) {
        int c = 36;  // space
        if (!ended) {
            if (message[i] == '\0')
                ended = true;
            else if (int k = pi4_char_value(message[i]); k >= 0)
                c = k;
        }
        v = v * 38 + static_cast<uint64_t>(c);
    }

    uint8_t data[PI4_DATA_BYTES] = {};
    for (int i = 0; i < PI4_MESSAGE_BITS; ++i)
        if ((v >> (PI4_MESSAGE_BITS - 1 - i)) & 1)
            data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));

    uint8_t coded[16 * PI4_DATA_BYTES];
    encode(coded, data, PI4_DATA_BYTES);

    // Only the 146 outputs of the 73 message and tail bits are sent.
    uint8_t d[PI4_SYMBOLS];
    int i = 0;
    // Positions past 145 are skipped: k = 1 gives 128 and is used, k = 3 gives 192 and is not.
    for (int k = 0; k < 256; ++k) {
        int p = pi4_bitrev8(k);
        if (p < PI4_SYMBOLS)
            d[p] = coded[i++];
    }
    for (int j = 0; j < PI4_SYMBOLS; ++j)
        symbols[j] = static_cast<uint8_t>(2 * d[j] + PI4_SYNCVEC[j]);
}
