// Monte-Carlo frame error rate of the KAVRO codes over chip energies with
// known white Gaussian noise (tests/kavro/kv_channel.h), decoded as the
// KAVRO pass does: Bessel LLRs with the true noise power, belief propagation
// (50 iterations), then ordered statistics of order 2.
//
// Columns: SNR in dB (2500 Hz, 0.128 s chips), Eb/N0 in dB per message bit,
// frame error rates with BP only, with BP + OSD, and with BP + OSD where an
// OSD result must also have a margin of at least 2.0 (the pass's default
// limit); "false" counts frames that passed the CRC with a wrong callsign
// (BP + OSD, before / after the margin test).
//
// Usage: fer_kavro [frames per point] [threads]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kavro/kavro.h"
#include "sim/support/kv_channel.h"

namespace {

struct tally {
    int frames = 0, bp_ok = 0, osd_ok = 0, limit_ok = 0, false_osd = 0, false_limit = 0;
    void add(const tally& o)
    {
        frames += o.frames;
        bp_ok += o.bp_ok;
        osd_ok += o.osd_ok;
        limit_ok += o.limit_ok;
        false_osd += o.false_osd;
        false_limit += o.false_limit;
    }
};

// A callsign of the shape LLDLLL from the generator.
void random_call(kvtest::gauss_rng& rng, char* call)
{
    call[0] = char('A' + rng.next() % 26);
    call[1] = char('A' + rng.next() % 26);
    call[2] = char('0' + rng.next() % 10);
    for (int i = 3; i < 6; ++i)
        call[i] = char('A' + rng.next() % 26);
    call[6] = '\0';
}

tally run_point(int type, double snr_db, int frames, uint64_t seed)
{
    tally t;
    kvtest::gauss_rng rng(seed);
    const ldpc_code* code = kv_code(type);
    const int n = code->n;
    uint8_t chips[KV_MAX_FRAME_CHIPS], cw[KV_MAX_CODED], info[KV_MAX_INFO];
    float e0[KV_MAX_CODED], e1[KV_MAX_CODED], llr[KV_MAX_CODED];
    const double esn0 = kvtest::esn0_at(type, snr_db);
    for (int f = 0; f < frames; ++f) {
        char sent[7], got[7], loc[7];
        random_call(rng, sent);
        if (kv_encode(type, sent, "JO62QM", chips) != 0)
            std::abort();
        kvtest::frame_energies(type, chips, esn0, rng, e0, e1);
        kv_llr(e0, e1, n, llr, 0, 1.0);
        double disc = 0, margin = 0;
        int method = 0;
        ++t.frames;
        if (ldpc_decode(code, llr, 50, 2, 0, cw, info, &disc, &margin, &method) != 0)
            continue;
        if (kv_check(type, info, got, loc) != 0)
            continue;
        const bool right = std::strcmp(got, sent) == 0;
        const bool passes_limit = method == 1 || margin >= 2.0;
        t.bp_ok += right && method == 1;
        t.osd_ok += right;
        t.limit_ok += right && passes_limit;
        t.false_osd += !right;
        t.false_limit += !right && passes_limit;
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2]))
                                 : int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("KAVRO frame error rate, %d frames per point, %d threads\n", frames, threads);
    for (int type = 0; type < 2; ++type) {
        std::printf("\n%s (%d, %d)\n", type == 0 ? "KVS" : "KVL", kv_ncoded(type), kv_kbits(type));
        std::printf(
            " SNR dB  Eb/N0 dB   FER BP  FER BP+OSD  FER OSD+margin  false (OSD / +margin)\n");
        for (int tenths = -290; tenths <= -200; tenths += 10) {
            const double snr = tenths / 10.0;
            std::vector<tally> parts(threads);
            std::vector<std::thread> pool;
            for (int w = 0; w < threads; ++w) {
                const int share = frames / threads + (w < frames % threads);
                const uint64_t seed =
                    uint64_t(type) << 48 ^ uint64_t(tenths + 1000) << 32 ^ uint64_t(w);
                pool.emplace_back([&parts, w, type, snr, share, seed] {
                    parts[w] = run_point(type, snr, share, seed);
                });
            }
            for (auto& th : pool)
                th.join();
            tally t;
            for (const tally& p : parts)
                t.add(p);
            auto fer = [&](int ok) { return 1.0 - double(ok) / t.frames; };
            std::printf("%7.1f  %8.2f  %7.4f  %10.4f  %14.4f  %d / %d\n", snr,
                        kvtest::ebn0_db_at(type, snr), fer(t.bp_ok), fer(t.osd_ok), fer(t.limit_ok),
                        t.false_osd, t.false_limit);
            std::fflush(stdout);
        }
    }
    return 0;
}
