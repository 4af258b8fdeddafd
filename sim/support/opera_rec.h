#pragma once
// Simulated Op05 recordings as the OPERA pass sees them: 12 kHz audio from
// the simulator, a 500 Hz baseband around 1500 Hz and its chip-rate
// spectrogram (tol 200 Hz, no spread) carrying the OPERA scoring table.
// Shared by the OPERA tests and benchmarks.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/kvbb.h"
#include "core/kvsync.h"
#include "opera/kvcdec.h"
#include "opera/kvcdeep.h"
#include "sim/sim.h"
#include "sim/support/sim_signals.h"

namespace kvtest {

inline constexpr double kOpChip = 0.128;     // Op05 chip, s
inline constexpr double kOpCentre = 1500.0;  // baseband centre, Hz
inline constexpr int kOpRate = 500;          // baseband rate, Hz
inline constexpr double kOpTol = 200.0;      // frequency search half-width, Hz
inline constexpr double kFa = 1e-4;          // accepted deep-search false alarms per search
inline constexpr double kEdge = 0.2;         // fraction of a frame allowed outside the recording

// The deep-search benchmarks' list of 16 known callsigns.
inline const std::vector<std::string> kCalls16 = {
    "DL1ABC", "PA3FWM", "G4ZZZ",  "OK1TEH", "VK2XYZ", "K1JT",   "ON4KST", "JA1XYZ",
    "F5ABC",  "EA8XX",  "SM6CKU", "W1AW",   "ZL2ABC", "LA9XYZ", "HB9ABC", "OH2BH"};

// n seeded Gaussian values of standard deviation sd (stand-ins for soft values).
inline std::vector<float> gaussian(size_t n, unsigned seed, float sd)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n01;
    std::vector<float> v(n);
    for (float& x : v)
        x = sd * n01(rng);
    return v;
}

// An OPERA frame of call at snr_db, freq_hz, start_s (drift in Hz/s).
inline kvsim::Signal opera_signal(const std::string& call, double snr_db, double freq_hz,
                                  double start_s, double drift = 0.0)
{
    return simrec::opera_signal(call, 0.5, snr_db, freq_hz, start_s, drift);
}

// Baseband and spectrogram of one recording; frees both on destruction.
struct OperaRec {
    kv_baseband bb{};
    kv_spec spec{};
    bool ok = false;

    OperaRec(const std::vector<kvsim::Signal>& signals, double seconds, uint64_t seed)
    {
        kvsim::Recording rec;
        std::string err;
        if (!kvsim::render(simrec::config(12000, seconds, false, seed), signals, rec, &err))
            return;
        if (kv_baseband_real(rec.x.data(), static_cast<int64_t>(rec.x.size()), rec.rate, kOpRate,
                             &bb, kOpCentre) != 0)
            return;
        if (kv_spectrogram(&bb, &spec, kOpChip, kOpTol, 0.0) != 0)
            return;
        kv_spec_frame(&spec, 119, &kvc_code_ops);
        ok = true;
    }
    ~OperaRec()
    {
        kv_spectrogram_free(&spec);
        kv_baseband_free(&bb);
    }
    OperaRec(const OperaRec&) = delete;
    OperaRec& operator=(const OperaRec&) = delete;

    // Baseband sample of a time in the recording, and the offset of an audio frequency.
    int64_t sample(double t_s) const { return static_cast<int64_t>(std::lround(t_s * bb.rate)); }
    double offset(double freq_hz) const { return freq_hz - bb.center; }
};

// Soft values of a frame hypothesis measured on the baseband, in noise units.
inline void measured_soft(const OperaRec& r, double start_s, double freq_hz, float soft[119])
{
    float e[KV_MAX_CHIPS];
    const double f = r.offset(freq_hz);
    kv_chip_energies_sp(&r.bb, &r.spec, r.sample(start_s), e, f, 0.0);
    energies_to_soft(e, 119, soft, kv_noise_at(&r.spec, f), r.spec.rescale);
}

// Known records of callsigns; one that cannot be encoded stays zeroed (empty bare).
inline std::vector<kvk_known> knowns(const std::vector<std::string>& calls)
{
    std::vector<kvk_known> k(calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
        kvc_known_init(calls[i].c_str(), &k[i]);
    return k;
}

// What one deep search returned.
struct Search {
    std::vector<kvk_hit> hits;
    double threshold = 0;
    int n = 0;
};

// Deep search over r with the pass's defaults unless given.
inline Search search(const OperaRec& r, const std::vector<kvk_known>& k, double lo = -1e9,
                     double hi = 1e9, double tol = kOpTol, double edge = kEdge, int max = 64,
                     double fa = kFa)
{
    Search s;
    s.hits.resize(max > 0 ? max : 1);
    s.n = kvk_deep_search(&r.spec, k.data(), int(k.size()), max, s.hits.data(), &s.threshold, lo,
                          hi, tol, edge, fa);
    s.hits.resize(s.n > 0 ? s.n : 0);
    return s;
}

}  // namespace kvtest
