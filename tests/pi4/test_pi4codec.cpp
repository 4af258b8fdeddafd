// PI4 encoder, Fano metric table and message decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pi4/fano.h"
#include "pi4/pi4dec.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4mettab.h"
#include "pi4/pi4pipe.h"
#include "pi4/tab.h"

namespace {

std::vector<uint8_t> symbols_of(const char* msg)
{
    std::vector<uint8_t> s(PI4_SYMBOLS);
    pi4_make_symbols(msg, s.data());
    return s;
}

// Ideal soft values: +1 for coded bit 1, -1 for coded bit 0, in symbol order.
std::vector<float> ideal_metrics(const std::vector<uint8_t>& sym)
{
    std::vector<float> m(PI4_SYMBOLS);
    for (int j = 0; j < PI4_SYMBOLS; ++j)
        m[j] = (sym[j] >> 1) ? 1.0f : -1.0f;
    return m;
}

std::string decode(const std::vector<float>& m, int* rc = nullptr, uint32_t* metric = nullptr)
{
    char out[PI4_MESSAGE_LEN + 1];
    int r = pi4_decode_message(m.data(), out, metric);
    if (rc)
        *rc = r;
    return r == 0 ? std::string(out) : std::string();
}

const char* const kMessages[] = {"DL1ABC",   "K1ABC/P", "/JO65FR",  "PA3FXB  ", "ZZZZZZZZ",
                                 "00000001", "G4JNT",   "////////", "A"};

}  // namespace

TEST(Pi4Encoder, ParityTableAndSyncVector)
{
    for (int x = 0; x < 256; ++x)
        EXPECT_EQ(Partab[x], __builtin_popcount(static_cast<unsigned>(x)) & 1) << x;
    int ones = 0;
    for (uint8_t b : PI4_SYNCVEC)
        ones += b;
    EXPECT_EQ(ones, 72);
    EXPECT_EQ(std::string(PI4_ALPHABET).size(), 38u);
}

// An impulse at the encoder input produces the two generator polynomials,
// lowest coefficient first, then zeros once it has left the register.
TEST(Pi4Encoder, ImpulseResponseIsThePolynomials)
{
    uint8_t data[5] = {0x80, 0, 0, 0, 0};
    uint8_t out[80];
    ASSERT_EQ(encode(out, data, 5), 0);
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(out[2 * k], (PI4_POLY1 >> k) & 1) << k;
        EXPECT_EQ(out[2 * k + 1], (PI4_POLY2 >> k) & 1) << k;
    }
    for (int k = 64; k < 80; ++k)
        EXPECT_EQ(out[k], 0) << k;
}

TEST(Pi4Encoder, InterleaverIsAPermutation)
{
    std::set<int> seen;
    for (int k = 0; k < 256; ++k)
        if (int p = pi4_bitrev8(k); p < PI4_SYMBOLS) {
            EXPECT_TRUE(seen.insert(p).second) << p;
        }
    EXPECT_EQ(seen.size(), static_cast<size_t>(PI4_SYMBOLS));
    EXPECT_EQ(pi4_bitrev8(1), 128);
    EXPECT_EQ(pi4_bitrev8(0x0F), 0xF0);
}

TEST(Pi4Encoder, SymbolsCarryTheSyncBit)
{
    for (const char* msg : kMessages) {
        auto s = symbols_of(msg);
        int coded_ones = 0;
        for (int j = 0; j < PI4_SYMBOLS; ++j) {
            ASSERT_LE(s[j], 3) << msg;
            EXPECT_EQ(s[j] & 1, PI4_SYNCVEC[j]) << msg << " symbol " << j;
            coded_ones += s[j] >> 1;
        }
        EXPECT_GT(coded_ones, 0) << msg;
    }
}

// Whole frames worked out separately from the frame definition (base-38 value,
// 42 bits MSB first, 31 tail bits, both polynomials, bit-reversal
// interleaver, sync bit): catches a packing or bit-order slip that the
// round trip through the decoder would not.
TEST(Pi4Encoder, KnownFrames)
{
    struct Case {
        const char* message;
        const char* symbols;
    } const cases[] = {
        {"G4JNT",
         "00120131321210300102230221122311322131330011011332121123303220203313121212000213111232"
         "210212302023223302022312020132231103312110101010022311022211"},
        {"/JO65FR",
         "22300331323212102300230003322313102113110033011310101121301220003113121010020231333032"
         "210010120223221320222330222130233301112310321230220111220033"},
    };
    for (const auto& c : cases) {
        std::string got;
        for (uint8_t v : symbols_of(c.message))
            got += static_cast<char>('0' + v);
        EXPECT_EQ(got, c.symbols) << c.message;
    }
}

