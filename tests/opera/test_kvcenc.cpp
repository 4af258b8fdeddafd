// OPERA frame encoder: check bits, vector, Walsh code, interleaving and chips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "opera/kvcenc.h"

namespace {

std::string bits_text(const uint8_t* b, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += b[i] ? '1' : '0';
    return s;
}

std::vector<uint8_t> text_bits(const std::string& s)
{
    std::vector<uint8_t> b;
    for (char c : s)
        b.push_back(c == '1');
    return b;
}

// Bytewise CRC-16/ARC (reflected 0x8005, init 0, no final XOR).
unsigned crc16_arc(const std::string& bytes)
{
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::string byte_bits(unsigned v)
{
    std::string s;
    for (int i = 7; i >= 0; --i)
        s += (v >> i) & 1 ? '1' : '0';
    return s;
}

// The 16 output bits kvc_crc should give for a bit string, from the reference CRC.
std::string expected_crc(const std::string& bits)
{
    const unsigned crc = crc16_arc(bits);
    const unsigned lo = crc & 0xFF, hi = crc >> 8;
    return byte_bits(lo ? lo : 27) + byte_bits(hi ? hi : 43);
}

std::string crc_of(const std::string& bits)
{
    const std::vector<uint8_t> b = text_bits(bits);
    uint8_t out[16];
    kvc_crc(b.data(), (int)b.size(), out);
    return bits_text(out, 16);
}

const char* const kQ6abcChips =
    "10110101001100110100101011001100101011001010110011010101010010110100110100101101010101001010"
    "10110100110011010011010011001011010101010010110101001011010100110010110011010101010011001101"
    "0100101101001011001100110011010100110011001010110101001";

}  // namespace

TEST(KvcCrc, ReferenceCrcMatchesTheCatalogueCheck) { EXPECT_EQ(crc16_arc("123456789"), 0xBB3Du); }

TEST(KvcCrc, BitsAreFedAsText)
{
    // Values of 28-bit callsigns and a few other lengths, against the reference.
    for (uint32_t v : {0u, 1u, 3268164u, 262177559u, 0x0ABCDEFu}) {
        std::string bits;
        for (int i = 27; i >= 0; --i)
            bits += (v >> i) & 1 ? '1' : '0';
        EXPECT_EQ(crc_of(bits), expected_crc(bits)) << v;
    }
    EXPECT_EQ(crc_of("1"), expected_crc("1"));
    EXPECT_EQ(crc_of(std::string(44, '1')), expected_crc(std::string(44, '1')));
}

TEST(KvcCrc, ZeroBytesAreReplaced)
{
    // Find 16-bit strings whose CRC has a zero low byte and a zero high byte.
    std::string low_zero, high_zero;
    for (unsigned m = 0; m < 65536 && (low_zero.empty() || high_zero.empty()); ++m) {
        std::string bits;
        for (int i = 15; i >= 0; --i)
            bits += (m >> i) & 1 ? '1' : '0';
        const unsigned crc = crc16_arc(bits);
        if ((crc & 0xFF) == 0 && low_zero.empty())
            low_zero = bits;
        if ((crc >> 8) == 0 && high_zero.empty())
            high_zero = bits;
    }
    ASSERT_FALSE(low_zero.empty());
    ASSERT_FALSE(high_zero.empty());
    EXPECT_EQ(crc_of(low_zero).substr(0, 8), "00011011");   // 27
    EXPECT_EQ(crc_of(high_zero).substr(8, 8), "00101011");  // 43
}

TEST(KvcVector, WorkedExample)
{
    std::string callsign_bits;
    for (int i = 27; i >= 0; --i)
        callsign_bits += (3268164u >> i) & 1 ? '1' : '0';
    EXPECT_EQ(crc_of(callsign_bits), "1000110111010000");  // 0xD08D: low byte first

    uint8_t v[KVC_VECTOR_BITS];
    kvc_build_vector(3268164, v);
    EXPECT_EQ(bits_text(v, 51), "000000000011000111011110010001001000110111010000100");
    uint8_t x[KVC_VECTOR_BITS];
    for (int i = 0; i < KVC_VECTOR_BITS; ++i)
        x[i] = v[i] ^ KVC_PSEUDO[i];
    EXPECT_EQ(bits_text(x, 51), "111000010110011000111000100101001001010011000101111");
}

TEST(KvcVector, CheckAcceptsOnlyExactVectors)
{
    for (uint32_t value : {0u, 3268164u, 262177559u}) {
        uint8_t v[KVC_VECTOR_BITS];
        kvc_build_vector(value, v);
        uint32_t got = 12345;
        ASSERT_EQ(kvc_check_vector(v, &got), 0);
        EXPECT_EQ(got, value);
        for (int i = 0; i < KVC_VECTOR_BITS; ++i) {
            v[i] ^= 1;
            EXPECT_EQ(kvc_check_vector(v, &got), -1) << value << " bit " << i;
            v[i] ^= 1;
        }
    }
    // Bits 0-3 must be zero even when the rest agrees with them ignored.
    uint8_t v[KVC_VECTOR_BITS];
    kvc_build_vector(3268164, v);
    v[2] = 1;
    EXPECT_EQ(kvc_check_vector(v, nullptr), -1);
}

TEST(KvcTables, WalshIsTheParityCode)
{
    for (int w = 0; w < 8; ++w)
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(KVK_WALSH[w][k], __builtin_parity(w & (k + 1))) << w << "," << k;
    EXPECT_EQ(bits_text(KVC_PSEUDO, 51), "111000010101011111100110110100000001100100010101011");
}

TEST(KvcEncode, WorkedExampleChips)
{
    uint8_t chips[KVC_CHIPS];
    char norm[8] = "xxxxxxx";
    ASSERT_EQ(kvc_encode("Q6ABC", chips, norm), 0);
    EXPECT_STREQ(norm, " Q6ABC");
    EXPECT_EQ(bits_text(chips, KVC_CHIPS), kQ6abcChips);
}

TEST(KvcEncode, CaseAndLeadingBlanksDoNotMatter)
{
    uint8_t a[KVC_CHIPS], b[KVC_CHIPS];
    ASSERT_EQ(kvc_encode("  q6abc", a, nullptr), 0);
    EXPECT_EQ(bits_text(a, KVC_CHIPS), kQ6abcChips);
    ASSERT_EQ(kvc_encode("dl1abc", a, nullptr), 0);
    ASSERT_EQ(kvc_encode("DL1ABC", b, nullptr), 0);
    EXPECT_EQ(std::memcmp(a, b, KVC_CHIPS), 0);
}

TEST(KvcEncode, EveryFrameHas120OnChipsInPairs)
{
    for (const char* call :
         {"Q6ABC", "K1ABC", "DL1ABC", "2E0ABC", "A71AB", "K1", "VK2XYZ", "0A0AA"}) {
        uint8_t chips[KVC_CHIPS];
        ASSERT_EQ(kvc_encode(call, chips, nullptr), 0) << call;
        int on = 0;
        for (uint8_t c : chips)
            on += c;
        EXPECT_EQ(on, 120) << call;
        EXPECT_EQ(chips[0], 1) << call;
        for (int i = 0; i < KVC_CODED; ++i)
            EXPECT_EQ(chips[2 * i + 1] + chips[2 * i + 2], 1) << call << " pair " << i;
        // Group 0 is always codeword 7: symbols 0, 17, 34, ... carry its chips.
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(chips[2 * (17 * k) + 2], KVK_WALSH[7][k]) << call << " chip " << k;
    }
}

TEST(KvcEncode, RefusedCallsignsLeaveChipsAlone)
{
    for (const char* call : {"", "   ", "ABCDEFGH", "K/1ABC", "AB1CDEF", "K1ABC/P"}) {
        uint8_t chips[KVC_CHIPS];
        std::memset(chips, 7, sizeof chips);
        char norm[7];
        EXPECT_EQ(kvc_encode(call, chips, norm), -1) << call;
        for (uint8_t c : chips)
            ASSERT_EQ(c, 7) << call;
    }
    uint8_t chips[KVC_CHIPS];
    EXPECT_EQ(kvc_encode(nullptr, chips, nullptr), -1);
}
