// KAVRO soft decoding: LLRs from chip energies, ln I0, belief propagation and
// ordered statistics, on frames with noise of known power.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/kavro.h"
#include "sim/support/kv_channel.h"

namespace {

struct decoded {
    int result = -9, method = 0;
    double discrepancy = -1, margin = -1;
    std::vector<uint8_t> cw, info;
};

decoded run(int type, const std::vector<float>& llr, int iters, int order, int window)
{
    const ldpc_code* code = kv_code(type);
    decoded d;
    d.cw.assign(code->n, 7);
    d.info.assign(code->k, 7);
    d.result = ldpc_decode(code, llr.data(), iters, order, window, d.cw.data(), d.info.data(),
                           &d.discrepancy, &d.margin, &d.method);
    return d;
}

std::vector<uint8_t> codeword_of(int type, const char* call, const char* loc)
{
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    EXPECT_EQ(kv_encode(type, call, loc, chips), 0);
    std::vector<uint8_t> cw(kv_ncoded(type));
    for (size_t i = 0; i < cw.size(); ++i)
        cw[i] = chips[2 * i + 2];
    return cw;
}

std::string checked_call(int type, const decoded& d)
{
    char call[7], loc[7];
    if (d.result != 0 || kv_check(type, d.info.data(), call, loc) != 0)
        return "<fail>";
    return std::string(call) + (type == 1 ? std::string("/") + loc : "");
}

TEST(LnI0, MatchesTheBesselFunction)
{
    for (double x = 0; x < 700; x += x < 10 ? 0.05 : 3.7) {
        const double want = std::log(std::cyl_bessel_i(0.0, x));
        EXPECT_NEAR(ln_i0(x), want, 3e-7 * std::max(1.0, std::fabs(want)) + 2e-7) << x;
    }
    // Far beyond the range of I0 itself: x - ln(2 pi x) / 2 + 1/(8x), no overflow.
    for (double x : {1e3, 1e5, 1e8})
        EXPECT_NEAR(ln_i0(x), x - 0.5 * std::log(6.283185307179586 * x) + 0.125 / x, 1e-6 * x);
    EXPECT_DOUBLE_EQ(ln_i0(0), 0.0);
}

TEST(Llr, AmplitudeEstimate)
{
    // d = +-3 everywhere: M = 9, A = sqrt(8) - 1.
    std::vector<float> e0 = {4, 1, 4, 1}, e1 = {1, 4, 1, 4}, llr(4, 99);
    EXPECT_NEAR(kv_llr(e0.data(), e1.data(), 4, llr.data(), 1, 1.0), std::sqrt(8.0) - 1, 1e-12);
    // The energies divide by the noise: twice the energies at noise 4 give d = +-1.5.
    std::vector<float> doubled = {8, 2, 8, 2}, doubled1 = {2, 8, 2, 8};
    EXPECT_NEAR(kv_llr(doubled.data(), doubled1.data(), 4, llr.data(), 1, 4.0), std::sqrt(1.25) - 1,
                1e-12);
    // M <= 2, and 2 < M with sqrt(M - 1) - 1 < 0.05 (M = 2.1): both 0.05.
    std::vector<float> a0 = {1.0f}, a1 = {2.0f};
    EXPECT_DOUBLE_EQ(kv_llr(a0.data(), a1.data(), 1, llr.data(), 0, 1.0), 0.05);
    a1[0] = 1.0f + std::sqrt(2.1f);
    EXPECT_DOUBLE_EQ(kv_llr(a0.data(), a1.data(), 1, llr.data(), 0, 1.0), 0.05);
    // n <= 0: nothing written.
    EXPECT_EQ(kv_llr(e0.data(), e1.data(), 0, llr.data(), 0, 1.0), 0.0);
}

TEST(Llr, ErasedPairs)
{
    std::vector<float> e0 = {4, 1, 4, -1}, e1 = {1, 4, 1, 9}, llr(4, 99);
    // The erased pair gets 0 and stays out of the estimate (still M = 9).
    EXPECT_NEAR(kv_llr(e0.data(), e1.data(), 4, llr.data(), 0, 1.0), std::sqrt(8.0) - 1, 1e-12);
    EXPECT_EQ(llr[3], 0.0f);
    EXPECT_LT(llr[0], 0.0f);
    EXPECT_GT(llr[1], 0.0f);
    // No usable pair at all: A = 0, all LLRs 0.
    std::vector<float> out0 = {-1, 3, -1}, out1 = {5, -1, -1};
    llr.assign(3, 99);
    EXPECT_EQ(kv_llr(out0.data(), out1.data(), 3, llr.data(), 0, 1.0), 0.0);
    EXPECT_EQ(llr, std::vector<float>(3, 0.0f));
}

// The maximum-likelihood amplitude (mode 2) of frames through the on/off
// channel at known Es/N0: closer to the truth than the moment estimate over
// many frames, the same metric otherwise, and the moment estimate's erasure
// and empty-frame answers.
TEST(Llr, MaximumLikelihoodAmplitude)
{
    kvtest::gauss_rng rng(11);
    uint8_t chips[KV_MAX_FRAME_CHIPS];
    ASSERT_EQ(kv_encode(0, "DL1ABC", nullptr, chips), 0);
    float e0[KV_MAX_CODED], e1[KV_MAX_CODED], llr0[KV_MAX_CODED], llr2[KV_MAX_CODED];
    for (double esn0 : {1.0, 1.6, 3.0, 10.0}) {
        double err0 = 0, err2 = 0, mean2 = 0;
        const int frames = 200;
        for (int f = 0; f < frames; ++f) {
            kvtest::frame_energies(0, chips, esn0, rng, e0, e1);
            const double a0 = kv_llr(e0, e1, 119, llr0, 0, 1.0),
                         a2 = kv_llr(e0, e1, 119, llr2, 2, 1.0);
            err0 += (a0 - esn0) * (a0 - esn0);
            err2 += (a2 - esn0) * (a2 - esn0);
            mean2 += a2 / frames;
            // The same Bessel metric at the other amplitude: signs agree.
            for (int i = 0; i < 119; ++i)
                EXPECT_EQ(llr0[i] > 0, llr2[i] > 0) << i;
        }
        EXPECT_LT(err2, err0) << esn0;
        EXPECT_NEAR(mean2, esn0, 0.08 * esn0) << esn0;
    }
    std::vector<float> a = {4, 1, 4, -1}, b = {1, 4, 1, 9}, out(4, 99);
    EXPECT_GT(kv_llr(a.data(), b.data(), 4, out.data(), 2, 1.0), 0.0);
    EXPECT_EQ(out[3], 0.0f);
    std::vector<float> none0 = {-1, 3}, none1 = {5, -1};
    EXPECT_EQ(kv_llr(none0.data(), none1.data(), 2, out.data(), 2, 1.0), 0.0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
}

TEST(Llr, Metrics)
{
    kvtest::gauss_rng rng(3);
    std::vector<float> e0(50), e1(50), a(50), b(50), lin(50);
    for (int i = 0; i < 50; ++i) {
        e0[i] = float(-std::log(rng.uniform()) * (i % 2 ? 6 : 1));
        e1[i] = i % 7 == 0 ? e0[i] : float(-std::log(rng.uniform()) * (i % 2 ? 1 : 6));
    }
    const double A = kv_llr(e0.data(), e1.data(), 50, a.data(), 0, 1.5);
    EXPECT_EQ(kv_llr(e1.data(), e0.data(), 50, b.data(), 0, 1.5), A);
    EXPECT_EQ(kv_llr(e0.data(), e1.data(), 50, lin.data(), 1, 1.5), A);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a[i], -b[i]) << i;  // swapping the chips negates
        if (i % 7 == 0) {
            EXPECT_EQ(a[i], 0.0f) << i;  // equal energies carry nothing
        }
        const double bb = e1[i] / 1.5, cc = e0[i] / 1.5;
        EXPECT_NEAR(a[i], ln_i0(2 * std::sqrt(A * bb)) - ln_i0(2 * std::sqrt(A * cc)),
                    1e-5 * (1 + std::fabs(a[i])));
        EXPECT_NEAR(lin[i], (bb - cc) * A, 1e-5 * (1 + std::fabs(lin[i])));
        EXPECT_EQ(a[i] > 0, e1[i] > e0[i]) << i;
    }
    // A noise floor of 0 falls back to a tiny floor instead of dividing by zero.
    std::vector<float> f(50);
    kv_llr(e0.data(), e1.data(), 50, f.data(), 0, 0.0);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(std::isfinite(f[i])) << i;
}

