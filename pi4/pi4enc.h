#pragma once
// PI4 frame encoder: 8-character message -> 42-bit base-38 number -> 73 bits
// (with the 31-bit zero tail) -> 146 coded bits (rate 1/2, K = 32) -> bit-
// reversal interleaver -> 146 channel symbols s_j = 2 d_j + sync_j (0..3).
//
// Tones: symbol s at f_nominal - 117.1875 + 234.375 s Hz, 1/6 s each.
#include <array>
#include <cstdint>

inline constexpr int PI4_SYMBOLS = 146;      // channel symbols per frame
inline constexpr int PI4_MESSAGE_LEN = 8;    // characters per message
inline constexpr int PI4_MESSAGE_BITS = 42;  // packed message, base 38
inline constexpr int PI4_BITS = 73;          // message bits + 31 tail bits
inline constexpr int PI4_DATA_BYTES = 10;    // encoder input buffer, MSB first

// The 38 message characters; a character's value is its index.
inline constexpr char PI4_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ /";

namespace pi4_detail {
constexpr std::array<uint8_t, PI4_SYMBOLS> bits_of(const char (&s)[PI4_SYMBOLS + 1])
{
    std::array<uint8_t, PI4_SYMBOLS> v{};
    for (int i = 0; i < PI4_SYMBOLS; ++i)
        v[i] = static_cast<uint8_t>(s[i] - '0');
    return v;
}
}  // namespace pi4_detail

// Synchronisation vector in symbol order (72 ones): the low bit of every symbol.
inline constexpr std::array<uint8_t, PI4_SYMBOLS> PI4_SYNCVEC = pi4_detail::bits_of(
    "00100111101010100100010001100111100111110011011110"
    "10110110100000111110101000001111101001001010000100"
    "1100000110000110011101110110101010000111000011");

// 8-bit reversal of k; the interleaver sends the i-th coded bit to the i-th
// reversed index that is below 146.
constexpr int pi4_bitrev8(int k)
{
    int p = 0;
    for (int b = 0; b < 8; ++b)
        p |= ((k >> b) & 1) << (7 - b);
    return p;
}

// Value of a character in PI4_ALPHABET, or -1 (lower case is not in it).
int pi4_char_value(char c);

// Encodes the first 8 characters of message (NUL-terminated; shorter texts
// and characters outside the alphabet count as spaces) into 146 symbols 0..3.
void pi4_make_symbols(const char* message, uint8_t* symbols);
