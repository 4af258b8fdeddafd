#include "opera/kvcenc.h"

#include <cstring>

#include "core/kvcall.h"

const uint8_t KVC_PSEUDO[KVC_VECTOR_BITS] = {
    1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1,
    0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1,
};

namespace {

constexpr int kGroups = 17;  // 3 vector bits -> one 7-chip codeword each

void spread(unsigned v, int nbits, uint8_t* out)
{
    for (int i = 0; i < nbits; ++i)
        out[i] = (v >> (nbits - 1 - i)) & 1u;
}

}  // namespace

void kvc_crc(const uint8_t* bits, int n, uint8_t out[16])
{
    // CRC-16/ARC (reflected 0x8005, init 0) over the ASCII text of the bits.
    unsigned crc = 0;
    for (int i = 0; i < n; ++i) {
        crc ^= bits[i] ? 0x31u : 0x30u;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    unsigned lo = crc & 0xFFu, hi = crc >> 8;
    spread(lo ? lo : 27u, 8, out);
    spread(hi ? hi : 43u, 8, out + 8);
}

void kvc_build_vector(uint32_t value, uint8_t vector[KVC_VECTOR_BITS])
{
    uint8_t check[16];
    std::memset(vector, 0, KVC_VECTOR_BITS);
    spread(value & 0x0FFFFFFFu, 28, vector + 4);
    kvc_crc(vector + 4, 28, vector + 32);
    kvc_crc(vector + 4, 44, check);
    std::memcpy(vector + 48, check + 13, 3);
}

int kvc_check_vector(const uint8_t vector[KVC_VECTOR_BITS], uint32_t* value_out)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        if (vector[i] != 0)
            return -1;
    for (int i = 4; i < 32; ++i)
        value = (value << 1) | (vector[i] & 1u);
    uint8_t rebuilt[KVC_VECTOR_BITS];
    kvc_build_vector(value, rebuilt);
    if (std::memcmp(rebuilt, vector, KVC_VECTOR_BITS) != 0)
        return -1;
    if (value_out)
        *value_out = value;
    return 0;
}

int kvc_encode(const char* text, uint8_t chips[KVC_CHIPS], char* normalised_out)
{
    char call[7];
    uint32_t value = 0;
    if (!text || kv_normalize_call(text, call) != 0 || kv_pack_call(call, &value) != 0)
        return -1;
    if (normalised_out)
        std::memcpy(normalised_out, call, 7);

    uint8_t v[KVC_VECTOR_BITS];
    kvc_build_vector(value, v);
    uint8_t coded[KVC_CODED];  // group after group, 7 chips each
    for (int g = 0; g < kGroups; ++g) {
        const int w = 4 * (v[3 * g] ^ KVC_PSEUDO[3 * g]) +
                      2 * (v[3 * g + 1] ^ KVC_PSEUDO[3 * g + 1]) +
                      (v[3 * g + 2] ^ KVC_PSEUDO[3 * g + 2]);
        std::memcpy(coded + 7 * g, KVK_WALSH[w], 7);
    }
    // Symbol i is chip i / 17 of group i % 17, sent as the pair ON OFF (0) or OFF ON (1).
    chips[0] = 1;
    for (int i = 0; i < KVC_CODED; ++i) {
        const uint8_t s = coded[7 * (i % kGroups) + i / kGroups];
        chips[2 * i + 1] = s ? 0 : 1;
        chips[2 * i + 2] = s ? 1 : 0;
    }
    return 0;
}
