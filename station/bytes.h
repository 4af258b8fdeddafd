#pragma once
// Big-endian writers for the network formats (IPFIX, the logger datagrams).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace station {

inline void put_u8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void put_u16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put_u32(std::vector<uint8_t>& b, uint32_t v)
{
    put_u16(b, static_cast<uint16_t>(v >> 16));
    put_u16(b, static_cast<uint16_t>(v));
}
inline void put_u64(std::vector<uint8_t>& b, uint64_t v)
{
    put_u32(b, static_cast<uint32_t>(v >> 32));
    put_u32(b, static_cast<uint32_t>(v));
}
inline void put_f64(std::vector<uint8_t>& b, double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    put_u64(b, u);
}
// Overwrites two bytes at pos (a length filled in afterwards).
inline void set_u16(std::vector<uint8_t>& b, size_t pos, uint16_t v)
{
    b[pos] = static_cast<uint8_t>(v >> 8);
    b[pos + 1] = static_cast<uint8_t>(v);
}

}  // namespace station
