// LDPC codes: the built-in tables, encoding, loading and construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "kavro/kavro.h"
#include "kavro/ldpc.h"

namespace {

// Expected shape of one built-in code, written out by hand so that the loaded tables are checked
// against independent numbers. The two counts must add up to n - k, and the check degrees to 3n:
// for type 0, 18 + 57 = 75 = 119 - 44 and 18 * 4 + 57 * 5 = 357 = 3 * 119.
struct builtin {
    int type;
    int n, k;
    int low_deg, low_count,
        high_count;  // check degrees: low_count of low_deg, high_count of low_deg + 1
    // Codeword positions, counted from 0, that carry the information bits. The order matters:
    // entry i belongs to information bit i and generator row i.
    std::vector<int> info_pos;
};

// Appends from..to, both ends included, to its own copy of head. For type 0 this gives 3 + 41 = 44
// positions, which is k; for type 1 it gives 2 + 67 = 69.
std::vector<int> range(std::vector<int> head, int from, int to)
{
    for (int p = from; p <= to; ++p)
        head.push_back(p);
    return head;
}

const builtin kBuiltins[] = {
    {0, 119, 44, 4, 18, 57, range({49, 75, 76}, 78, 118)},
    {1, 160, 69, 5, 66, 25, range({90, 91}, 93, 159)},
};

// Unpacks generator row i to one byte per bit, the form ldpc_encode writes, so that rows and
// codewords compare directly.
std::vector<uint8_t> row_bits(const ldpc_code* code, int i)
{
    std::vector<uint8_t> bits(code->n);
    for (int p = 0; p < code->n; ++p)
        bits[p] = ldpc_bit(code->gen[i], p);
    return bits;
}

class BuiltinCode : public ::testing::TestWithParam<builtin> {};

TEST_P(BuiltinCode, GraphHasThePublishedShape)
{
    const builtin& b = GetParam();
    const ldpc_code* code = kv_code(b.type);
    // Fatal checks, because the loops below take their bounds from these sizes.
    ASSERT_EQ(code->n, b.n);
    ASSERT_EQ(code->k, b.k);
    EXPECT_EQ(code->m, b.n - b.k);
    EXPECT_EQ(code->col_weight, 3);
    EXPECT_EQ(code->girth, 0);  // loaded, not built
    for (int v = 0; v < code->n; ++v)
        EXPECT_EQ(code->var_deg[v], 3) << "variable " << v;
    // Only two degrees are counted, but as both expected counts add up to m, no check can have a
    // third degree.
    int low = 0, high = 0;
    for (int c = 0; c < code->m; ++c) {
        low += code->check_deg[c] == b.low_deg;
        high += code->check_deg[c] == b.low_deg + 1;
        EXPECT_TRUE(std::is_sorted(code->check_var[c], code->check_var[c] + code->check_deg[c]));
    }
    EXPECT_EQ(low, b.low_count);
    EXPECT_EQ(high, b.high_count);
    // Measured on the graph itself, since the stored field is 0 for a loaded code. A girth of 8
    // also means that no two checks share two variables, which would be a cycle of 4.
    EXPECT_EQ(ldpc_girth(code), 8);
}

TEST_P(BuiltinCode, GeneratorIsSystematicAndSatisfiesEveryCheck)
{
    const builtin& b = GetParam();
    const ldpc_code* code = kv_code(b.type);
    EXPECT_EQ(std::vector<int>(code->info_pos, code->info_pos + code->k), b.info_pos);
    for (int i = 0; i < code->k; ++i) {
        const std::vector<uint8_t> row = row_bits(code, i);
        // Every codeword is an XOR of rows, so if each row meets all checks, each codeword does
        // too.
        EXPECT_EQ(ldpc_syndrome_weight(code, row.data()), 0) << "row " << i;
        for (int j = 0; j < code->k; ++j)
            EXPECT_EQ(row[code->info_pos[j]], i == j) << i << "," << j;
        // With n at most 160 a row fits in the first three 64-bit words, so the fourth has to stay
        // zero.
        EXPECT_EQ(code->gen[i][3], 0u);
    }
}

// The committed generator tables are what the elimination of the check lists gives.
TEST_P(BuiltinCode, CommittedTablesMatchTheDerivation)
{
    const ldpc_code* code = kv_code(GetParam().type);
    // The copy keeps the check lists as input for ldpc_derive. The generator and positions are
    // cleared first, otherwise a derivation that wrote nothing would still compare equal.
    auto derived = std::make_unique<ldpc_code>(*code);
    std::memset(derived->gen, 0, sizeof derived->gen);
    std::memset(derived->info_pos, 0, sizeof derived->info_pos);
    ASSERT_EQ(ldpc_derive(derived.get()), 0);
    EXPECT_EQ(std::memcmp(derived->gen, code->gen, sizeof code->gen), 0);
    EXPECT_EQ(std::memcmp(derived->info_pos, code->info_pos, sizeof code->info_pos), 0);
}

TEST_P(BuiltinCode, EncodeXorsTheRowsOfTheSetBits)
{
    const ldpc_code* code = kv_code(GetParam().type);
    // The codeword starts filled with 7, so a position the encoder leaves unwritten shows up in
    // the count of zeros.
    std::vector<uint8_t> info(code->k, 0), cw(code->n, 7);
    ldpc_encode(code, info.data(), cw.data());
    EXPECT_EQ(std::count(cw.begin(), cw.end(), 0), code->n);

    // One bit: its generator row; two bits: the XOR of both rows.
    info[5] = 1;
    ldpc_encode(code, info.data(), cw.data());
    EXPECT_EQ(cw, row_bits(code, 5));
    info[code->k - 1] = 1;
    ldpc_encode(code, info.data(), cw.data());
    const std::vector<uint8_t> a = row_bits(code, 5), b = row_bits(code, code->k - 1);
    for (int p = 0; p < code->n; ++p)
        EXPECT_EQ(cw[p], a[p] ^ b[p]);
    EXPECT_EQ(ldpc_syndrome_weight(code, cw.data()), 0);
    for (int i = 0; i < code->k; ++i)
        EXPECT_EQ(cw[code->info_pos[i]], info[i]);

    // A single flipped codeword bit breaks exactly its three checks.
    cw[17] ^= 1;
    EXPECT_EQ(ldpc_syndrome_weight(code, cw.data()), 3);
}

// The built-in codes are what the construction makes from seed 1.
TEST_P(BuiltinCode, ConstructionFromSeedOneRebuildsIt)
{
    const ldpc_code* code = kv_code(GetParam().type);
    auto built = std::make_unique<ldpc_code>();
    ASSERT_EQ(ldpc_build(built.get(), code->n, code->k, 3, 1), 0);
    EXPECT_EQ(built->girth, 8);
    // Whole arrays are compared, including the entries past each check's degree, so building and
    // loading must leave the same values there. The variables of each check must also come in the
    // same order.
    EXPECT_EQ(std::memcmp(built->check_deg, code->check_deg, sizeof code->check_deg), 0);
    EXPECT_EQ(std::memcmp(built->check_var, code->check_var, sizeof code->check_var), 0);
    // A built variable lists its checks in the order of growth, a loaded one in check order.
    for (int v = 0; v < code->n; ++v) {
        std::sort(built->var_check[v], built->var_check[v] + built->var_deg[v]);
        EXPECT_EQ(std::vector<int>(built->var_check[v], built->var_check[v] + 3),
                  std::vector<int>(code->var_check[v], code->var_check[v] + 3));
    }
    EXPECT_EQ(std::memcmp(built->gen, code->gen, sizeof code->gen), 0);
    EXPECT_EQ(std::memcmp(built->info_pos, code->info_pos, sizeof code->info_pos), 0);
}

// The returned text becomes part of the test name and has to be unique within the suite. A further
// type added to kBuiltins would also get "KVL" here and clash.
INSTANTIATE_TEST_SUITE_P(Kavro, BuiltinCode, ::testing::ValuesIn(kBuiltins),
                         [](const auto& info) { return info.param.type == 0 ? "KVS" : "KVL"; });

// ldpc_load rejects records that would not fit or would not make sense.
TEST(LdpcLoad, RejectsBadShapes)
{
    auto code = std::make_unique<ldpc_code>();
    const auto& g = KVS_G;
    const auto& p = KVS_PIVOT;
    // The unchanged record loads, so each refusal that follows comes from the one argument
    // altered.
    EXPECT_EQ(ldpc_load(code.get(), 119, 44, KVS_CHECK_DEG.data(), KVS_CHECK_VAR.data(), g.data(),
                        p.data()),
              0);
    EXPECT_EQ(ldpc_load(code.get(), 119, 119, KVS_CHECK_DEG.data(), KVS_CHECK_VAR.data(), g.data(),
                        p.data()),
              -1);
    EXPECT_EQ(ldpc_load(code.get(), 119, -1, KVS_CHECK_DEG.data(), KVS_CHECK_VAR.data(), g.data(),
                        p.data()),
              -1);

    // n = 193 exceeds the three table words; 192 is still fine.
    std::vector<uint8_t> deg(192, 1), var(192), gen(192 * 24), pos(192);
    std::iota(var.begin(), var.end(), 0);
    // With k = 0 there are 192 checks, check v holding just variable v, and no generator rows.
    EXPECT_EQ(ldpc_load(code.get(), 192, 0, deg.data(), var.data(), gen.data(), pos.data()), 0);
    // Here n - k is still 192, so the degree and variable lists still fit and only n is out of
    // range.
    EXPECT_EQ(ldpc_load(code.get(), 193, 1, deg.data(), var.data(), gen.data(), pos.data()), -1);

    // Variable 0 in 9 checks (8 are allowed).
    std::vector<uint8_t> nine(9, 1), zeros(9, 0);
    // The number of checks is n - k: k = 2 puts variable 0 in 8 checks, k = 1 below puts it in 9.
    EXPECT_EQ(ldpc_load(code.get(), 10, 2, nine.data(), zeros.data(), gen.data(), pos.data()), 0);
    EXPECT_EQ(ldpc_load(code.get(), 10, 1, nine.data(), zeros.data(), gen.data(), pos.data()), -1);

    // A check of 33 variables, a variable beyond n, an information position beyond n.
    std::vector<uint8_t> wide = {33}, many(33);
    std::iota(many.begin(), many.end(), 0);
    // One check (40 - 39) with the distinct variables 0 to 32, all below n, so only its degree is
    // over the limit of 32.
    EXPECT_EQ(ldpc_load(code.get(), 40, 39, wide.data(), many.data(), gen.data(), pos.data()), -1);
    std::vector<uint8_t> one = {1}, far = {40};
    EXPECT_EQ(ldpc_load(code.get(), 40, 39, one.data(), far.data(), gen.data(), pos.data()), -1);
    std::vector<uint8_t> bad_pos(39, 40);
    EXPECT_EQ(ldpc_load(code.get(), 40, 39, one.data(), var.data(), gen.data(), bad_pos.data()),
              -1);
}

TEST(LdpcBuild, SameArgumentsSameCode)
{
    auto a = std::make_unique<ldpc_code>(), b = std::make_unique<ldpc_code>();
    ASSERT_EQ(ldpc_build(a.get(), 160, 69, 3, 7), 0);
    ASSERT_EQ(ldpc_build(b.get(), 160, 69, 3, 7), 0);
    // Compares the complete structs, unused entries included, so a build may leave nothing in them
    // that depends on earlier memory contents.
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof *a), 0);
    ASSERT_EQ(ldpc_build(b.get(), 160, 69, 3, 8), 0);
    EXPECT_NE(std::memcmp(a->check_var, b->check_var, sizeof a->check_var), 0);
}

