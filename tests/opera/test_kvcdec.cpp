// OPERA list decoder: group metrics, the score-map row, list order under
// codeword errors, frame checks, the twin table and twin leads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/kvcall.h"
#include "opera/kvcdec.h"
#include "opera/kvcenc.h"
#include "sim/support/opera_rec.h"

namespace {

using kvtest::gaussian;

constexpr int G = KVC_GROUPS;

// Codeword index of each group of a callsign's frame, from its vector.
std::vector<int> codewords_of(const char* call)
{
    char norm[7];
    uint32_t value = 0;
    EXPECT_EQ(kv_normalize_call(call, norm), 0) << call;
    EXPECT_EQ(kv_pack_call(norm, &value), 0) << call;
    uint8_t v[KVC_VECTOR_BITS];
    kvc_build_vector(value, v);
    std::vector<int> cw(G);
    for (int g = 0; g < G; ++g)
        cw[g] = 4 * (v[3 * g] ^ KVC_PSEUDO[3 * g]) + 2 * (v[3 * g + 1] ^ KVC_PSEUDO[3 * g + 1]) +
                (v[3 * g + 2] ^ KVC_PSEUDO[3 * g + 2]);
    return cw;
}

// Adds a * (+1 where codeword w has a 1, -1 elsewhere) to group g's soft values.
void add_codeword(float* soft, int g, int w, float a)
{
    for (int k = 0; k < 7; ++k)
        soft[g + 17 * k] += KVK_WALSH[w][k] ? a : -a;
}

// Noiseless soft values of a callsign's chips: +a for a coded 1 (chip 2i+2 ON).
std::vector<float> soft_of_chips(const char* call, float a)
{
    uint8_t chips[KVC_CHIPS];
    EXPECT_EQ(kvc_encode(call, chips, nullptr), 0) << call;
    std::vector<float> soft(KVC_CODED);
    for (int i = 0; i < KVC_CODED; ++i)
        soft[i] = chips[2 * i + 2] ? a : -a;
    return soft;
}

kvc_frame frame_of(const std::vector<int>& cw)
{
    kvc_frame f{};
    for (int g = 0; g < G; ++g)
        f.symbols[g] = static_cast<uint8_t>(cw[g]);
    return f;
}

bool same_symbols(const kvc_frame& f, const std::vector<int>& cw)
{
    for (int g = 0; g < G; ++g)
        if (f.symbols[g] != cw[g])
            return false;
    return true;
}

TEST(GroupMetrics, AreSignedCorrelationsWithTheCodewords)
{
    const std::vector<float> soft = gaussian(KVC_CODED, 5, 1.0f);
    for (int g = 0; g < G; ++g) {
        double m[8];
        group_metrics(soft.data(), g, m);
        for (int w = 0; w < 8; ++w) {
            double want = 0;
            for (int k = 0; k < 7; ++k)
                want += (__builtin_popcount(w & (k + 1)) & 1 ? 1 : -1) * double(soft[g + 17 * k]);
            EXPECT_NEAR(m[w], want, 1e-9) << g << " " << w;
        }
    }
}

TEST(FrameMetric, ScoreRowMatchesThePerFrameMetricOnEveryColumn)
{
    // 205 columns: the width of the Op05 score map at 200 Hz.
    const int n = 205;
    const std::vector<float> rows = gaussian(size_t(KVC_CODED) * n, 11, 3.0f);
    std::vector<float> accum(n, 0.5f), scratch(n), best(n);
    score_row(rows.data(), n, accum.data(), scratch.data(), best.data());

    std::vector<float> soft(KVC_CODED);
    for (int c = 0; c < n; ++c) {
        for (int i = 0; i < KVC_CODED; ++i)
            soft[i] = rows[size_t(i) * n + c];
        EXPECT_NEAR(accum[c], 0.5 + kvc_frame_metric(soft.data()), 1e-3) << c;
    }

    // The group rows give the same metrics as group_metrics.
    std::vector<float> grp(size_t(G) * 8 * n);
    kvc_group_rows(rows.data(), n, grp.data());
    for (int c : {0, 3, 101, 204}) {
        for (int i = 0; i < KVC_CODED; ++i)
            soft[i] = rows[size_t(i) * n + c];
        for (int g = 0; g < G; ++g) {
            double m[8];
            group_metrics(soft.data(), g, m);
            for (int w = 0; w < 8; ++w)
                EXPECT_NEAR(grp[(size_t(g) * 8 + w) * n + c], m[w], 1e-4);
        }
    }
    EXPECT_EQ(kvc_code_ops.score_row, &score_row);
    EXPECT_EQ(kvc_code_ops.frame_metric, &kvc_frame_metric);
}

// The score of every start from its own difference rows through score_row,
// the way the candidate search scores a map without kvc_score_starts.
std::vector<float> rows_scored(const kv_spec& sp, int64_t first, int64_t count, int col0, int width)
{
    std::vector<float> map(size_t(count) * width, 0.0f), d(size_t(KVC_CODED) * width);
    std::vector<float> s1(width), s2(width);
    for (int64_t r = 0; r < count; ++r) {
        for (int i = 0; i < KVC_CODED; ++i) {
            const int64_t a = first + r + (2 * i + 1) * sp.ppc, b = a + sp.ppc;
            for (int c = 0; c < width; ++c)
                d[size_t(i) * width + c] =
                    a >= 0 && b < sp.npos
                        ? sp.power[b * sp.nbins + col0 + c] - sp.power[a * sp.nbins + col0 + c]
                        : 0.0f;
        }
        score_row(d.data(), width, map.data() + r * width, s1.data(), s2.data());
    }
    return map;
}

TEST(ScoreStarts, GivesScoreRowsScoresBitForBitAtTheEdgesOfTheMap)
{
    // A strong frame reaching past the start and a weak one running off the end.
    kvtest::OperaRec r({kvtest::opera_signal("DL1ABC", -18, 1470, -4.0),
                        kvtest::opera_signal("PA3FXB", -24, 1530, 20.0)},
                       45.0, 3);
    ASSERT_TRUE(r.ok);
    const kv_spec& sp = r.spec;
    struct Case {
        int64_t first, count;
        int col0, width;
    };
    for (const Case c : {Case{-47 * 16 - 3, 300, 25, 205}, Case{-40, 97, 0, sp.nbins},
                         Case{sp.npos - 3600, 700, 120, 1}, Case{500, 1, 60, 31}}) {
        const std::vector<float> want = rows_scored(sp, c.first, c.count, c.col0, c.width);
        std::vector<float> got(want.size(), 0.0f);
        ASSERT_EQ(kvc_score_starts(&sp, c.first, c.count, c.col0, c.width, got.data()), 0);
        int differ = 0;
        for (size_t i = 0; i < want.size(); ++i)
            differ += std::memcmp(&want[i], &got[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0) << "first " << c.first << " count " << c.count;
    }
    // It adds to what the map holds, as score_row does.
    std::vector<float> got(205, 2.5f);
    ASSERT_EQ(kvc_score_starts(&sp, 800, 1, 25, 205, got.data()), 0);
    const std::vector<float> want = rows_scored(sp, 800, 1, 25, 205);
    for (int c = 0; c < 205; ++c)
        EXPECT_FLOAT_EQ(got[c], 2.5f + want[c]) << c;
    EXPECT_EQ(kvc_code_ops.score_starts, &kvc_score_starts);
}

// Candidates and map statistics of one search of the pass's defaults.
struct Found {
    std::vector<kv_cand> cands;
    double median = 0, sigma = 0;
};

Found found(const kv_spec& sp, int threads)
{
    Found f;
    f.cands.resize(1500);
    const int n = kv_find_candidates_threads(&sp, 1500, f.cands.data(), &f.median, &f.sigma, -1e9,
                                             1e9, 200.0, 0.2, 7.0, threads);
    f.cands.resize(n > 0 ? n : 0);
    return f;
}

void expect_same(const Found& a, const Found& b, const char* what)
{
    EXPECT_EQ(a.median, b.median) << what;
    EXPECT_EQ(a.sigma, b.sigma) << what;
    ASSERT_EQ(a.cands.size(), b.cands.size()) << what;
    for (size_t i = 0; i < a.cands.size(); ++i) {
        EXPECT_EQ(a.cands[i].pos, b.cands[i].pos) << what << " " << i;
        EXPECT_EQ(a.cands[i].bin, b.cands[i].bin) << what << " " << i;
        EXPECT_EQ(a.cands[i].score, b.cands[i].score) << what << " " << i;
        EXPECT_EQ(a.cands[i].z, b.cands[i].z) << what << " " << i;
    }
}

TEST(CandidateSearch, SameCandidatesRowByRowAndOnEveryThreadCount)
{
    // 80 s: the map is searched in several runs of starts.
    kvtest::OperaRec r({kvtest::opera_signal("DL1ABC", -22, 1470, 3.0),
                        kvtest::opera_signal("PA3FXB", -25, 1530, 40.0),
                        kvtest::opera_signal("G4JNT", -19, 1390, 60.0)},
                       80.0, 5);
    ASSERT_TRUE(r.ok);
    kv_spec rows = r.spec;  // the same map scored start by start
    const kv_code_ops by_row{score_row, kvc_frame_metric, nullptr};
    rows.ops = &by_row;
    const Found want = found(rows, 1);
    ASSERT_GE(want.cands.size(), 3u);
    expect_same(want, found(rows, 3), "row by row, 3 threads");
    for (int threads : {1, 2, 3, 0})
        expect_same(want, found(r.spec, threads), ("threads " + std::to_string(threads)).c_str());

    // The plain sums (no table) slide and are searched the same way.
    kv_spec plain = r.spec;
    plain.ops = nullptr;
    const Found want_plain = found(plain, 1);
    ASSERT_GE(want_plain.cands.size(), 1u);
    for (int threads : {2, 3})
        expect_same(want_plain, found(plain, threads), "plain sums");
}

TEST(FrameMetric, TakesOnlyTheAllowedCodewordsOfGroupsZeroAndOne)
{
    // Group 0 strongly codeword 0, group 1 strongly codeword 6: neither is allowed.
    std::vector<float> soft(KVC_CODED, 0.0f);
    add_codeword(soft.data(), 0, 0, 2.0f);
    add_codeword(soft.data(), 1, 6, 2.0f);
    double m0[8], m1[8];
    group_metrics(soft.data(), 0, m0);
    group_metrics(soft.data(), 1, m1);
    EXPECT_DOUBLE_EQ(kvc_frame_metric(soft.data()), m0[7] + *std::max_element(m1, m1 + 4));
    EXPECT_LT(kvc_frame_metric(soft.data()), 0.0);

    kvc_frame frames[285];
    const int n = kvc_list_frames(soft.data(), 285, frames);
    ASSERT_GT(n, 100);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(frames[i].symbols[0], 7) << i;
        EXPECT_LT(frames[i].symbols[1], 4) << i;
    }
}

TEST(ListFrames, NoiselessCallsignDecodesAtRankZeroWithNoLoss)
{
    for (const char* call : {"Q6ABC", "DL1ABC", "K1JT", "VK2XYZ", "G4ZZZ"}) {
        const std::vector<float> soft = soft_of_chips(call, 1.0f);
        kvc_frame frames[32];
        ASSERT_EQ(kvc_list_frames(soft.data(), 32, frames), 32) << call;
        EXPECT_TRUE(same_symbols(frames[0], codewords_of(call))) << call;
        EXPECT_EQ(frames[0].loss, 0.0);
        EXPECT_DOUBLE_EQ(frames[0].metric, 119.0);  // every group correlates 7 of 7
        for (int i = 1; i < 32; ++i) {
            EXPECT_GE(frames[i].loss, frames[i - 1].loss);
            // The cheapest changes move one group to another codeword: 4 chips differ.
            EXPECT_DOUBLE_EQ(frames[i].loss, 8.0) << call << " " << i;
            EXPECT_DOUBLE_EQ(frames[i].metric, 119.0 - frames[i].loss);
        }

        char out[7] = "xxxxxx";
        uint32_t value = 0;
        kvc_decode_report rep{};
        ASSERT_EQ(kvc_decode_soft(soft.data(), 8, out, &value, &rep), 0) << call;
        char norm[7];
        kv_normalize_call(call, norm);
        EXPECT_STREQ(out, norm);
        uint32_t want = 0;
        kv_pack_call(norm, &want);
        EXPECT_EQ(value, want);
        EXPECT_EQ(rep.tried, 1);
        EXPECT_EQ(rep.rank, 0);
        EXPECT_DOUBLE_EQ(rep.metric, 119.0);
        EXPECT_EQ(rep.loss, 0.0);
    }
}

// Groups 3, 9 and 16 of a clean frame (amplitude 10) are pulled towards a
// wrong codeword: 1 x true + b x wrong with b = 1.25, 1.5, 1.875 gives the
// wrong codeword the lead by 8 (b - 1) = 2, 4 and 7, and each group's six
// other codewords trail the wrong one by 8 b = 10, 12 and 15; clean groups'
// alternatives cost 80. So the true frame is
//   one error:    the cheapest single change, place 1, loss 2;
//   two errors:   after the two single changes 2 and 4: place 3, loss 6;
//   three errors: after 15 singles below 13 (2, 4, 7, six 10s, six 12s)
//                 and 3 pairs (6, 9, 11): place 19, loss 13.
struct ErrorCase {
    int errors;
    int place;
    double loss;
};

class ListErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ListErrors, TrueFrameAppearsAtTheExpectedPlace)
{
    const ErrorCase c = GetParam();
    const char* call = "PA3FWM";
    const std::vector<int> cw = codewords_of(call);
    const int groups[3] = {3, 9, 16};
    const float pull[3] = {1.25f, 1.5f, 1.875f};