// ON chips strong, OFF chips at the noise level: BP decodes at once.
TEST(Decode, NoiselessFrameByBeliefPropagation)
{
    for (int type : {0, 1}) {
        uint8_t chips[KV_MAX_FRAME_CHIPS];
        ASSERT_EQ(kv_encode(type, "PA3XYZ", "JO22", chips), 0);
        const int n = kv_ncoded(type);
        std::vector<float> e0(n), e1(n), llr(n);
        for (int i = 0; i < n; ++i) {
            e0[i] = chips[2 * i + 1] ? 400.0f : 1.0f;
            e1[i] = chips[2 * i + 2] ? 400.0f : 1.0f;
        }
        kv_llr(e0.data(), e1.data(), n, llr.data(), 0, 1.0);
        decoded d = run(type, llr, 1, 2, 0);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.method, 1);
        EXPECT_EQ(d.discrepancy, 0.0);
        EXPECT_EQ(d.margin, 1e30);
        EXPECT_EQ(checked_call(type, d), type == 0 ? "PA3XYZ" : "PA3XYZ/JO22");
        EXPECT_EQ(d.cw, codeword_of(type, "PA3XYZ", "JO22"));

        // Without iterations the same frame comes from ordered statistics.
        decoded o = run(type, llr, 0, 2, 0);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.method, 2);
        EXPECT_EQ(o.discrepancy, 0.0);
        EXPECT_GT(o.margin, 0.0);
        EXPECT_EQ(o.cw, d.cw);
    }
}