TEST(LdpcBuild, RejectsImpossibleArguments)
{
    auto code = std::make_unique<ldpc_code>();
    // A build may have up to 256 variables, more than the 192 a loaded table can hold; column
    // weights run from 1 to 8.
    EXPECT_EQ(ldpc_build(code.get(), 257, 100, 3, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 100, 100, 3, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 100, -1, 3, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 100, 50, 0, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 100, 50, 9, 1), -1);
    // Every attempt fails: 3 checks per variable out of 2 checks; 256
    // variables in one check of at most 32; an even column weight, whose
    // parity rows always sum to zero and so never reach m pivots.
    EXPECT_EQ(ldpc_build(code.get(), 10, 8, 3, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 256, 255, 1, 1), -1);
    // Here there are 20 checks, whose rows sum to zero, so at most 19 pivots exist whatever the
    // seed.
    EXPECT_EQ(ldpc_build(code.get(), 40, 20, 2, 1), -1);
    EXPECT_EQ(ldpc_build(code.get(), 64, 16, 4, 1), -1);
}

struct build_case {
    int n, k, col_weight;
    uint32_t seed;
    bool even;  // check degrees differ by at most one
};

class BuiltCode : public ::testing::TestWithParam<build_case> {};

TEST_P(BuiltCode, EncodesCodewordsAndHasRegularColumns)
{
    const build_case& c = GetParam();
    auto code = std::make_unique<ldpc_code>();
    ASSERT_EQ(ldpc_build(code.get(), c.n, c.k, c.col_weight, c.seed), 0);
    EXPECT_EQ(code->m, c.n - c.k);
    int low = code->check_deg[0], high = low;
    for (int v = 0; v < c.n; ++v)
        EXPECT_EQ(code->var_deg[v], c.col_weight);
    for (int r = 0; r < code->m; ++r) {
        low = std::min(low, code->check_deg[r]);
        high = std::max(high, code->check_deg[r]);
        // No check holds a variable twice.
        std::vector<int> vars(code->check_var[r], code->check_var[r] + code->check_deg[r]);
        // Sorted first because adjacent_find sees only neighbours. A variable held twice would
        // cancel out of the check's parity.
        std::sort(vars.begin(), vars.end());
        EXPECT_EQ(std::adjacent_find(vars.begin(), vars.end()), vars.end());
    }
    if (c.even) {
        EXPECT_LE(high - low, 1);
    }
    EXPECT_EQ(code->girth, ldpc_girth(code.get()));
    // With column weight 1 each variable touches a single check, so the graph cannot close a
    // cycle. Otherwise 4 is the shortest cycle possible between variables and checks without
    // double edges.
    if (c.col_weight == 1) {
        EXPECT_EQ(code->girth, LDPC_NO_CYCLE);
    } else {
        EXPECT_GE(code->girth, 4);
    }

    // Pseudo-random information words encode to codewords carrying the word.
    uint32_t x = 99;
    std::vector<uint8_t> info(c.k), cw(c.n);
    for (int word = 0; word < 20; ++word) {
        // Takes the top bit of the generator state, as the low bits of a generator modulo 2^32
        // repeat after short periods. The state runs on from word to word, and the fixed start
        // makes a failure repeatable.
        for (auto& bit : info)
            bit = (x = x * 1103515245u + 12345u) >> 31;
        ldpc_encode(code.get(), info.data(), cw.data());
        EXPECT_EQ(ldpc_syndrome_weight(code.get(), cw.data()), 0);
        for (int i = 0; i < c.k; ++i)
            ASSERT_EQ(cw[code->info_pos[i]], info[i]);
    }
}

// All column weights are odd, since an even one cannot be built. Where even is set the mean degree
// falls between two neighbours: 480 / 91 is about 5.3, so checks have 5 or 6 variables.
INSTANTIATE_TEST_SUITE_P(
    Kavro, BuiltCode,
    ::testing::Values(build_case{160, 69, 3, 1, true}, build_case{119, 44, 3, 2, true},
                      build_case{256, 128, 3, 3, false}, build_case{40, 20, 3, 4, false},
                      build_case{64, 16, 5, 5, false}, build_case{100, 30, 1, 6, true}));

// The construction of the built-in family reaches their girth.
TEST(LdpcBuild, GirthOfAKavlSizedCodeIsEight)
{
    auto code = std::make_unique<ldpc_code>();
    ASSERT_EQ(ldpc_build(code.get(), 160, 69, 3, 1), 0);
    EXPECT_EQ(code->girth, 8);
}

}  // namespace