    std::vector<float> soft(KVC_CODED, 0.0f);
    for (int g = 0; g < G; ++g) {
        bool err = false;
        for (int e = 0; e < c.errors; ++e)
            if (groups[e] == g) {
                add_codeword(soft.data(), g, cw[g], 1.0f);
                add_codeword(soft.data(), g, cw[g] ^ 5, pull[e]);
                err = true;
            }
        if (!err)
            add_codeword(soft.data(), g, cw[g], 10.0f);
    }

    kvc_frame frames[285];
    const int n = kvc_list_frames(soft.data(), 285, frames);
    int place = -1;
    for (int i = 0; i < n; ++i)
        if (same_symbols(frames[i], cw))
            place = i;
    ASSERT_EQ(place, c.place);
    EXPECT_DOUBLE_EQ(frames[place].loss, c.loss);
    EXPECT_DOUBLE_EQ(frames[place].metric, frames[0].metric - c.loss);
    // The best frame carries every wrong codeword.
    for (int e = 0; e < c.errors; ++e)
        EXPECT_EQ(frames[0].symbols[groups[e]], cw[groups[e]] ^ 5);

    // The decoder reaches it when the list is deep enough, not before.
    char out[7];
    kvc_decode_report rep{};
    ASSERT_EQ(kvc_decode_soft(soft.data(), c.place + 1, out, nullptr, &rep), 0);
    EXPECT_STREQ(out, "PA3FWM");
    EXPECT_EQ(rep.rank, c.place);
    EXPECT_EQ(rep.tried, c.place + 1);
    EXPECT_DOUBLE_EQ(rep.loss, c.loss);
    EXPECT_DOUBLE_EQ(rep.metric, frames[c.place].metric);
}

