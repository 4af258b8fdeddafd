/*
 * Turns a callsign and an optional locator into on/off chips, and received chip energies back into
 * text. Encoding packs the fields into bits, appends a CRC, whitens the block and applies an LDPC
 * code. In the other direction kv_llr yields one soft value per coded bit, ldpc_decode_wide finds
 * a codeword by belief propagation or, failing that, ordered statistics, and kv_check undoes the
 * whitening and tests the CRC before unpacking the text. Positive soft values favour bit 1 between
 * these steps. The code tables are the shared state, loaded by kv_code on first use.
 */
#include "kavro/kavro.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kvcall.h"

namespace {

ldpc_code g_code[2];  // KVS, KVL: written once under g_loaded, read-only after
std::once_flag g_loaded;

// A table that fails its load ends the process with status 3, so kv_code returns only when both
// codes are loaded.
void load_codes()
{
    if (ldpc_load(&g_code[0], 119, 44, KVS_CHECK_DEG.data(), KVS_CHECK_VAR.data(), KVS_G.data(),
                  KVS_PIVOT.data()) != 0 ||
        ldpc_load(&g_code[1], 160, 69, KVL_CHECK_DEG.data(), KVL_CHECK_VAR.data(), KVL_G.data(),
                  KVL_PIVOT.data()) != 0) {
        std::fputs("kavro: invalid LDPC tables\n", stderr);
        std::exit(3);
    }
}

// Type 0 carries 28 callsign bits; type 1 adds 25 locator bits, giving 53. The 16 CRC bits bring
// these to 44 and 69, which must equal k of the matching code.
constexpr int kMsgBits[2] = {28, 53};
constexpr int kInfoBits[2] = {44, 69};
constexpr int kCallBits = 28, kLocBits = 25, kCrcBits = 16;

// Most significant bit first, one bit per byte: value 5 in 4 bits gives 0, 1, 0, 1. get_bits reads
// the same order.
void put_bits(uint8_t* bits, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bits[i] = (value >> (count - 1 - i)) & 1;
}

uint32_t get_bits(const uint8_t* bits, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 1 | (bits[i] & 1);
    return value;
}

}  // namespace

const ldpc_code* kv_code(int type)
{
    std::call_once(g_loaded, load_codes);
    return &g_code[type == 0 ? 0 : 1];
}

int kv_ncoded(int type) { return type == 0 ? 119 : 160; }
int kv_kbits(int type) { return type == 0 ? 44 : 69; }

