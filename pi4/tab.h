#pragma once
// Parity table shared by the convolutional encoder and the Fano decoder.
#include <array>
#include <cstdint>

namespace pi4_detail {
constexpr std::array<uint8_t, 256> make_partab()
{
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        int p = 0;
        for (int b = 0; b < 8; ++b)
            p ^= (x >> b) & 1;
        t[x] = static_cast<uint8_t>(p);
    }
    return t;
}
}  // namespace pi4_detail

// Partab[x] = XOR of the 8 bits of x (built at compile time).
inline constexpr std::array<uint8_t, 256> Partab = pi4_detail::make_partab();

// Parity of a 32-bit word, folded to one byte first.
constexpr int pi4_parity(uint32_t w)
{
    return Partab[(w ^ (w >> 8) ^ (w >> 16) ^ (w >> 24)) & 0xFF];
}