INSTANTIATE_TEST_SUITE_P(Errors, ListErrors,
                         ::testing::Values(ErrorCase{1, 1, 2.0}, ErrorCase{2, 3, 6.0},
                                           ErrorCase{3, 19, 13.0}));

TEST(ListFrames, ListHoldsBestSinglesPairsAndTriplesWithoutDuplicates)
{
    const std::vector<float> soft = gaussian(KVC_CODED, 3, 1.0f);
    kvc_frame frames[400];
    // 1 + 108 singles + at most 120 pairs + at most 56 triples.
    const int n = kvc_list_frames(soft.data(), 400, frames);
    EXPECT_GT(n, 1 + 108);
    EXPECT_LE(n, 285);
    std::set<std::string> seen;
    for (int i = 0; i < n; ++i) {
        if (i) {
            EXPECT_GE(frames[i].loss, frames[i - 1].loss);
        }
        int changed = 0;
        for (int g = 0; g < G; ++g)
            changed += frames[i].symbols[g] != frames[0].symbols[g];
        EXPECT_LE(changed, 3);
        EXPECT_NEAR(frames[i].metric + frames[i].loss, frames[0].metric, 1e-9);
        EXPECT_TRUE(
            seen.insert(std::string(reinterpret_cast<const char*>(frames[i].symbols), G)).second)
            << i;
    }
}