int kv_pack_loc(const char* text, uint32_t* value)
{
    if (!text)
        return -1;
    const size_t len = std::strlen(text);
    if (len != 4 && len != 6)
        return -1;
    char c[6];
    for (size_t i = 0; i < len; ++i)
        c[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    auto in = [](char ch, char lo, char hi) { return ch >= lo && ch <= hi; };
    if (!in(c[0], 'A', 'R') || !in(c[1], 'A', 'R') || !in(c[2], '0', '9') || !in(c[3], '0', '9'))
        return -1;
    uint32_t s = 0;
    if (len == 6) {
        if (!in(c[4], 'A', 'X') || !in(c[5], 'A', 'X'))
            return -1;
        // 0 is kept for a four-character locator, so the pairs AA to XX take 1 to 576.
        s = 1 + (c[4] - 'A') * 24 + (c[5] - 'A');
    }
    // For BC12AB the letters give 1 x 18 + 2 = 20, the square is 2012 and s is 2, so the value is
    // 2012 x 577 + 2 = 1160926. The largest, 32400 x 577 - 1, fits the 25 locator bits.
    const uint32_t square =
        ((c[0] - 'A') * 18 + (c[1] - 'A')) * 100 + (c[2] - '0') * 10 + (c[3] - '0');
    *value = square * 577 + s;
    return 0;
}

// Reverses kv_pack_loc; text needs room for 7 bytes and is left alone when value is out of range.
int kv_unpack_loc(uint32_t value, char* text)
{
    if (value > KV_LOC_MAX)
        return -1;
    const uint32_t square = value / 577, s = value % 577;
    int i = 0;
    // 1038600 is 18 x 100 x 577 and 57700 is 100 x 577, the weights of the two letters. 1160926
    // gives 1 and 20 % 18 = 2, hence B and C.
    text[i++] = static_cast<char>('A' + value / 1038600);
    text[i++] = static_cast<char>('A' + (value / 57700) % 18);
    text[i++] = static_cast<char>('0' + (square % 100) / 10);
    text[i++] = static_cast<char>('0' + square % 10);
    if (s != 0) {
        text[i++] = static_cast<char>('A' + (s - 1) / 24);
        text[i++] = static_cast<char>('A' + (s - 1) % 24);
    }
    text[i] = '\0';
    return 0;
}

// Takes the first bit first, with polynomial 0x1021 and no final inversion. From a start of 0 a
// single 1 bit gives 0x1021.
uint16_t kv_crc16(const uint8_t* bits, int nbits, uint16_t start)
{
    uint16_t r = start;
    for (int i = 0; i < nbits; ++i) {
        const bool feedback = ((r >> 15) ^ bits[i]) & 1;
        r = static_cast<uint16_t>(r << 1);
        if (feedback)
            r ^= 0x1021;
    }
    return r;
}

// XORs the block with the output of a 20-bit feedback shift register, so a second call with the
// same start restores the bits. A start of 0 stays 0 and changes nothing.
void kv_whiten(uint8_t* bits, int k, uint32_t start)
{
    uint32_t r = start;
    for (int i = 0; i < k; ++i) {
        bits[i] ^= r & 1;
        r = (r >> 1) | (((r ^ (r >> 2) ^ (r >> 3) ^ (r >> 5)) & 1) << 19);
    }
}

int kv_encode(int type, const char* callsign, const char* locator, uint8_t* chips)
{
    if (type != 0 && type != 1)
        return -1;
    const ldpc_code* code = kv_code(type);
    if (code->k != kInfoBits[type] || !callsign)
        return -1;
    char norm[7];
    uint32_t call = 0;
    if (kv_normalize_call(callsign, norm) != 0 || kv_pack_call(norm, &call) != 0)
        return -1;

    uint8_t u[KV_MAX_INFO];
    put_bits(u, call, kCallBits);
    if (type == 1) {
        uint32_t loc = 0;
        if (!locator || kv_pack_loc(locator, &loc) != 0)
            return -1;
        put_bits(u + kCallBits, loc, kLocBits);
    }
    const int nmsg = kMsgBits[type];
    // The CRC covers the message before whitening, so kv_check has to undo the whitening first.
    put_bits(u + nmsg, kv_crc16(u, nmsg, KV_CRC_START[type]), kCrcBits);
    kv_whiten(u, code->k, KV_WHITEN_START[type]);

    uint8_t x[LDPC_MAX_N];
    ldpc_encode(code, u, x);
    // One leading chip is on, then each coded bit becomes a pair with exactly one chip on: 0 gives
    // 1, 0 and 1 gives 0, 1. That makes 2 x 119 + 1 = 239 chips for type 0 and 321 for type 1.
    chips[0] = 1;
    for (int i = 0; i < code->n; ++i) {
        chips[2 * i + 1] = x[i] ? 0 : 1;
        chips[2 * i + 2] = x[i] ? 1 : 0;
    }
    return 0;
}

// Both text buffers are required, 7 bytes each, even for type 0, where locator becomes empty.
// Their contents count only after a return of 0: a refused locator leaves callsign already filled.
int kv_check(int type, const uint8_t* info, char* callsign, char* locator)
{
    if (type != 0 && type != 1)
        return -1;
    const ldpc_code* code = kv_code(type);
    if (code->k != kInfoBits[type])
        return -1;
    uint8_t u[KV_MAX_INFO];
    for (int i = 0; i < code->k; ++i)
        u[i] = info[i] & 1;
    kv_whiten(u, code->k, KV_WHITEN_START[type]);
    const int nmsg = kMsgBits[type];
    if (kv_crc16(u, nmsg, KV_CRC_START[type]) != get_bits(u + nmsg, kCrcBits))
        return -1;

    char field[7];
    if (kv_unpack_call(get_bits(u, kCallBits), field) != 0)
        return -1;
    // Trims blanks at both ends of the six-character field; the comparisons of first and last end
    // the scan when it holds nothing but blanks.
    int first = 0, last = 6;
    while (first < last && field[first] == ' ')
        ++first;
    while (last > first && field[last - 1] == ' ')
        --last;
    std::memcpy(callsign, field + first, last - first);
    callsign[last - first] = '\0';
    locator[0] = '\0';
    if (type == 1 && kv_unpack_loc(get_bits(u + kCallBits, kLocBits), locator) != 0)
        return -1;
    return 0;
}

// Natural logarithm of the modified Bessel function I0. The branch for large x adds logarithms
// instead of forming e^x, which would overflow a double near x = 710.
double ln_i0(double x)
{
    x = std::fabs(x);
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return std::log(
            1.0 + t * (3.5156229 +
                       t * (3.0899424 +
                            t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
    }
    const double t = 3.75 / x;
    const double p =
        0.39894228 +
        t * (0.01328592 +
             t * (0.00225319 +
                  t * (-0.00157565 +
                       t * (0.00916281 +
                            t * (-0.02057706 +
                                 t * (0.02635537 + t * (-0.01647633 + t * 0.00392377)))))));
    return x - 0.5 * std::log(x) + std::log(p);
}

namespace {

// I1(x) / I0(x), x >= 0, from the same Abramowitz and Stegun approximations
// (9.8.1-9.8.4); large arguments without overflow.
double bessel_ratio(double x)
{
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        const double i0 =
            1.0 + t * (3.5156229 +
                       t * (3.0899424 +
                            t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
        const double i1 =
            x *
            (0.5 +
             t * (0.87890594 +
                  t * (0.51498869 +
                       t * (0.15084934 + t * (0.02658733 + t * (0.00301532 + t * 0.00032411))))));
        return i1 / i0;
    }
    // The factor e^x / sqrt(x) is common to both functions and cancels, so the two polynomials are
    // enough.
    const double u = 3.75 / x;
    const double p0 =
        0.39894228 +
        u * (0.01328592 +
             u * (0.00225319 +
                  u * (-0.00157565 +
                       u * (0.00916281 +
                            u * (-0.02057706 +
                                 u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
    const double p1 =
        0.39894228 +
        u * (-0.03988024 +
             u * (-0.00362018 +
                  u * (0.00163801 +
                       u * (-0.01031555 +
                            u * (0.02282967 +
                                 u * (-0.02895312 + u * (0.01787654 + u * -0.00420059)))))));
    return p1 / p0;
}

constexpr int kAmplitudeSteps = 8;  // EM steps of the maximum-likelihood amplitude

}  // namespace

// Writes one log-likelihood ratio per chip pair, where e1 is the energy that a 1 bit raises, and
// returns the estimated signal energy in noise units. A negative energy marks a pair to skip: it
// gets 0 and has no part in the estimate. With n <= 0 llr is left untouched.
double kv_llr(const float* e0, const float* e1, int n, float* llr, int mode, double noise)
{
    if (n <= 0)
        return 0.0;
    // A silent noise floor would divide by zero; the decode pass uses the same floor.
    const double N = noise > 0 ? noise : 1e-30;
    double sum = 0;
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (e0[i] < 0 || e1[i] < 0)
            continue;
        const double d = (double(e1[i]) - e0[i]) / N;
        sum += d * d;
        ++used;
    }
    if (used == 0) {
        std::fill(llr, llr + n, 0.0f);
        return 0.0;
    }
    const double M = sum / used;
    // With noise energy of mean 1 the mean square difference is (A + 1)^2 + 1, solved here for A:
    // M = 10 gives sqrt(9) - 1 = 2. At M = 2 the result would be 0, so the floor of 0.05 takes
    // over.
    double A = M > 2 ? std::max(0.05, std::sqrt(M - 1) - 1) : 0.05;
    // The exponential parts of the two likelihoods are equal and cancel, which leaves the Bessel
    // terms.
    auto bessel = [&](double A_, double b, double c) {
        return ln_i0(2 * std::sqrt(A_ * b)) - ln_i0(2 * std::sqrt(A_ * c));
    };
    if (mode == 2) {
        // EM from the moment estimate: the ON chip of each pair is |a e^(j phi) + w|^2 in noise
        // units, phase and bit hidden; a = mean over pairs of the bit-weighted sqrt(energy) x
        // I1/I0 (2 a sqrt(energy)).
        double a = std::sqrt(A);
        for (int step = 0; step < kAmplitudeSteps; ++step) {
            double acc = 0;
            for (int i = 0; i < n; ++i) {
                if (e0[i] < 0 || e1[i] < 0)
                    continue;
                const double b = std::max(0.0, e1[i] / N), c = std::max(0.0, e0[i] / N);
                // Probability that the bit is 1 under the current amplitude.
                const double q =
                    1.0 / (1.0 + std::exp(-std::clamp(bessel(a * a, b, c), -50.0, 50.0)));
                const double rb = std::sqrt(b), rc = std::sqrt(c);
                acc += q * rb * bessel_ratio(2 * a * rb) + (1 - q) * rc * bessel_ratio(2 * a * rc);
            }
            // The floor matches the 0.05 above. It also keeps the steps from sticking at a = 0,
            // where bessel_ratio(0) = 0 would hold each later mean at 0.
            a = std::max(std::sqrt(0.05), acc / used);
        }
        A = a * a;
    }
    for (int i = 0; i < n; ++i) {
        if (e0[i] < 0 || e1[i] < 0) {
            llr[i] = 0.0f;
            continue;
        }
        const double b = std::max(0.0, e1[i] / N), c = std::max(0.0, e0[i] / N);
        // Mode 1 scales the energy difference, so A = 2, b = 3, c = 1 gives 4; other modes use the
        // Bessel form, mode 2 with the refined A.
        llr[i] = static_cast<float>(mode == 1 ? (b - c) * A : bessel(A, b, c));
    }
    return A;
}

namespace {

constexpr double kTanh15 = 0.9999999999998128;
// Margin reported when no second candidate was weighed, as after belief propagation succeeds.
constexpr double kNoMargin = 1e30;

// tanh(v / 2) for |v| <= 30 and 2 atanh(x) for |x| < 1, through exp and log:
// several times cheaper than tanh and atanh, and the same to about 1e-13
// (relative) wherever a message is not negligibly small.
double tanh_half(double v)
{
    // Using |v| keeps e at most 1; the sign is put back at the end. v = 2 gives e = 0.1353 and
    // 0.8647 / 1.1353 = 0.7616.
    const double e = std::exp(-std::fabs(v));
    const double t = (1 - e) / (1 + e);
    return v < 0 ? -t : t;
}

// x = 1 or -1 would give an infinity, so the caller clamps to 0.999999, which limits a message to
// about 14.5.
double atanh_twice(double x) { return std::log((1 + x) / (1 - x)); }

// Sum-product decoding, flooding schedule. Messages are per edge, in check
// order, with the usual sign (positive favours 0). True when the hard
// decisions written to codeword satisfy every check. With stall > 0 it gives
// up once that many iterations have passed without a new fewest number of
// unsatisfied checks: a trajectory that has stopped approaching a codeword
// seldom reaches one later, and the ordered statistics start from the
// channel values anyway.
bool belief_propagation(const ldpc_code* code, const float* llr, int max_iter, int stall,
                        uint8_t* codeword)
{
    const int n = code->n, m = code->m;
    int edges = 0;
    for (int c = 0; c < m; ++c)
        edges += code->check_deg[c];
    std::vector<double> v2c(edges), c2v(edges, 0.0);
    double post[LDPC_MAX_N], t[LDPC_MAX_CHECK_DEG];
    // The sign flips because llr favours 1 when positive while the messages favour 0. Edges are
    // numbered check after check, and the loops below must walk them in this same order.
    for (int c = 0, e = 0; c < m; ++c)
        for (int j = 0; j < code->check_deg[c]; ++j, ++e)
            v2c[e] = -llr[code->check_var[c][j]];

    int fewest = m + 1, fewest_at = 0;
    for (int it = 0; it < max_iter; ++it) {
        for (int c = 0, e0 = 0; c < m; e0 += code->check_deg[c++]) {
            const int deg = code->check_deg[c];
            double prod = 1;
            for (int j = 0; j < deg; ++j) {
                const double v = v2c[e0 + j];
                double tj = v > 30 ? kTanh15 : v < -30 ? -kTanh15 : tanh_half(v);
                // An erased bit gives 0, and the product is divided by each term below; the tiny
                // value avoids 0 / 0.
                if (std::fabs(tj) < 1e-12)
                    tj = 1e-12;
                t[j] = tj;
                prod *= tj;
            }
            // Dividing by its own term leaves the product of the other edges, so a variable does
            // not get its own message back.
            for (int j = 0; j < deg; ++j)
                c2v[e0 + j] = atanh_twice(std::clamp(prod / t[j], -0.999999, 0.999999));
        }
        for (int v = 0; v < n; ++v)
            post[v] = -llr[v];
        for (int c = 0, e = 0; c < m; ++c)
            for (int j = 0; j < code->check_deg[c]; ++j, ++e)
                post[code->check_var[c][j]] += c2v[e];
        for (int v = 0; v < n; ++v)
            codeword[v] = post[v] < 0;
        const int unsatisfied = ldpc_syndrome_weight(code, codeword);
        if (unsatisfied == 0)
            return true;
        if (unsatisfied < fewest) {
            fewest = unsatisfied;
            fewest_at = it;
        } else if (stall > 0 && it - fewest_at >= stall) {
            return false;
        }
        // Takes the check's own contribution out of the total, so that the check hears only what
        // the other sources say.
        for (int c = 0, e = 0; c < m; ++c)
            for (int j = 0; j < code->check_deg[c]; ++j, ++e)
                v2c[e] = post[code->check_var[c][j]] - c2v[e];
    }
    return false;
}

// Sum of rel over the set bits of diff (a codeword XOR the hard decisions).
double cost_of(const ldpc_vec& diff, const double* rel)
{
    double cost = 0;
    // b &= b - 1 clears the lowest set bit, so the loop runs once per differing position.
    for (int w = 0; w < 4; ++w)
        for (uint64_t b = diff[w]; b; b &= b - 1)
            cost += rel[64 * w + std::countr_zero(b)];
    return cost;
}

// The same sum, given up once it reaches bound (rel >= 0: the full sum would
// reach it too); then some value >= bound.
double cost_below(const ldpc_vec& diff, const double* rel, double bound)
{
    double cost = 0;
    for (int w = 0; w < 4; ++w)
        for (uint64_t b = diff[w]; b; b &= b - 1) {
            cost += rel[64 * w + std::countr_zero(b)];
            if (cost >= bound)
                return cost;
        }
    return cost;
}

// Ordered-statistics decoding around the most reliable basis. Works on
// differences from the hard decisions h; returns the best one.
ldpc_vec ordered_statistics(const ldpc_code* code, const ldpc_vec& h, const double* rel, int order,
                            int window, int triple_window, double* margin)
{
    const int n = code->n, k = code->k;
    int sorted[LDPC_MAX_N];
    for (int p = 0; p < n; ++p)
        sorted[p] = p;
    // Most reliable first; equal values fall back to the index, which makes the order repeatable.
    std::sort(sorted, sorted + n,
              [&](int a, int b) { return rel[a] > rel[b] || (rel[a] == rel[b] && a < b); });

    ldpc_vec rows[LDPC_MAX_N];
    int pivot[LDPC_MAX_N];
    std::copy(code->gen, code->gen + k, rows);
    ldpc_reduce(rows, k, sorted, n, pivot);

    // Only generator rows are added to h, so base XOR h is a codeword, and the same holds for each
    // candidate below.
    ldpc_vec base = h;  // c0 XOR h
    for (int r = 0; r < k; ++r)
        if (pivot[r] >= 0 && ldpc_bit(h, pivot[r]))
            ldpc_xor(base, rows[r]);
    ldpc_vec best = base;
    double best_cost = cost_of(base, rel), second = kNoMargin;
    // A candidate costing the second-best cost or more changes nothing, so its
    // sum may stop there.
    auto consider = [&](const ldpc_vec& d) {
        // With costs of 5 and 8 so far, a 3 makes them 3 and 5, a 6 makes them 5 and 6, and a sum
        // that reaches 8 stops and leaves both.
        const double cost = cost_below(d, rel, second);
        if (cost < best_cost) {
            second = best_cost;
            best_cost = cost;
            best = d;
        } else {
            second = std::min(second, cost);
        }
    };
    if (order >= 1) {
        for (int i = 0; i < k; ++i) {
            ldpc_vec d = base;
            ldpc_xor(d, rows[i]);
            consider(d);
        }
    }
    if (order >= 2) {
        // The window keeps only the last rows; 0 or a window of k or more takes them all. For k =
        // 69 that is 2346 pairs, while a window of 20 leaves 190.
        for (int i = window > 0 && window < k ? k - window : 0; i < k; ++i) {
            ldpc_vec di = base;
            ldpc_xor(di, rows[i]);
            for (int j = i + 1; j < k; ++j) {
                ldpc_vec d = di;
                ldpc_xor(d, rows[j]);
                consider(d);
            }
        }
        // Triples among the least reliable pivots.
        const int t0 = triple_window > 0 ? std::max(0, k - triple_window) : k;
        for (int i = t0; i < k; ++i) {
            ldpc_vec di = base;
            ldpc_xor(di, rows[i]);
            for (int j = i + 1; j < k; ++j) {
                ldpc_vec dj = di;
                ldpc_xor(dj, rows[j]);
                for (int l = j + 1; l < k; ++l) {
                    ldpc_vec d = dj;
                    ldpc_xor(d, rows[l]);
                    consider(d);
                }
            }
        }
    }
    *margin = second - best_cost;
    return best;
}

}  // namespace

int ldpc_decode(const ldpc_code* code, const float* llr, int max_iter, int osd_order,
                int osd_window, uint8_t* codeword, uint8_t* info, double* discrepancy,
                double* margin, int* method)
{
    return ldpc_decode_wide(code, llr, max_iter, 0, osd_order, osd_window, 0, codeword, info,
                            discrepancy, margin, method);
}

// Returns -1 only when belief propagation gives no codeword and osd_order is negative; info and
// the optional results are then not written. method is 1 for belief propagation and 2 for ordered
// statistics. The latter yields a codeword from whatever input it gets, so a return of 0 does not
// show that the message is the one sent; the CRC test in kv_check is still needed.
int ldpc_decode_wide(const ldpc_code* code, const float* llr, int max_iter, int stall,
                     int osd_order, int osd_window, int triple_window, uint8_t* codeword,
                     uint8_t* info, double* discrepancy, double* margin, int* method)
{
    const int n = code->n;
    double rel[LDPC_MAX_N];
    ldpc_vec h{};
    for (int p = 0; p < n; ++p) {
        // NaN counts as an erased bit, with reliability 0 and hard decision 0; left in rel it
        // would break the ordering of the later sort.
        rel[p] = std::isnan(llr[p]) ? 0.0 : std::fabs(double(llr[p]));
        if (llr[p] > 0)
            ldpc_set(h, p);
    }
    int how = 1;
    double gap = kNoMargin;
    if (!(max_iter > 0 && belief_propagation(code, llr, max_iter, stall, codeword))) {
        if (osd_order < 0)
            return -1;
        ldpc_vec d = ordered_statistics(code, h, rel, osd_order, osd_window, triple_window, &gap);
        // d is a difference from h, so this XOR turns it into the codeword itself.
        ldpc_xor(d, h);
        for (int p = 0; p < n; ++p)
            codeword[p] = ldpc_bit(d, p);
        how = 2;
    }
    // Flipping the codeword's ones in h leaves the positions where the two disagree. Disagreements
    // at reliabilities 0.5 and 1.2 give a discrepancy of 1.7.
    ldpc_vec diff = h;
    for (int p = 0; p < n; ++p)
        if (codeword[p])
            diff[p >> 6] ^= uint64_t{1} << (p & 63);
    if (discrepancy)
        *discrepancy = cost_of(diff, rel);
    if (margin)
        *margin = gap;
    for (int i = 0; i < code->k; ++i)
        info[i] = codeword[code->info_pos[i]];
    if (method)
        *method = how;
    return 0;
}
