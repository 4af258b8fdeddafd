// What an exhaustive maximum-likelihood decoder would make of weak OPERA
// frames (a plain program): ml_bound [recordings per SNR] [threads] [SNR ...].
// Each Op05 recording of 45 s holds one frame of a random callsign; its chip
// energies are measured at the sent start and frequency (an oracle place, so
// search losses are left out) and turned into the likelihood soft values of
// classicd -B. Every one of the 2^28 packed values is then encoded and
// scored: the best frame and the runner-up. Per SNR: how often
// the best is the sent frame, how often it is and leads by at least 10 / 12 /
// 14 nats, and how often a wrong frame leads by as much (a wrong callsign that
// a rule "best frame, with that lead" would print). Then the same decodes
// under rules on the lead and on the best frame's posterior probability, with
// the wrong callsigns each prints and the number the posteriors predict. Only
// values that unpack to a plausible callsign count as frames.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/kvcall.h"
#include "opera/kvcdec.h"
#include "opera/kvcenc.h"
#include "sim/support/opera_rec.h"

using namespace kvtest;

namespace {

// CRC-16/ARC of n bytes, init 0: linear in the bytes, so the check bits of
// the "0"/"1" text are an affine function of the bits.
unsigned crc_raw(const uint8_t* bytes, int n)
{
    unsigned crc = 0;
    for (int i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return crc;
}

// The encoder's vector as a 51-bit number (vector bit p at bit 50 - p), for
// every packed value in Gray-code order.
struct Enumerator {
    unsigned base1, base2;          // CRCs of the all-"0" texts (28 and 44 bytes)
    unsigned m1[28], m2[28];        // value bit b (LSB index): its share of both CRCs
    unsigned t2lo[256], t2hi[256];  // the second CRC's share of the first CRC's bytes
    Enumerator()
    {
        uint8_t t[44];
        std::fill(t, t + 44, 0x30);
        base1 = crc_raw(t, 28);
        base2 = crc_raw(t, 44);
        uint8_t z[44] = {};
        for (int b = 0; b < 28; ++b) {
            std::fill(z, z + 44, 0);
            z[27 - b] = 1;
            m1[b] = crc_raw(z, 28);
            m2[b] = crc_raw(z, 44);
        }
        for (int v = 0; v < 256; ++v) {
            std::fill(z, z + 44, 0);
            for (int k = 0; k < 8; ++k)
                z[28 + k] = (v >> (7 - k)) & 1;
            t2lo[v] = crc_raw(z, 44);
            std::fill(z, z + 44, 0);
            for (int k = 0; k < 8; ++k)
                z[36 + k] = (v >> (7 - k)) & 1;
            t2hi[v] = crc_raw(z, 44);
        }
    }
    // Vector of a value from its running state.
    uint64_t vector(uint64_t vinfo, unsigned c1, unsigned c2info) const
    {
        const unsigned lo = c1 & 0xFF, hi = c1 >> 8;
        const unsigned slo = lo ? lo : 27, shi = hi ? hi : 43;
        const unsigned c2 = c2info ^ t2lo[slo] ^ t2hi[shi];
        const unsigned h2 = c2 >> 8;
        const unsigned last3 = (h2 ? h2 : 43) & 7;
        return vinfo | (uint64_t((slo << 8) | shi) << 3) | last3;
    }
};

uint64_t pseudo_word()
{
    uint64_t p = 0;
    for (int i = 0; i < KVC_VECTOR_BITS; ++i)
        p |= uint64_t(KVC_PSEUDO[i]) << (50 - i);
    return p;
}

// Only values that unpack to a plausible callsign are frames the decoder
// may print (checked only for the few that come within SPAN of the best).
bool callsign(uint32_t value)
{
    char call[7];
    return kv_unpack_call(value, call) == 0 && kv_call_plausible(call);
}

struct Result {
    double best, second;
    double posterior;  // of the best frame, every plausible callsign alike a priori
    bool best_is_sent;
};

// Exhaustive decode of one frame's soft values (positive: the second chip of
// the pair ON, coded 1).
Result decode_all(const Enumerator& en, const float* soft, uint32_t sent_value)
{
    // corr[g][w]: the metric of Walsh word w in group g.
    double corr[17][8];
    for (int g = 0; g < 17; ++g)
        for (int w = 0; w < 8; ++w) {
            double a = 0;
            for (int k = 0; k < 7; ++k)
                a += (KVK_WALSH[w][k] ? 1.0 : -1.0) * soft[17 * k + g];
            corr[g][w] = a;
        }
    const uint64_t P = pseudo_word();
    uint64_t vinfo = 0;
    unsigned c1 = en.base1, c2 = en.base2;
    constexpr double SPAN = 40.0;
    double best = -1e300, second = -1e300, mass = 0;
    uint32_t best_value = 0, gray = 0;
    for (uint64_t i = 0; i < (1ull << 28); ++i) {
        if (i) {
            const int b = __builtin_ctzll(i);
            gray ^= 1u << b;
            c1 ^= en.m1[b];
            c2 ^= en.m2[b];
            vinfo ^= uint64_t(1) << (50 - (4 + 27 - b));
        }
        const uint64_t v = en.vector(vinfo, c1, c2) ^ P;
        double m = 0;
        for (int g = 0; g < 17; ++g)
            m += corr[g][(v >> (48 - 3 * g)) & 7];
        // Frames more than SPAN below the best add nothing to the posterior's
        // mass, and leave a lead of at least SPAN.
        if (m <= best - SPAN || !callsign(gray))
            continue;
        if (m > best) {
            mass = mass * std::exp((best - m) / 2) + 1;
            second = best;
            best = m;
            best_value = gray;
        } else {
            mass += std::exp((m - best) / 2);
            second = std::max(second, m);
        }
    }
    return {best, second, 1.0 / mass, best_value == sent_value};
}

}  // namespace

int main(int argc, char** argv)
{
    const int per = argc > 1 ? std::atoi(argv[1]) : 40;
    int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    if (threads < 1)
        threads = 1;
    std::vector<double> snrs;
    for (int i = 3; i < argc; ++i)
        snrs.push_back(std::atof(argv[i]));
    if (snrs.empty())
        snrs = {-24.5, -25.0, -25.5, -26.0};

    const Enumerator en;
    // The enumeration must be the encoder's: check it on a few values.
    {
        std::mt19937 rng(5);
        for (int t = 0; t < 2000; ++t) {
            const uint32_t value = rng() & 0x0FFFFFFFu;
            uint64_t vinfo = 0;
            unsigned c1 = en.base1, c2 = en.base2;
            for (int b = 0; b < 28; ++b)
                if (value >> b & 1) {
                    c1 ^= en.m1[b];
                    c2 ^= en.m2[b];
                    vinfo ^= uint64_t(1) << (50 - (4 + 27 - b));
                }
            uint8_t v[KVC_VECTOR_BITS];
            kvc_build_vector(value, v);
            uint64_t want = 0;
            for (int i = 0; i < KVC_VECTOR_BITS; ++i)
                want |= uint64_t(v[i]) << (50 - i);
            if (en.vector(vinfo, c1, c2) != want) {
                std::fprintf(stderr, "enumeration differs from the encoder at %u\n", value);
                return 1;
            }
        }
    }

    std::vector<std::vector<Result>> all;
    for (double snr : snrs) {
        std::atomic<int> next{0};
        std::vector<Result> res(per);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i; (i = next++) < per;) {
                    std::mt19937 rng(7000 + i);
                    char call[7];
                    uint32_t value;
                    do
                        value = rng() % (KV_CALL_MAX + 1);
                    while (kv_unpack_call(value, call) != 0 || !kv_call_plausible(call));
                    const double f = 1400 + 200 * (rng() / 4294967296.0);
                    const double t0 = 2 + 10 * (rng() / 4294967296.0);
                    OperaRec r({opera_signal(call, snr, f, t0)}, 45.0, 91000 + i);
                    float e[KV_MAX_CHIPS], soft[KV_MAX_PAIRS];
                    const double off = r.offset(f);
                    kv_chip_energies_sp(&r.bb, &r.spec, r.sample(t0), e, off, 0.0);
                    kvc_soft_llr(e, 119, kv_noise_at(&r.spec, off), r.spec.rescale, soft);
                    uint32_t packed;
                    kv_pack_call(call, &packed);
                    res[i] = decode_all(en, soft, packed);
                }
            });
        for (auto& t : pool)
            t.join();
        all.push_back(std::move(res));
        std::fprintf(stderr, "%.1f dB done\n", snr);
    }

    auto pc = [&](int n) { return 100.0 * n / per; };
    std::printf(
        "| SNR dB | ML decodes the sent frame | and leads by 10 / 12 / 14 nats | wrong frame "
        "leading by 10 / 12 / 14 |\n|---|---|---|---|\n");
    for (size_t k = 0; k < snrs.size(); ++k) {
        int ok = 0, lead[3] = {}, wrong[3] = {};
        const double leads[3] = {10, 12, 14};
        for (const Result& r : all[k]) {
            ok += r.best_is_sent;
            for (int j = 0; j < 3; ++j)
                if (r.best - r.second >= leads[j])
                    (r.best_is_sent ? lead : wrong)[j]++;
        }
        std::printf("| %.1f | %.1f %% | %.1f / %.1f / %.1f %% | %d / %d / %d |\n", snrs[k], pc(ok),
                    pc(lead[0]), pc(lead[1]), pc(lead[2]), wrong[0], wrong[1], wrong[2]);
    }

    // The same decoder with two rules for printing the best frame: its lead,
    // or its posterior probability. Expected wrong = the sum of 1 - posterior
    // over the frames printed, which the model predicts far more finely than
    // the few wrong frames counted.
    struct Rule {
        const char* name;
        double limit;
        bool lead;
    };
    const Rule rules[] = {{"lead >= 10", 10, true},
                          {"lead >= 12", 12, true},
                          {"lead >= 14", 14, true},
                          {"posterior >= 0.99", 0.99, false},
                          {"posterior >= 0.997", 0.997, false},
                          {"posterior >= 0.999", 0.999, false},
                          {"posterior >= 0.9997", 0.9997, false}};
    std::printf("\n| rule |");
    for (double snr : snrs)
        std::printf(" %.1f dB: right, wrong (expected) |", snr);
    std::printf("\n|---|");
    for (size_t k = 0; k < snrs.size(); ++k)
        std::printf("---|");
    std::printf("\n");
    for (const Rule& rule : rules) {
        std::printf("| %s |", rule.name);
        for (size_t k = 0; k < snrs.size(); ++k) {
            int right = 0, wrong = 0;
            double expected = 0;
            for (const Result& r : all[k]) {
                const bool printed =
                    rule.lead ? r.best - r.second >= rule.limit : r.posterior >= rule.limit;
                if (!printed)
                    continue;
                (r.best_is_sent ? right : wrong)++;
                expected += 1 - r.posterior;
            }
            std::printf(" %.1f %%, %d (%.2f) |", pc(right), wrong, expected);
        }
        std::printf("\n");
    }
}