// Every group g of 1..16 holds 10 x its codeword plus B_g x another one, so
// that other codeword costs 8 (10 - B_g) = 8, 10, ... 38 and the rest 80: the
// 16 cheapest changes lie in 16 different groups and the list is complete,
// 1 + 108 singles + 120 pairs + 56 triples. A second cheap change in group 1
// (cost 4) puts two changes of one group among the 16 and among the 8
// cheapest: 119 pairs and 56 - 6 triples.
struct LengthCase {
    bool second_in_group_1;
    int length;
};

class ListLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ListLength, PairsOfTheSixteenAndTriplesOfTheEightCheapest)
{
    const LengthCase c = GetParam();
    const std::vector<int> cw = codewords_of("PA3FWM");
    std::vector<float> soft(KVC_CODED, 0.0f);
    for (int g = 0; g < G; ++g)
        add_codeword(soft.data(), g, cw[g], 10.0f);
    for (int g = 1; g < G; ++g)
        add_codeword(soft.data(), g, cw[g] ^ (g == 1 ? 1 : 5), 9.0f - 0.25f * (g - 1));
    if (c.second_in_group_1)
        add_codeword(soft.data(), 1, cw[1] ^ 2, 9.5f);

    kvc_frame frames[400];
    ASSERT_EQ(kvc_list_frames(soft.data(), 400, frames), c.length);
    EXPECT_TRUE(same_symbols(frames[0], cw));
    EXPECT_DOUBLE_EQ(frames[1].loss, c.second_in_group_1 ? 4.0 : 8.0);
    for (int i = 1; i < c.length; ++i)
        EXPECT_GE(frames[i].loss, frames[i - 1].loss) << i;
    // The dearest entries are single changes to the remaining codewords (80):
    // no pair (at most 36 + 38) or triple (at most 18 + 20 + 22) costs more.
    EXPECT_DOUBLE_EQ(frames[c.length - 1].loss, 80.0);
}

INSTANTIATE_TEST_SUITE_P(Length, ListLength,
                         ::testing::Values(LengthCase{false, 285}, LengthCase{true, 278}));

TEST(ListFrames, DepthOneHoldsOnlyTheBestFrame)
{
    const std::vector<float> soft = soft_of_chips("ON4KST", 0.7f);
    kvc_frame frames[2];
    std::memset(frames, 0xEE, sizeof frames);
    ASSERT_EQ(kvc_list_frames(soft.data(), 1, frames), 1);
    EXPECT_TRUE(same_symbols(frames[0], codewords_of("ON4KST")));
    EXPECT_EQ(frames[1].symbols[0], 0xEE);  // nothing written past the depth
    EXPECT_EQ(kvc_list_frames(soft.data(), 0, frames), 0);

    kvc_decode_report rep{};
    char out[7];
    EXPECT_EQ(kvc_decode_soft(soft.data(), 0, out, nullptr, &rep), 0);  // depth 0 counts as 1
    EXPECT_EQ(rep.tried, 1);
    EXPECT_STREQ(out, "ON4KST");
}

TEST(ListFrames, AllZeroSoftValuesGiveTheZeroMetricFrame)
{
    const std::vector<float> soft(KVC_CODED, 0.0f);
    EXPECT_EQ(kvc_frame_metric(soft.data()), 0.0);
    kvc_frame frames[285];
    const int n = kvc_list_frames(soft.data(), 285, frames);
    ASSERT_GT(n, 0);
    EXPECT_EQ(frames[0].symbols[0], 7);
    for (int g = 1; g < G; ++g)
        EXPECT_EQ(frames[0].symbols[g], 0) << g;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(frames[i].loss, 0.0);
        EXPECT_EQ(frames[i].metric, 0.0);
    }
    // Whatever the decoder makes of it is reported consistently.
    kvc_decode_report rep{};
    char out[7] = "";
    const int rc = kvc_decode_soft(soft.data(), 285, out, nullptr, &rep);
    EXPECT_EQ(rep.metric, 0.0);
    EXPECT_EQ(rep.loss, 0.0);
    if (rc == 0) {
        EXPECT_GE(rep.rank, 0);
        EXPECT_EQ(rep.tried, rep.rank + 1);
    } else {
        EXPECT_EQ(rep.rank, -1);
        EXPECT_EQ(rep.tried, n);
    }
}