TEST(Decode, AllZeroLlrsGiveTheZeroWordByBeliefPropagation)
{
    for (int type : {0, 1}) {
        decoded d = run(type, std::vector<float>(kv_ncoded(type), 0.0f), 50, 2, 0);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.method, 1);
        EXPECT_EQ(d.discrepancy, 0.0);
        EXPECT_EQ(std::count(d.cw.begin(), d.cw.end(), 0), kv_ncoded(type));
        EXPECT_EQ(checked_call(type, d), "<fail>");  // the zero word is no valid frame
    }
}

// Erased chips (LLR 0, e.g. outside the recording) are filled in by the
// checks: a zero message must not stall belief propagation.
TEST(Decode, BeliefPropagationFillsInErasedBits)
{
    for (int type : {0, 1}) {
        const ldpc_code* code = kv_code(type);
        const std::vector<uint8_t> sent = codeword_of(type, "OK1ABC", "JN79");
        std::vector<float> llr(code->n);
        for (int p = 0; p < code->n; ++p)
            llr[p] = sent[p] ? 4.0f : -4.0f;
        // Erase bits that are 1 (a hard decision would say 0), no two in one check.
        std::vector<int> used_checks;
        int erased = 0;
        for (int p = 0; p < code->n && erased < 4; ++p) {
            if (!sent[p])
                continue;
            const int* checks = code->var_check[p];
            bool shared = false;
            for (int j = 0; j < code->var_deg[p]; ++j)
                shared = shared || std::find(used_checks.begin(), used_checks.end(), checks[j]) !=
                                       used_checks.end();
            if (shared)
                continue;
            used_checks.insert(used_checks.end(), checks, checks + code->var_deg[p]);
            llr[p] = 0.0f;
            ++erased;
        }
        ASSERT_EQ(erased, 4);
        decoded d = run(type, llr, 50, -1, 0);
        EXPECT_EQ(d.result, 0) << "type " << type;
        EXPECT_EQ(d.method, 1);
        EXPECT_EQ(d.cw, sent);
        EXPECT_EQ(d.discrepancy, 0.0);
    }
}

TEST(Decode, FailsOnlyWhenBpFailsAndOsdIsOff)
{
    kvtest::gauss_rng rng(11);
    std::vector<float> llr(119);
    for (float& x : llr)
        x = float(rng.uniform() * 4 - 2);  // no frame at all
    decoded d = run(0, llr, 20, -1, 0);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.info, std::vector<uint8_t>(44, 7));  // untouched
    EXPECT_EQ(d.discrepancy, -1);
    EXPECT_EQ(d.method, 0);
    EXPECT_EQ(run(0, llr, 0, -1, 0).result, -1);
    // With OSD on, the same input always yields a codeword.
    decoded o = run(0, llr, 20, 2, 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.method, 2);
    EXPECT_EQ(ldpc_syndrome_weight(kv_code(0), o.cw.data()), 0);
}

