// KAVRO frames: chips, locator packing, CRC and whitening, kv_check, the
// once-only code load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavro/kavro.h"

namespace {

// The information word that kv_check sees: the codeword bits at the information positions.
std::vector<uint8_t> info_of_chips(int type, const uint8_t* chips)
{
    const ldpc_code* code = kv_code(type);
    std::vector<uint8_t> info(code->k);
    for (int i = 0; i < code->k; ++i)
        info[i] = chips[2 * code->info_pos[i] + 2];
    return info;
}

struct frame_case {
    int type;
    const char* call;
    const char* locator;
    const char* want_call;
    const char* want_locator;
};

const frame_case kFrames[] = {
    {0, "dl1abc", nullptr, "DL1ABC", ""},
    {0, "K1ABC", "not a locator", "K1ABC", ""},  // KVS ignores the locator
    {0, "  2e0xyz", "", "2E0XYZ", ""},
    {0, "ab1cd", nullptr, "AB1CD", ""},
    {0, "K1", nullptr, "K1", ""},
    {1, "G4ABC", "io91wm", "G4ABC", "IO91WM"},
    {1, "VK2XYZ", "QF56", "VK2XYZ", "QF56"},
    {1, "K1JT", "AA00", "K1JT", "AA00"},
    {1, "9A1A", "RR99XX", "9A1A", "RR99XX"},
};

class Frame : public ::testing::TestWithParam<frame_case> {};

TEST_P(Frame, ChipsAreKeyedPairs)
{
    const frame_case& f = GetParam();
    const int n = kv_ncoded(f.type), nchips = 2 * n + 1;
    std::vector<uint8_t> chips(KV_MAX_FRAME_CHIPS + 1, 9);
    ASSERT_EQ(kv_encode(f.type, f.call, f.locator, chips.data()), 0);
    EXPECT_EQ(nchips, f.type == 0 ? 239 : 321);
    EXPECT_EQ(chips[0], 1);
    EXPECT_EQ(std::count(chips.begin(), chips.begin() + nchips, 1), n + 1);
    for (int i = 0; i < n; ++i) {
        ASSERT_LE(chips[2 * i + 1], 1);
        EXPECT_EQ(chips[2 * i + 1] + chips[2 * i + 2], 1) << "pair " << i;
    }
    EXPECT_EQ(chips[nchips], 9);  // nothing written past the frame
}

TEST_P(Frame, CheckOfTheEncodedWordGivesTheMessageBack)
{
    const frame_case& f = GetParam();
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    ASSERT_EQ(kv_encode(f.type, f.call, f.locator, chips), 0);

    // The chips carry a codeword of the type's code.
    const ldpc_code* code = kv_code(f.type);
    uint8_t cw[KV_MAX_CODED];
    for (int i = 0; i < code->n; ++i)
        cw[i] = chips[2 * i + 2];
    EXPECT_EQ(ldpc_syndrome_weight(code, cw), 0);

    char call[7], loc[7];
    ASSERT_EQ(kv_check(f.type, info_of_chips(f.type, chips).data(), call, loc), 0);
    EXPECT_STREQ(call, f.want_call);
    EXPECT_STREQ(loc, f.want_locator);
}

TEST_P(Frame, AnyFlippedInformationBitFailsTheCrc)
{
    const frame_case& f = GetParam();
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    ASSERT_EQ(kv_encode(f.type, f.call, f.locator, chips), 0);
    std::vector<uint8_t> info = info_of_chips(f.type, chips);
    char call[7], loc[7];
    for (size_t i = 0; i < info.size(); ++i) {
        info[i] ^= 1;
        EXPECT_EQ(kv_check(f.type, info.data(), call, loc), -1) << "bit " << i;
        info[i] ^= 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Kavro, Frame, ::testing::ValuesIn(kFrames));

TEST(FrameEncode, RefusesWhatCannotBeSent)
{
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    std::memset(chips, 5, sizeof chips);
    EXPECT_EQ(kv_encode(1, "G4ABC", nullptr, chips), -1);  // KVL needs a locator
    EXPECT_EQ(kv_encode(1, "G4ABC", "IO9", chips), -1);
    EXPECT_EQ(kv_encode(0, "K/1ABC", nullptr, chips), -1);  // callsign does not pack
    EXPECT_EQ(kv_encode(0, "ABCDEFGH", nullptr, chips), -1);
    EXPECT_EQ(kv_encode(0, "", nullptr, chips), -1);
    EXPECT_EQ(kv_encode(0, nullptr, nullptr, chips), -1);
    EXPECT_EQ(kv_encode(2, "G4ABC", "IO91", chips), -1);  // no such frame type
    EXPECT_EQ(std::count(chips, chips + KV_MAX_FRAME_CHIPS, 5), KV_MAX_FRAME_CHIPS);
}

TEST(FrameSizes, ByType)
{
    EXPECT_EQ(kv_ncoded(0), 119);
    EXPECT_EQ(kv_ncoded(1), 160);
    EXPECT_EQ(kv_ncoded(4), 160);
    EXPECT_EQ(kv_kbits(0), 44);
    EXPECT_EQ(kv_kbits(1), 69);
    EXPECT_EQ(kv_kbits(-1), 69);
    EXPECT_EQ(kv_code(0)->n, 119);
    EXPECT_EQ(kv_code(7), kv_code(1));
}

struct loc_case {
    const char* text;
    int result;
    uint32_t value;
};

const loc_case kLocators[] = {
    {"AA00", 0, 0},
    {"RR99XX", 0, 18694799},
    {"aa00aa", 0, 1},
    {"JN03", 0, ((9 * 18 + 13) * 100 + 3) * 577},
    {"jn03ab", 0, ((9 * 18 + 13) * 100 + 3) * 577 + 1 + 1},
    {"JN03AB", 0, ((9 * 18 + 13) * 100 + 3) * 577 + 1 + 1},
    {"SA00", -1, 0},  // first letter beyond R
    {"AS00", -1, 0},
    {"JNA3", -1, 0},  // letter in a digit place
    {"JN0A", -1, 0},
    {"JN03YA", -1, 0},  // subsquare letter beyond X
    {"JN03AY", -1, 0},
    {"JN03A", -1, 0},  // 5 characters
    {"JN0", -1, 0},
    {"JN03ABC", -1, 0},
    {"", -1, 0},
    {"JN03A1", -1, 0},
};

TEST(Locator, Packing)
{
    for (const loc_case& c : kLocators) {
        uint32_t value = 12345;
        EXPECT_EQ(kv_pack_loc(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == 0 ? c.value : 12345u) << c.text;
    }
    uint32_t value = 7;
    EXPECT_EQ(kv_pack_loc(nullptr, &value), -1);
}

TEST(Locator, Unpacking)
{
    char text[7];
    ASSERT_EQ(kv_unpack_loc(0, text), 0);
    EXPECT_STREQ(text, "AA00");
    ASSERT_EQ(kv_unpack_loc(18694799, text), 0);
    EXPECT_STREQ(text, "RR99XX");
    EXPECT_EQ(kv_unpack_loc(18694800, text), -1);
    EXPECT_EQ(kv_unpack_loc(0x1FFFFFF, text), -1);
    ASSERT_EQ(kv_unpack_loc(577 * 1234, text), 0);  // S = 0: four characters
    EXPECT_EQ(std::strlen(text), 4u);

    // Every square and a sweep of subsquares go round trip.
    for (uint32_t v = 0; v <= KV_LOC_MAX; v += 577 * 7 + 13) {
        ASSERT_EQ(kv_unpack_loc(v, text), 0);
        uint32_t back = 0;
        ASSERT_EQ(kv_pack_loc(text, &back), 0) << text;
        EXPECT_EQ(back, v) << text;
    }
}

TEST(Crc, KnownValues)
{
    // No bits: the start value; one 0 bit from 0x8000: shifted out with feedback.
    const uint8_t zero = 0, one = 1;
    EXPECT_EQ(kv_crc16(&zero, 0, 0xFFFF), 0xFFFF);
    EXPECT_EQ(kv_crc16(&zero, 1, 0x8000), 0x1021);
    EXPECT_EQ(kv_crc16(&one, 1, 0x8000), 0x0000);
    EXPECT_EQ(kv_crc16(&one, 1, 0x0000), 0x1021);
    // The catalogued check values of "123456789": start 0 and start 0xFFFF.
    std::vector<uint8_t> bits;
    for (char ch : std::string("123456789"))
        for (int b = 7; b >= 0; --b)
            bits.push_back((ch >> b) & 1);
    EXPECT_EQ(kv_crc16(bits.data(), 72, 0x0000), 0x31C3);
    EXPECT_EQ(kv_crc16(bits.data(), 72, 0xFFFF), 0x29B1);
}

TEST(Whitening, StartValuesAndSequence)
{
    for (uint32_t s : KV_WHITEN_START) {
        EXPECT_NE(s, 0u);
        EXPECT_LT(s, 1u << 20);
    }
    EXPECT_NE(KV_WHITEN_START[0], KV_WHITEN_START[1]);
    // w[i] is bit 0 of the register, which then shifts in the feedback at bit 19.
    uint8_t w[22] = {};
    kv_whiten(w, 22, 0x00001);
    EXPECT_EQ(w[0], 1);
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(w[i], 0) << i;
    EXPECT_EQ(w[20], 1);  // feedback of r = 1 is 1, it arrives at bit 0 after 19 more shifts
    // Start values with one bit t: the bit comes out as w[t], and w[20] is the
    // first feedback, set exactly for the taps 0, 2, 3 and 5.
    for (int t = 0; t < 20; ++t) {
        uint8_t v[21] = {};
        kv_whiten(v, 21, 1u << t);
        EXPECT_EQ(v[t], 1) << "bit " << t;
        EXPECT_EQ(v[20], t == 0 || t == 2 || t == 3 || t == 5) << "bit " << t;
    }
    // Whitening twice restores the bits.
    uint8_t bits[69], copy[69];
    for (int i = 0; i < 69; ++i)
        bits[i] = copy[i] = (i * 7) % 3 == 0;
    kv_whiten(bits, 69, KV_WHITEN_START[1]);
    EXPECT_NE(std::memcmp(bits, copy, 69), 0);
    kv_whiten(bits, 69, KV_WHITEN_START[1]);
    EXPECT_EQ(std::memcmp(bits, copy, 69), 0);
}

// A KVS word built with the KVL start values (CRC or whitening) is rejected.
TEST(FrameCheck, OtherFrameTypesStartValuesFail)
{
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    ASSERT_EQ(kv_encode(0, "DL1ABC", nullptr, chips), 0);
    std::vector<uint8_t> good = info_of_chips(0, chips);
    std::vector<uint8_t> plain = good;
    kv_whiten(plain.data(), 44, KV_WHITEN_START[0]);
    char call[7], loc[7];

    std::vector<uint8_t> other_crc = plain;
    const uint16_t crc = kv_crc16(plain.data(), 28, KV_CRC_START[1]);
    for (int i = 0; i < 16; ++i)
        other_crc[28 + i] = (crc >> (15 - i)) & 1;
    kv_whiten(other_crc.data(), 44, KV_WHITEN_START[0]);
    EXPECT_EQ(kv_check(0, other_crc.data(), call, loc), -1);

    std::vector<uint8_t> other_white = plain;
    kv_whiten(other_white.data(), 44, KV_WHITEN_START[1]);
    EXPECT_EQ(kv_check(0, other_white.data(), call, loc), -1);

    // Unwhitened and KVL-checked words fail too; the good one passes.
    EXPECT_EQ(kv_check(0, plain.data(), call, loc), -1);
    EXPECT_EQ(kv_check(0, good.data(), call, loc), 0);

    // A KVL word with the KVS whitening.
    ASSERT_EQ(kv_encode(1, "DL1ABC", "JO62", chips), 0);
    std::vector<uint8_t> kvl = info_of_chips(1, chips);
    kv_whiten(kvl.data(), 69, KV_WHITEN_START[1]);
    kv_whiten(kvl.data(), 69, KV_WHITEN_START[0]);
    EXPECT_EQ(kv_check(1, kvl.data(), call, loc), -1);
}

// Words with a valid CRC whose fields do not unpack are rejected.
TEST(FrameCheck, FieldsThatDoNotUnpackFail)
{
    auto word = [](int type, uint32_t call, uint32_t loc) {
        const int nmsg = type == 0 ? 28 : 53, k = type == 0 ? 44 : 69;
        std::vector<uint8_t> u(k);
        for (int i = 0; i < 28; ++i)
            u[i] = (call >> (27 - i)) & 1;
        for (int i = 0; type == 1 && i < 25; ++i)
            u[28 + i] = (loc >> (24 - i)) & 1;
        const uint16_t crc = kv_crc16(u.data(), nmsg, KV_CRC_START[type]);
        for (int i = 0; i < 16; ++i)
            u[nmsg + i] = (crc >> (15 - i)) & 1;
        kv_whiten(u.data(), k, KV_WHITEN_START[type]);
        return u;
    };
    char call[7], loc[7];
    EXPECT_EQ(kv_check(0, word(0, 0, 0).data(), call, loc), 0);
    EXPECT_STREQ(call, "A0");  // " A0   " trimmed
    EXPECT_EQ(kv_check(0, word(0, 262177560u, 0).data(), call, loc),
              -1);                                                // beyond the callsign range
    EXPECT_EQ(kv_check(0, word(0, 1, 0).data(), call, loc), -1);  // letter after a space
    EXPECT_EQ(kv_check(1, word(1, 0, 18694799).data(), call, loc), 0);
    EXPECT_STREQ(loc, "RR99XX");
    EXPECT_EQ(kv_check(1, word(1, 0, 18694800).data(), call, loc), -1);
}

// The first calls from several threads see one loaded pair of codes.
TEST(CodeLoad, ConcurrentFirstUse)
{
    std::vector<const ldpc_code*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&seen, t] { seen[t] = kv_code(t & 1); });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(seen[t], kv_code(t & 1));
        EXPECT_EQ(seen[t]->k, t & 1 ? 69 : 44);
    }
}

}  // namespace