TEST(ListFrames, DecodesSoftValuesMeasuredOnASimulatedRecording)
{
    // -22 dB, slightly off the nominal frequency; soft values at the true start.
    const kvtest::OperaRec r({kvtest::opera_signal("OK1TEH", -22.0, 1523.3, 4.0)}, 40.0, 17);
    ASSERT_TRUE(r.ok);
    float soft[KVC_CODED];
    kvtest::measured_soft(r, 4.0, 1523.3, soft);
    char out[7];
    kvc_decode_report rep{};
    ASSERT_EQ(kvc_decode_soft(soft, 32, out, nullptr, &rep), 0);
    EXPECT_STREQ(out, "OK1TEH");
    EXPECT_LT(rep.rank, 32);

    // The same time 120 Hz lower holds only noise: nothing valid in a short
    // list; the report gives the whole list and the first entry's metric.
    kvtest::measured_soft(r, 4.0, 1403.3, soft);
    EXPECT_EQ(kvc_decode_soft(soft, 4, out, nullptr, &rep), -1);
    EXPECT_EQ(rep.rank, -1);
    EXPECT_EQ(rep.tried, 4);
    kvc_frame first[1];
    ASSERT_EQ(kvc_list_frames(soft, 1, first), 1);
    EXPECT_DOUBLE_EQ(rep.metric, first[0].metric);
    EXPECT_EQ(rep.loss, 0.0);
}

TEST(CheckFrame, AcceptsEncodedFramesAndRejectsAChangedGroup)
{
    for (const char* call : {"Q6ABC", "DL1ABC", "R0A", "9A1AA"}) {
        kvc_frame f = frame_of(codewords_of(call));
        char out[7];
        uint32_t value = 0;
        ASSERT_EQ(kvc_check_frame(&f, out, &value), 0) << call;
        char norm[7];
        kv_normalize_call(call, norm);
        EXPECT_STREQ(out, norm);
        for (int g = 1; g < G; ++g) {
            kvc_frame bad = f;
            bad.symbols[g] ^= 1;
            EXPECT_EQ(kvc_check_frame(&bad, nullptr, nullptr), -1) << call << " " << g;
        }
    }
    // Group 0 must be codeword 7: a changed first group sets the zero bits.
    kvc_frame f = frame_of(codewords_of("Q6ABC"));
    f.symbols[0] = 6;
    EXPECT_EQ(kvc_check_frame(&f, nullptr, nullptr), -1);
}

// ---- the twin table ----------------------------------------------------------

// The 19 check bits as an affine function of the 47 vector bits 4..50, once
// kvc_crc's zero-byte replacement is ignored: column j is the change of the
// check conditions when vector bit j flips.
struct Parity {
    uint32_t col[KVC_VECTOR_BITS] = {};

    static std::vector<uint8_t> crc(const std::vector<uint8_t>& bits)
    {
        std::vector<uint8_t> out(16);
        kvc_crc(bits.data(), int(bits.size()), out.data());
        return out;
    }
    // Linear part of kvc_crc over n bits for bit j: CRC(e_j) xor CRC(0).
    static std::vector<uint8_t> lin(int n, int j)
    {
        std::vector<uint8_t> z(n, 0), e(n, 0);
        e[j] = 1;
        std::vector<uint8_t> a = crc(e), b = crc(z);
        for (int i = 0; i < 16; ++i)
            a[i] ^= b[i];
        return a;
    }
    static uint32_t pack(const std::vector<uint8_t>& first16, const std::vector<uint8_t>& last3)
    {
        uint32_t v = 0;
        for (uint8_t b : first16)
            v = v << 1 | b;
        for (uint8_t b : last3)
            v = v << 1 | b;
        return v;
    }

    Parity()
    {
        // Conditions: bits 32..47 = CRC(bits 4..31); bits 48..50 = CRC(bits 4..47)[13..15].
        for (int j = 4; j < 32; ++j) {
            const std::vector<uint8_t> a = lin(28, j - 4), b = lin(44, j - 4);
            col[j] = pack(a, {b[13], b[14], b[15]});
        }
        for (int j = 32; j < 48; ++j) {
            std::vector<uint8_t> unit(16, 0);
            unit[j - 32] = 1;
            const std::vector<uint8_t> b = lin(44, j - 4);
            col[j] = pack(unit, {b[13], b[14], b[15]});
        }
        for (int j = 48; j < 51; ++j) {
            std::vector<uint8_t> last(3, 0);
            last[j - 48] = 1;
            col[j] = pack(std::vector<uint8_t>(16, 0), last);
        }
    }
    // Syndrome change of XORing x onto group g; false when it touches bits 0..3.
    bool group(int g, int x, uint32_t* syn) const
    {
        *syn = 0;
        for (int k = 0; k < 3; ++k)
            if (x >> (2 - k) & 1) {
                if (3 * g + k < 4)
                    return false;
                *syn ^= col[3 * g + k];
            }
        return true;
    }
};