// Frames with information positions twice as reliable as parity positions:
// OSD then pivots on the information positions in order, so its rows are the
// generator rows and row i carries information bit i.
class Osd : public ::testing::TestWithParam<int> {
protected:
    int type() const { return GetParam(); }
    const ldpc_code* code() const { return kv_code(type()); }
    std::vector<uint8_t> sent = codeword_of(GetParam(), "OK1ABC", "JN79");

    // LLRs of the sent word with the information bits listed flipped.
    std::vector<float> llrs(std::vector<int> wrong, float wrong_rel = 2.0f) const
    {
        std::vector<float> llr(code()->n);
        for (int p = 0; p < code()->n; ++p)
            llr[p] = sent[p] ? 1.0f : -1.0f;
        for (int i = 0; i < code()->k; ++i) {
            const int p = code()->info_pos[i];
            const bool flip = std::find(wrong.begin(), wrong.end(), i) != wrong.end();
            llr[p] *= flip ? -wrong_rel : 2.0f;
        }
        return llr;
    }
    int weight(const ldpc_vec& v) const
    {
        int w = 0;
        for (uint64_t x : v)
            w += std::popcount(x);
        return w;
    }
};

TEST_P(Osd, MarginIsTheGapToTheSecondBestCandidate)
{
    const int k = code()->k;
    // Cost of sent ^ row i: 2 at its information position, 1 per parity bit;
    // of sent ^ row i ^ row j: 4 plus its parity bits.
    double second = 1e30;
    for (int i = 0; i < k; ++i) {
        second = std::min(second, 2.0 + (weight(code()->gen[i]) - 1));
        for (int j = i + 1; j < k; ++j) {
            ldpc_vec v = code()->gen[i];
            ldpc_xor(v, code()->gen[j]);
            second = std::min(second, 4.0 + (weight(v) - 2));
        }
    }
    decoded d = run(type(), llrs({}), 0, 2, 0);
    EXPECT_EQ(d.method, 2);
    EXPECT_EQ(d.cw, sent);
    EXPECT_EQ(d.discrepancy, 0.0);
    EXPECT_DOUBLE_EQ(d.margin, second);

    // Order 0 scores c0 alone: no second candidate.
    decoded z = run(type(), llrs({}), 0, 0, 0);
    EXPECT_EQ(z.cw, sent);
    EXPECT_EQ(z.margin, 1e30);
}

TEST_P(Osd, OrderDecidesHowManyPivotErrorsAreRepaired)
{
    const int k = code()->k;
    struct order_case {
        std::vector<int> wrong;
        int order;
        bool repaired;
    };
    const order_case cases[] = {
        {{}, 0, true},       {{3}, 0, false},       {{3}, 1, true},
        {{3, 30}, 1, false}, {{3, 30}, 2, true},    {{3, 30}, 3, true},
        {{3, 30}, 17, true}, {{0, 1, 2}, 2, false}, {{0, k - 1}, 2, true},
    };
    for (const order_case& c : cases) {
        decoded d = run(type(), llrs(c.wrong), 0, c.order, 0);
        EXPECT_EQ(d.method, 2);
        EXPECT_EQ(d.cw == sent, c.repaired)
            << "order " << c.order << ", " << c.wrong.size() << " errors";
        EXPECT_EQ(ldpc_syndrome_weight(code(), d.cw.data()), 0);
        if (c.repaired) {
            EXPECT_DOUBLE_EQ(d.discrepancy, 2.0 * c.wrong.size());
        }
    }
    // Order 3 behaves as order 2: the same codeword, discrepancy and margin.
    for (const std::vector<int>& wrong : {std::vector<int>{}, {5}, {7, 9}, {0, 1, 2}}) {
        decoded two = run(type(), llrs(wrong), 0, 2, 0), three = run(type(), llrs(wrong), 0, 3, 0);
        EXPECT_EQ(two.cw, three.cw);
        EXPECT_EQ(two.discrepancy, three.discrepancy);
        EXPECT_EQ(two.margin, three.margin);
    }
}