TEST(Pi4Encoder, PaddingLowerCaseAndLength)
{
    struct Case {
        const char* a;
        const char* b;
    } const same[] = {
        {"", "        "},         {"AB", "AB      "},
        {"K1ABC", "K1ABC   "},    {"dl1abc", "  1     "},      // lower case counts as space
        {"DL1abcXY", "DL1   XY"}, {"ABCDEFGHIJ", "ABCDEFGH"},  // beyond 8 ignored
        {"AB-C", "AB C"},                                      // foreign character counts as space
    };
    for (const auto& c : same)
        EXPECT_EQ(symbols_of(c.a), symbols_of(c.b)) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_NE(symbols_of("DL1ABC"), symbols_of("DL1ABD"));
    EXPECT_EQ(pi4_char_value('0'), 0);
    EXPECT_EQ(pi4_char_value('Z'), 35);
    EXPECT_EQ(pi4_char_value(' '), 36);
    EXPECT_EQ(pi4_char_value('/'), 37);
    EXPECT_EQ(pi4_char_value('a'), -1);
    EXPECT_EQ(pi4_char_value('\0'), -1);
}

TEST(Pi4MetricTable, ValuesAndMirror)
{
    int mettab[2][256];
    int delta = 0;
    pi4_getmet(mettab, &delta, 0);
    EXPECT_EQ(delta, 170);
    const std::pair<int, int> m[] = {{0, 25},     {100, 19},  {120, -1},   {127, -21},
                                     {128, -25},  {129, -29}, {159, -178}, {160, -183},
                                     {200, -392}, {255, -679}};
    for (auto [s, v] : m)
        EXPECT_EQ(mettab[0][s], v) << "m(" << s << ")";
    EXPECT_EQ(mettab[1][128], -25);
    EXPECT_EQ(mettab[0][1], 25);
    EXPECT_EQ(mettab[1][255], 25);
    EXPECT_EQ(mettab[1][0], mettab[1][1]);
    for (int s = 1; s < 256; ++s)
        EXPECT_EQ(mettab[1][s], mettab[0][256 - s]) << s;
    EXPECT_FLOAT_EQ(xx0[128], 0.0f);
    EXPECT_FLOAT_EQ(xx0[47], 1.0f);
    EXPECT_FLOAT_EQ(xx0[48], 0.988f);
    EXPECT_FLOAT_EQ(xx0[159], -3.058f);
    // Row 0 falls from 47 on, up to the rounding of the measured weights.
    for (int s = 49; s < 256; ++s)
        EXPECT_LE(mettab[0][s], mettab[0][s - 1] + 1) << s;
}

TEST(Pi4Decoder, IdealMetricsDecodeToPaddedMessage)
{
    for (const char* msg : kMessages) {
        int rc = -1;
        uint32_t metric = 0;
        std::string got = decode(ideal_metrics(symbols_of(msg)), &rc, &metric);
        std::string want = std::string(msg) + std::string(8 - std::strlen(msg), ' ');
        EXPECT_EQ(rc, 0) << msg;
        EXPECT_EQ(got, want);
        EXPECT_GT(static_cast<int32_t>(metric), 0) << msg;
    }
}

// A clean frame takes about one cycle per bit; a few strong errors still
// decode, at the cost of some back-tracking.
TEST(Pi4Decoder, FanoCorrectsStrongErrors)
{
    auto sym = symbols_of("PA3FXB");
    auto m = ideal_metrics(sym);
    for (int j : {3, 40, 41, 77, 120, 144})
        m[j] = -3.0f * m[j];
    int rc = -1;
    EXPECT_EQ(decode(m, &rc), "PA3FXB  ");
    EXPECT_EQ(rc, 0);

    // The same through fano() directly, to see the work it did.
    int mettab[2][256];
    int delta;
    pi4_getmet(mettab, &delta, 0);
    uint8_t soft[PI4_SYMBOLS];
    int j = 0;
    for (int k = 0; k < 256; ++k)
        if (int p = pi4_bitrev8(k); p < PI4_SYMBOLS)
            soft[j++] = (sym[p] >> 1) ? 200 : 56;
    uint8_t data[9];
    uint32_t metric, cycles, maxnp;
    ASSERT_EQ(fano(&metric, &cycles, &maxnp, data, soft, PI4_BITS, mettab, delta, 100000), 0);
    EXPECT_LE(cycles, 2u * PI4_BITS);
    EXPECT_EQ(maxnp, static_cast<uint32_t>(PI4_BITS));
}