using Pattern = std::vector<std::pair<int, int>>;  // (group, xor) in group order

std::set<Pattern> derived_patterns()
{
    const Parity p;
    std::set<Pattern> out;
    std::vector<int> gs;
    // Choose 2..4 groups out of 1..16 in increasing order, then every XOR value.
    auto visit = [&](auto&& self, int next) -> void {
        if (gs.size() >= 2) {
            std::vector<int> xs(gs.size(), 1);
            for (;;) {
                uint32_t s = 0;
                bool ok = true;
                for (size_t i = 0; i < gs.size() && ok; ++i) {
                    uint32_t t;
                    ok = p.group(gs[i], xs[i], &t);
                    s ^= t;
                }
                if (ok && s == 0) {
                    Pattern pat;
                    for (size_t i = 0; i < gs.size(); ++i)
                        pat.push_back({gs[i], xs[i]});
                    out.insert(pat);
                }
                size_t i = 0;
                while (i < xs.size() && ++xs[i] == 8)
                    xs[i++] = 1;
                if (i == xs.size())
                    break;
            }
        }
        if (gs.size() == 4)
            return;
        for (int g = next; g <= 16; ++g) {
            gs.push_back(g);
            self(self, g + 1);
            gs.pop_back();
        }
    };
    visit(visit, 1);
    return out;
}

TEST(TwinTable, CheckBitsAreAffineInTheVectorBits)
{
    // What the derivation relies on: CRC(a) ^ CRC(b) ^ CRC(c) == CRC(a ^ b ^ c)
    // whenever no byte of the four CRCs was zero (27 or 43 may be replacements).
    std::mt19937 rng(9);
    int checked = 0;
    for (int t = 0; t < 300; ++t) {
        const int n = t % 2 ? 28 : 44;
        std::vector<uint8_t> a(n), b(n), c(n), d(n);
        for (int i = 0; i < n; ++i) {
            a[i] = rng() & 1;
            b[i] = rng() & 1;
            c[i] = rng() & 1;
            d[i] = a[i] ^ b[i] ^ c[i];
        }
        const auto ca = Parity::crc(a), cb = Parity::crc(b), cc = Parity::crc(c),
                   cd = Parity::crc(d);
        auto byte = [](const std::vector<uint8_t>& v, int o) {
            int x = 0;
            for (int i = 0; i < 8; ++i)
                x = x << 1 | v[o + i];
            return x;
        };
        bool plain = true;
        for (const auto* v : {&ca, &cb, &cc, &cd})
            plain = plain && byte(*v, 0) != 27 && byte(*v, 8) != 43;
        if (!plain)
            continue;
        ++checked;
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(ca[i] ^ cb[i] ^ cc[i], cd[i]) << t << " " << i;
    }
    EXPECT_GT(checked, 250);
}

TEST(TwinTable, HoldsEveryConsistentPatternPlusTwoListedExtras)
{
    const std::set<Pattern> derived = derived_patterns();
    EXPECT_EQ(derived.size(), 151u);

    std::set<Pattern> table;
    std::vector<int> extras;
    for (int r = 0; r < KVC_NTWINS; ++r) {
        const uint8_t* row = KVC_TWINS[r];
        ASSERT_GE(row[0], 2);
        ASSERT_LE(row[0], 4);
        Pattern pat;
        for (int i = 0; i < row[0]; ++i) {
            ASSERT_TRUE(row[1 + i] >= 1 && row[1 + i] <= 16) << r;
            ASSERT_TRUE(row[5 + i] >= 1 && row[5 + i] <= 7) << r;
            if (i) {
                ASSERT_GT(row[1 + i], row[i]) << r;
            }
            pat.push_back({row[1 + i], row[5 + i]});
        }
        for (int i = row[0]; i < 4; ++i) {
            EXPECT_EQ(row[1 + i], 0) << r;
            EXPECT_EQ(row[5 + i], 0) << r;
        }
        EXPECT_TRUE(table.insert(pat).second) << "row " << r << " repeats";
        if (!derived.count(pat))
            extras.push_back(r);
    }
    EXPECT_EQ(extras, (std::vector<int>{133, 148}));
    for (const Pattern& p : derived)
        EXPECT_TRUE(table.count(p)) << "missing pattern starting at group " << p[0].first;
}

TEST(TwinTable, MostRowsTurnAValidFrameIntoAnotherValidOne)
{
    // The rows are twins in fact, not only on paper: for a few callsigns most
    // rows give frames that pass the full check, zero-byte replacement and all.
    for (const char* call : {"Q6ABC", "DL1ABC", "K1JT"}) {
        const kvc_frame f = frame_of(codewords_of(call));
        int valid = 0;
        for (const auto& row : KVC_TWINS) {
            kvc_frame t = f;
            for (int i = 0; i < row[0]; ++i)
                t.symbols[row[1 + i]] ^= row[5 + i];
            valid += t.symbols[1] < 4 && kvc_check_frame(&t, nullptr, nullptr) == 0;
        }
        EXPECT_GT(valid, 60) << call;
    }
}