TEST_P(Osd, WindowLimitsPairsToTheLeastReliablePivots)
{
    const int k = code()->k;
    // Weakly wrong bits sort last among the pivots, i.e. into the window.
    EXPECT_EQ(run(type(), llrs({0, 1}, 1.5f), 0, 2, 5).cw, sent);
    // Wrong bits at full reliability keep rows 0 and 1, outside a window of 5 ...
    EXPECT_NE(run(type(), llrs({0, 1}), 0, 2, 5).cw, sent);
    // ... but inside it when they are the last rows, or when the window is off.
    EXPECT_EQ(run(type(), llrs({k - 2, k - 1}), 0, 2, 5).cw, sent);
    EXPECT_EQ(run(type(), llrs({0, 1}), 0, 2, 0).cw, sent);
    EXPECT_EQ(run(type(), llrs({0, 1}), 0, 2, k).cw, sent);
    EXPECT_NE(run(type(), llrs({0, 1}), 0, 2, k - 1).cw, sent);
    EXPECT_EQ(run(type(), llrs({1, 2}), 0, 2, k - 1).cw, sent);
    // Single errors are repaired by the order-1 candidates whatever the window.
    EXPECT_EQ(run(type(), llrs({0}), 0, 2, 2).cw, sent);
}

// Triples among the last pivots repair three errors there, which order 2
// cannot; a window of 0 is ldpc_decode itself.
TEST_P(Osd, TriplesAmongTheLeastReliablePivots)
{
    const ldpc_code* c = code();
    const int k = c->k;
    auto wide = [&](const std::vector<float>& llr, int triples) {
        decoded d;
        d.cw.assign(c->n, 7);
        d.info.assign(k, 7);
        d.result = ldpc_decode_wide(c, llr.data(), 0, 0, 2, 0, triples, d.cw.data(), d.info.data(),
                                    &d.discrepancy, &d.margin, &d.method);
        return d;
    };
    const std::vector<float> last3 = llrs({k - 3, k - 2, k - 1});
    EXPECT_NE(run(type(), last3, 0, 2, 0).cw, sent);
    const decoded three = wide(last3, 3);
    EXPECT_EQ(three.cw, sent);
    EXPECT_DOUBLE_EQ(three.discrepancy, 6.0);
    EXPECT_EQ(three.method, 2);
    EXPECT_NE(wide(last3, 2).cw, sent);                     // a window of 2 holds no triple
    EXPECT_NE(wide(llrs({0, k - 2, k - 1}), 10).cw, sent);  // row 0 lies outside the window
    EXPECT_EQ(wide(llrs({0, k - 2, k - 1}), k).cw, sent);
    for (const std::vector<int>& wrong : {std::vector<int>{}, {5}, {7, 9}, {0, 1, 2}}) {
        const decoded plain = run(type(), llrs(wrong), 0, 2, 0), none = wide(llrs(wrong), 0);
        EXPECT_EQ(plain.cw, none.cw);
        EXPECT_EQ(plain.discrepancy, none.discrepancy);
        EXPECT_EQ(plain.margin, none.margin);
    }
    // Order 1 takes no pairs and no triples.
    decoded d;
    d.cw.assign(c->n, 7);
    d.info.assign(k, 7);
    ldpc_decode_wide(c, last3.data(), 0, 0, 1, 0, k, d.cw.data(), d.info.data(), &d.discrepancy,
                     &d.margin, &d.method);
    EXPECT_NE(d.cw, sent);
}

// A candidate that only ties the best keeps the earlier codeword. Information
// bit i is wrong at reliability w - 1 (w the weight of row i), the parity
// positions of row i are at 1: c0 = sent ^ row i and the order-1 candidate
// sent both cost w - 1. Every other position is more reliable, so all other
// candidates cost more, while the information positions stay the pivots.
TEST_P(Osd, TiesKeepTheEarlierCodeword)
{
    const int n = code()->n, k = code()->k, i = 3;
    const ldpc_vec& row = code()->gen[i];
    const int w = weight(row);
    std::vector<float> rel(n, w - 1.5f);  // parity positions outside row i
    for (int p = 0; p < n; ++p)
        if (ldpc_bit(row, p))
            rel[p] = 1.0f;
    for (int j = 0; j < k; ++j)
        rel[code()->info_pos[j]] = j == i ? w - 1.0f : 1000.0f;
    std::vector<float> llr(n);
    std::vector<uint8_t> c0 = sent;
    for (int p = 0; p < n; ++p) {
        const bool wrong = p == code()->info_pos[i];
        llr[p] = (sent[p] != wrong ? 1.0f : -1.0f) * rel[p];
        c0[p] ^= ldpc_bit(row, p);
    }
    decoded d = run(type(), llr, 0, 2, 0);
    EXPECT_EQ(d.cw, c0);
    EXPECT_EQ(d.discrepancy, w - 1.0);
    EXPECT_EQ(d.margin, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kavro, Osd, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "KVS" : "KVL"; });

