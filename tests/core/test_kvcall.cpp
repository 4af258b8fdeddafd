// Callsign codec: normalising, packing, unpacking and the plausibility test.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/kvcall.h"

namespace {

constexpr const char* UNTOUCHED = "######";

struct NormCase {
    const char* text;
    int rc;
    const char* out;  // what out holds afterwards
};

TEST(NormalizeCall, Examples)
{
    const NormCase cases[] = {
        {"  q6abc", 0, " Q6ABC"},  // leading spaces skipped, upper-cased
        {"dl1abc", 0, "DL1ABC"},
        {"A71AB", 0, "A71AB "},
        {"A11AB", 0, "A11AB "},
        {"K1", 0, " K1   "},
        {"g4abc", 0, " G4ABC"},  // one-character prefix gets a leading space
        {"2E0ABC", 0, "2E0ABC"},
        {"1A0AA", 0, "1A0AA "},
        {"K1ABC extra words", 0, " K1ABC"},  // cut at the first space
        {"ABCDEFG", -1, UNTOUCHED},          // 7 characters, third not a digit
        {"AB1CDEF", -1, UNTOUCHED},          // 7 characters, digit third
        {"ABCDEFGH", -1, UNTOUCHED},         // too long
        {"K1ABC/P", -1, UNTOUCHED},
        {"K1ABCD", -1, UNTOUCHED},  // 6 characters without the digit third
        {"", -1, UNTOUCHED},
        {"   ", -1, UNTOUCHED},
        {"K/1ABC", -1, "K/1ABC"},  // written, but '/' cannot be packed
        {"k1a-b", -1, " K1A-B"},
    };
    for (const auto& c : cases) {
        char out[8];
        std::memcpy(out, UNTOUCHED, 7);
        EXPECT_EQ(kv_normalize_call(c.text, out), c.rc) << '"' << c.text << '"';
        EXPECT_STREQ(out, c.out) << '"' << c.text << '"';
    }
    char out[8];
    EXPECT_EQ(kv_normalize_call(nullptr, out), -1);
    EXPECT_EQ(kv_normalize_call("K1ABC", nullptr), -1);
}

struct PackCase {
    const char* call;
    int rc;
    uint32_t n;
};

TEST(PackCall, Examples)
{
    const PackCase cases[] = {
        {" Q6ABC", 0, 3268164},  // 16*196,830 + 6*19,683 + 1*729 + 2*27 + 3
        {" A0   ", 0, 0},
        {"999ZZZ", 0, KV_CALL_MAX},
        {"DL1ABC", 0, ((((4u * 36 + 11) * 10 + 1) * 27 + 1) * 27 + 2) * 27 + 3},
        {" K1A B", 0, ((((0u * 36 + 10) * 10 + 1) * 27 + 1) * 27 + 0) * 27 + 2},  // mixes pack
        {" K1ABCtrailing", 0, ((((0u * 36 + 10) * 10 + 1) * 27 + 1) * 27 + 2) * 27 + 3},
        {"K 1ABC", -1, 0},  // space in column 1
        {"KAXABC", -1, 0},  // no digit in column 2
        {"AB1C2D", -1, 0},  // digit in the suffix
        {"/A1ABC", -1, 0},
        {"ab1cde", -1, 0},  // lower case is not normalised
        {"K1", -1, 0},      // too short: NUL in column 2
    };
    for (const auto& c : cases) {
        uint32_t n = 12345;
        EXPECT_EQ(kv_pack_call(c.call, &n), c.rc) << '"' << c.call << '"';
        EXPECT_EQ(n, c.rc == 0 ? c.n : 12345u) << '"' << c.call << '"';
    }
}

struct UnpackCase {
    uint32_t n;
    int rc;
    const char* out;
};

TEST(UnpackCall, Examples)
{
    const UnpackCase cases[] = {
        {3268164, 0, " Q6ABC"},
        {0, 0, " A0   "},
        {KV_CALL_MAX, 0, "999ZZZ"},
        {1, -1, " A0  A"},  // letter after a space: written, refused
        {27, -1, " A0 A "},
        {729 + 1, -1, " A0A A"},
        {KV_CALL_MAX + 1, -1, UNTOUCHED},  // out of range: nothing written
        {UINT32_MAX, -1, UNTOUCHED},
    };
    for (const auto& c : cases) {
        char out[8];
        std::memcpy(out, UNTOUCHED, 7);
        EXPECT_EQ(kv_unpack_call(c.n, out), c.rc) << c.n;
        EXPECT_STREQ(out, c.out) << c.n;
    }
}

TEST(UnpackCall, RoundTripsThroughPack)
{
    // A stride through the whole range: every value that unpacks packs back.
    int unpacked = 0;
    for (uint64_t v = 0; v <= KV_CALL_MAX; v += 9973) {
        char call[7];
        if (kv_unpack_call(static_cast<uint32_t>(v), call) != 0)
            continue;
        ++unpacked;
        uint32_t n = 0;
        ASSERT_EQ(kv_pack_call(call, &n), 0) << call;
        ASSERT_EQ(n, v) << call;
        char again[7];
        ASSERT_EQ(kv_normalize_call(call, again), 0) << call;
        EXPECT_STREQ(again, call);
    }
    EXPECT_GT(unpacked, 0);
}

struct PlausibleCase {
    const char* call;
    int plausible;
};

TEST(CallPlausible, Examples)
{
    const PlausibleCase cases[] = {
        {" Q6ABC", 0},                                // Q is not a one-character prefix
        {"DL1ABC", 1}, {"A71AB ", 1}, {"A11AB ", 0},  // A1 is not in the list
        {" K1   ", 0},                                // no suffix letter
        {"1A0AA ", 1}, {"0A0AA ", 0}, {"1B0AA ", 0},  // 1 only with A
        {"2E0ABC", 1}, {"221ABC", 0},                 // digit-digit prefix
        {" W1AW ", 1}, {" X1ABC", 0}, {"QA1ABC", 0}, {"H41AB ", 1},
        {"H51AB ", 0}, {"Z91AB ", 0}, {"VK2ABC", 1},  // two-letter prefix
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv_call_plausible(c.call), c.plausible) << c.call;
    EXPECT_EQ(kv_call_plausible(nullptr), 0);
}

TEST(CallPlausible, OneCharacterPrefixes)
{
    const std::string accepted = "BFGIKMNRW";
    for (char c = 'A'; c <= 'Z'; ++c) {
        const char call[7] = {' ', c, '1', 'A', 'B', 'C', '\0'};
        EXPECT_EQ(kv_call_plausible(call), accepted.find(c) != std::string::npos ? 1 : 0) << c;
    }
}

TEST(CallPlausible, LetterDigitPrefixesFollowTheList)
{
    std::set<std::string> listed;
    int entries = 0;
    for (const char* const* p = LD_PREFIXES; *p; ++p, ++entries) {
        ASSERT_EQ(std::strlen(*p), 2u) << *p;
        listed.insert(*p);
    }
    EXPECT_EQ(entries, 81);  // the table's own length, ended by its null entry
    EXPECT_EQ(listed.size(), 81u);
    for (const char* missing : {"H5", "J9", "P6", "P9", "S4", "T9", "V9", "Z4", "Z5", "Z7", "Z9"})
        EXPECT_EQ(listed.count(missing), 0u) << missing;
    for (char l = 'A'; l <= 'Z'; ++l)
        for (char d = '0'; d <= '9'; ++d) {
            const char call[7] = {l, d, '1', 'A', 'B', ' ', '\0'};
            const int want = l == 'Q' ? 0 : listed.count(std::string{l, d}) ? 1 : 0;
            EXPECT_EQ(kv_call_plausible(call), want) << call;
        }
}

}  // namespace