// ---- twin margin --------------------------------------------------------------

// Index of the first table row whose twin of frame f is a valid frame with
// group 1 in 0..3 and whose callsign's plausibility is `plausible`; -1 if none.
int twin_row(const kvc_frame& f, int plausible, char* call_out)
{
    for (int r = 0; r < KVC_NTWINS; ++r) {
        kvc_frame t = f;
        for (int i = 0; i < KVC_TWINS[r][0]; ++i)
            t.symbols[KVC_TWINS[r][1 + i]] ^= KVC_TWINS[r][5 + i];
        if (t.symbols[1] < 4 && kvc_check_frame(&t, call_out, nullptr) == 0 &&
            kv_call_plausible(call_out) == plausible)
            return r;
    }
    return -1;
}

// Soft values of frame cw at amplitude 1 in every group, with the groups of
// row r also carrying b x the twin's codeword: each such group then costs
// 8 (1 - b) to move to the twin.
std::vector<float> soft_towards_twin(const std::vector<int>& cw, int r, float b)
{
    std::vector<float> soft(KVC_CODED, 0.0f);
    for (int g = 0; g < G; ++g)
        add_codeword(soft.data(), g, cw[g], 1.0f);
    for (int i = 0; i < KVC_TWINS[r][0]; ++i) {
        const int g = KVC_TWINS[r][1 + i];
        add_codeword(soft.data(), g, cw[g] ^ KVC_TWINS[r][5 + i], b);
    }
    return soft;
}

TEST(TwinMargin, NearTwinGivesItsLeadAndCallsign)
{
    const std::vector<int> cw = codewords_of("DL1ABC");
    const kvc_frame f = frame_of(cw);
    char want[7];
    const int r = twin_row(f, 0, want);
    ASSERT_GE(r, 0);
    const int n = KVC_TWINS[r][0];

    struct Case {
        float b;
        double lead;
    };
    // b < 1: the frame leads; b = 1: a tie; b > 1: the twin is ahead (negative lead).
    for (const Case c : {Case{0.875f, 1.0 * n}, Case{1.0f, 0.0}, Case{1.25f, -2.0 * n}}) {
        const std::vector<float> soft = soft_towards_twin(cw, r, c.b);
        char other[7] = "xxxxxx";
        EXPECT_DOUBLE_EQ(kvc_twin_margin(soft.data(), &f, 0, other), c.lead) << c.b;
        EXPECT_STREQ(other, want) << c.b;
    }
}

TEST(TwinMargin, PlausibleOnlySkipsImplausibleTwins)
{
    const std::vector<int> cw = codewords_of("DL1ABC");
    const kvc_frame f = frame_of(cw);
    char junk[7], real[7];
    const int r = twin_row(f, 0, junk);
    ASSERT_GE(r, 0);
    ASSERT_GE(twin_row(f, 1, real), 0);
    const std::vector<float> soft = soft_towards_twin(cw, r, 0.875f);

    char other[7];
    const double all = kvc_twin_margin(soft.data(), &f, 0, other);
    EXPECT_STREQ(other, junk);
    const double plausible = kvc_twin_margin(soft.data(), &f, 1, other);
    EXPECT_GT(plausible, all);
    EXPECT_LT(plausible, 1e30);
    EXPECT_EQ(kv_call_plausible(other), 1) << other;
}

TEST(TwinMargin, EqualLeadsKeepTheEarliestRow)
{
    // All soft values 0: every twin costs 0, so the first valid row of the
    // table is reported (a later row replaces it only when strictly cheaper).
    const kvc_frame f = frame_of(codewords_of("DL1ABC"));
    char junk[7], real[7];
    const int rj = twin_row(f, 0, junk), rr = twin_row(f, 1, real);
    ASSERT_GE(rj, 0);
    ASSERT_GE(rr, 0);
    const std::vector<float> soft(KVC_CODED, 0.0f);
    char other[7];
    EXPECT_EQ(kvc_twin_margin(soft.data(), &f, 0, other), 0.0);
    EXPECT_STREQ(other, rj < rr ? junk : real);
    EXPECT_EQ(kvc_twin_margin(soft.data(), &f, 1, other), 0.0);
    EXPECT_STREQ(other, real);
}

TEST(TwinMargin, NoValidTwinGivesTheSentinel)
{
    // An inconsistent frame stays inconsistent under every pattern.
    kvc_frame f = frame_of(codewords_of("DL1ABC"));
    f.symbols[16] ^= 1;
    ASSERT_EQ(kvc_check_frame(&f, nullptr, nullptr), -1);
    const std::vector<float> soft = soft_of_chips("DL1ABC", 1.0f);
    char other[7] = "xxxxxx";
    EXPECT_EQ(kvc_twin_margin(soft.data(), &f, 0, other), 1e30);
    EXPECT_STREQ(other, "");
}