// Chip energies with complex Gaussian noise of power 1 at a known SNR.
struct noisy_result {
    int frames = 0, bp = 0, osd = 0, wrong = 0;
};

noisy_result decode_noisy(int type, double snr_db, int frames, uint64_t seed)
{
    noisy_result r;
    kvtest::gauss_rng rng(seed);
    const char* calls[] = {"DL1ABC", "W1AW", "JA1XYZ", "VK2ABC", "G4XYZ", "F5ABC"};
    const int n = kv_ncoded(type);
    std::vector<float> e0(n), e1(n), llr(n);
    for (int f = 0; f < frames; ++f) {
        const char* call = calls[f % 6];
        uint8_t chips[KV_MAX_FRAME_CHIPS];
        EXPECT_EQ(kv_encode(type, call, "KP20LE", chips), 0);
        kvtest::frame_energies(type, chips, kvtest::esn0_at(type, snr_db), rng, e0.data(),
                               e1.data());
        kv_llr(e0.data(), e1.data(), n, llr.data(), 0, 1.0);
        decoded d = run(type, llr, 50, 2, 0);
        ++r.frames;
        const std::string got = checked_call(type, d);
        if (got == "<fail>")
            continue;
        if (got != std::string(call) + (type == 1 ? "/KP20LE" : "")) {
            ++r.wrong;
            continue;
        }
        r.bp += d.method == 1;
        r.osd += d.method == 2 && d.margin >= 2.0;
    }
    return r;
}

TEST(DecodeNoisy, HighSnrDecodesByBeliefPropagation)
{
    for (int type : {0, 1}) {
        const noisy_result r = decode_noisy(type, -21.0, 40, 100 + type);
        EXPECT_EQ(r.bp, r.frames) << "type " << type;
        EXPECT_EQ(r.wrong, 0);
    }
}

// Near the threshold BP alone misses frames that ordered statistics recovers.
TEST(DecodeNoisy, NearThresholdOrderedStatisticsRecoversFrames)
{
    for (int type : {0, 1}) {
        const noisy_result r = decode_noisy(type, type == 0 ? -25.0 : -24.5, 60, 200 + type);
        EXPECT_GE(r.osd, 5) << "type " << type;
        EXPECT_GE(r.bp, 5) << "type " << type;
        EXPECT_LT(r.bp + r.osd, r.frames);
        EXPECT_EQ(r.wrong, 0);
    }
}

// Giving up a stalled belief propagation changes only where the decoding
// ends: a frame it still decodes is the same codeword, and one it gives up
// reaches the ordered statistics of the same channel values.
TEST(DecodeNoisy, StalledBeliefPropagationLeavesTheOrderedStatisticsAlone)
{
    for (int type : {0, 1}) {
        kvtest::gauss_rng rng(300 + type);
        const ldpc_code* code = kv_code(type);
        const int n = kv_ncoded(type);
        std::vector<float> e0(n), e1(n), llr(n);
        int given_up = 0;
        for (int f = 0; f < 60; ++f) {
            uint8_t chips[KV_MAX_FRAME_CHIPS];
            ASSERT_EQ(kv_encode(type, "DL1ABC", "KP20LE", chips), 0);
            kvtest::frame_energies(type, chips, kvtest::esn0_at(type, -24.5), rng, e0.data(),
                                   e1.data());
            kv_llr(e0.data(), e1.data(), n, llr.data(), 0, 1.0);
            auto wide = [&](int stall) {
                decoded d;
                d.cw.assign(n, 7);
                d.info.assign(code->k, 7);
                d.result = ldpc_decode_wide(code, llr.data(), 50, stall, 2, 0, 0, d.cw.data(),
                                            d.info.data(), &d.discrepancy, &d.margin, &d.method);
                return d;
            };
            const decoded full = wide(0), quick = wide(2);
            ASSERT_EQ(full.result, 0);
            ASSERT_EQ(quick.result, 0);
            if (quick.method == 1) {
                EXPECT_EQ(full.method, 1) << "frame " << f;
                EXPECT_EQ(quick.cw, full.cw) << "frame " << f;
                continue;
            }
            given_up += full.method == 1;
            if (full.method == 2) {  // both failed: the same ordered statistics
                EXPECT_EQ(quick.cw, full.cw) << "frame " << f;
                EXPECT_EQ(quick.margin, full.margin) << "frame " << f;
            }
        }
        EXPECT_GT(given_up, 0) << "type " << type;  // a stall of 2 stops some that converge
    }
}

}  // namespace