// The message 00000000 packs to 0 and encodes to the all-zero codeword: its
// ideal metrics are all equal, which carries no information after the
// mean is removed (every soft symbol 128), so it cannot be decoded.
TEST(Pi4Decoder, ConstantMetricsCarryNoDecision)
{
    int rc = 0;
    EXPECT_EQ(decode(ideal_metrics(symbols_of("00000000")), &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST(Pi4Decoder, NoiseExhaustsTheCycleBudget)
{
    std::mt19937_64 rng(4);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> m(PI4_SYMBOLS);
    for (float& v : m)
        v = g(rng);
    int rc = 0;
    uint32_t metric = 12345;
    EXPECT_EQ(decode(m, &rc, &metric), "");
    EXPECT_EQ(rc, -1);
    // The final path metric of a failed search is reported (deep negative here).
    EXPECT_NE(metric, 12345u);
    EXPECT_LT(static_cast<int32_t>(metric), 0);

    // A small budget fails the same way and says where it stopped.
    int mettab[2][256];
    int delta;
    pi4_getmet(mettab, &delta, 0);
    uint8_t soft[PI4_SYMBOLS];
    for (int i = 0; i < PI4_SYMBOLS; ++i)
        soft[i] = static_cast<uint8_t>(128 + (i * 37 % 61) - 30);
    uint8_t data[9];
    uint32_t cycles = 0, maxnp = 0;
    EXPECT_EQ(fano(&metric, &cycles, &maxnp, data, soft, PI4_BITS, mettab, delta, 1), -1);
    EXPECT_EQ(cycles, static_cast<uint32_t>(PI4_BITS) + 1);
    EXPECT_LT(maxnp, static_cast<uint32_t>(PI4_BITS));

    // A threshold step that is not positive is refused at once.
    for (int bad : {0, -170})
        EXPECT_EQ(fano(&metric, &cycles, &maxnp, data, soft, PI4_BITS, mettab, bad, 100000), -1)
            << bad;
}

// Other setups of the message decoder: the default is pi4_decode_message's;
// the Gaussian branch metrics decode a clean frame; the budget bounds the
// search.
TEST(Pi4Decoder, Setups)
{
    std::mt19937_64 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> m = ideal_metrics(symbols_of("PA3FXB/P"));
    for (float& v : m)
        v += 0.8f * g(rng);
    char a[9], b[9];
    uint32_t ma = 0, mb = 1;
    const int ra = pi4_decode_message(m.data(), a, &ma);
    EXPECT_EQ(ra, pi4_decode_message_setup(m.data(), b, &mb, nullptr));
    EXPECT_STREQ(a, b);
    EXPECT_EQ(ma, mb);
    ASSERT_EQ(ra, 0);
    EXPECT_STREQ(a, "PA3FXB/P");

    const pi4_fano_setup gaussian = {40.0, 170, 100000, 3.0};
    EXPECT_EQ(pi4_decode_message_setup(m.data(), b, nullptr, &gaussian), 0);
    EXPECT_STREQ(b, "PA3FXB/P");
    const pi4_fano_setup starved = {30.0, 170, 1, 0.0};
    std::vector<float> noise(PI4_SYMBOLS);
    for (float& v : noise)
        v = g(rng);
    EXPECT_EQ(pi4_decode_message_setup(noise.data(), b, nullptr, &starved), -1);
    EXPECT_STREQ(b, "        ");
}

TEST(Pi4Message, Classification)
{
    struct Case {
        const char* text;
        int want;
        const char* call;
        const char* loc;
    } const cases[] = {
        {"DL1ABC  ", 1, "DL1ABC", ""},
        {"  K1ABC ", 1, "K1ABC", ""},
        {"DL1ABC/P", 1, "DL1ABC/P", ""},
        {"PA/DL1AB", 1, "PA/DL1AB", ""},
        {"F/G4JNT", 1, "F/G4JNT", ""},
        {"/JO65   ", 2, "", "JO65"},
        {"/JO65FR ", 2, "", "JO65FR"},
        {"/RR99XX", 2, "", "RR99XX"},
        {"/JO65F  ", 0, "", ""},  // 5-character locator
        {"/SA00   ", 0, "", ""},  // first letter beyond R
        {"/JO65YA ", 0, "", ""},  // subsquare beyond X
        {"/JO6A   ", 0, "", ""},
        {"A1/B/C/D", 0, "", ""},  // three slashes
        {"ABCDEF  ", 0, "", ""},  // no digit
        {"AB1CDEFG", 0, "", ""},  // 8-character base
        {"AB1CDEF ", 0, "", ""},  // 7-character base
        {"DL1ABC/ ", 0, "", ""},  // empty part
        {"/       ", 0, "", ""},
        {"DL1-ABC ", 0, "", ""},  // character outside letters, digits, slash
        {"        ", 0, "", ""},
        {"", 0, "", ""},
        {"Q1ABC   ", 0, "", ""},   // not a plausible callsign
        {"2E0/P   ", 0, "", ""},   // base without suffix letters
        {"DL1ABCXYZ", 0, "", ""},  // only 8 characters count: DL1ABCXY
        {"K1ABC/PX", 1, "K1ABC/PX", ""},
    };
    for (const auto& c : cases) {
        char call[9] = "garbage";
        char loc[7] = "junk";
        EXPECT_EQ(kv_pi4_message(c.text, call, loc), c.want) << '"' << c.text << '"';
        EXPECT_STREQ(call, c.call) << '"' << c.text << '"';
        EXPECT_STREQ(loc, c.loc) << '"' << c.text << '"';
    }
}