// Ordered-statistics list: valid, distinct frames, best first, with the sent
// frame on top where four or five groups are wrong, which the 285-entry list
// (at most three changes) cannot reach.
TEST(OsdFrames, FindsTheSentFrameThroughManyGroupErrors)
{
    const char* calls[] = {"DL1ABC", "K1ABC", "PA3FXB", "JA1ZZZ", "VK2AB", "G4XYZ"};
    int osd_top = 0, list_found = 0, trials = 0, invalid = 0, written = 0;
    for (const char* call : calls) {
        const std::vector<int> cw = codewords_of(call);
        for (unsigned seed = 0; seed < 8; ++seed) {
            // Clear signal of 1 per symbol, and 5 groups pushed to a wrong codeword.
            std::vector<float> soft = soft_of_chips(call, 1.0f);
            std::mt19937 rng(seed);
            std::set<int> wrong;
            while (wrong.size() < 5)
                wrong.insert(2 + static_cast<int>(rng() % 15));
            for (int g : wrong)
                add_codeword(soft.data(), g, (cw[g] ^ (1 + static_cast<int>(rng() % 7))), 1.3f);
            kvc_frame frames[16];
            const int n = kvc_osd_frames(soft.data(), 3, 16, frames);
            ASSERT_GT(n, 1);
            for (int i = 0; i < n; ++i) {
                // Every frame satisfies the checks (the packed value need not be a callsign).
                uint8_t v[KVC_VECTOR_BITS];
                for (int g = 0; g < G; ++g)
                    for (int k = 0; k < 3; ++k)
                        v[3 * g + k] =
                            ((frames[i].symbols[g] >> (2 - k)) & 1) ^ KVC_PSEUDO[3 * g + k];
                invalid += kvc_check_vector(v, nullptr) != 0;
                ++written;
                if (i > 0) {
                    EXPECT_GE(frames[i - 1].metric, frames[i].metric);
                }
                for (int j = 0; j < i; ++j)
                    EXPECT_NE(std::memcmp(frames[i].symbols, frames[j].symbols, G), 0);
                EXPECT_NEAR(frames[i].metric, kvc_frame_metric(soft.data()) - frames[i].loss, 1e-6);
            }
            osd_top += same_symbols(frames[0], cw);
            kvc_frame list[285];
            const int nl = kvc_list_frames(soft.data(), 285, list);
            for (int i = 0; i < nl; ++i)
                list_found += same_symbols(list[i], cw);
            ++trials;
        }
    }
    EXPECT_GE(osd_top, trials * 9 / 10) << osd_top << " of " << trials;
    EXPECT_EQ(list_found, 0);
    // Only a check byte the encoder substitutes (CRC byte 0, about 1 in 128) breaks a frame.
    EXPECT_LE(invalid, written / 40) << invalid << " of " << written;
}

TEST(OsdFrames, NoiselessFrameComesFirstWithNoLossAtEveryOrder)
{
    const std::vector<int> cw = codewords_of("PA3FXB");
    const std::vector<float> soft = soft_of_chips("PA3FXB", 2.0f);
    for (int order = 0; order <= 3; ++order) {
        kvc_frame frames[4];
        ASSERT_GE(kvc_osd_frames(soft.data(), order, 4, frames), 1) << order;
        EXPECT_TRUE(same_symbols(frames[0], cw)) << order;
        EXPECT_DOUBLE_EQ(frames[0].loss, 0.0);
    }
    kvc_frame f;
    EXPECT_EQ(kvc_osd_frames(soft.data(), 2, 0, &f), 0);
    EXPECT_EQ(kvc_osd_frames(nullptr, 2, 1, &f), 0);
}

TEST(SoftLlr, LogBesselAndPairLikelihoods)
{
    for (double z : {0.0, 0.5, 2.0, 3.7, 3.8, 10.0, 50.0, 300.0})
        EXPECT_NEAR(kvc_log_i0(z), std::log(std::cyl_bessel_i(0.0, z)), 1e-6 * (1.0 + z)) << z;
    // Noise 2 (raw units), every chip energy 2: mean 1 in noise units, so the
    // chip SNR estimate is at its floor and soft values are s (xb - xa).
    std::vector<float> e(KVC_CHIPS, 2.0f);
    std::vector<float> soft(KVC_CODED);
    double s = kvc_soft_llr(e.data(), KVC_CODED, 2.0, 1.0, soft.data());
    EXPECT_DOUBLE_EQ(s, 0.05);
    for (float v : soft)
        EXPECT_FLOAT_EQ(v, 0.0f);
    // A clear frame: ON chips 9, OFF chips 1 (noise units); s from the mean energy.
    for (int i = 0; i < KVC_CODED; ++i) {
        e[2 * i + 1] = (i % 2) ? 18.0f : 2.0f;
        e[2 * i + 2] = (i % 2) ? 2.0f : 18.0f;
    }
    e[5] = -1.0f;  // chip 5 outside the recording: pair 2 gives 0
    s = kvc_soft_llr(e.data(), KVC_CODED, 2.0, 1.0, soft.data());
    EXPECT_GT(s, 7.0);
    EXPECT_LT(s, 9.0);
    EXPECT_EQ(soft[2], 0.0f);
    const double llr = kvc_log_i0(2.0 * std::sqrt(s * 9.0)) - kvc_log_i0(2.0 * std::sqrt(s * 1.0));
    EXPECT_NEAR(soft[0], llr, 1e-4);
    EXPECT_NEAR(soft[1], -llr, 1e-4);
    // Compressed against the difference: a strong chip counts by its square root.
    EXPECT_LT(soft[0], s * 8.0);
}

}  // namespace
