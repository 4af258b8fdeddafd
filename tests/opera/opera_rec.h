#pragma once
// Simulated Op05 recordings as the OPERA pass sees them: 12 kHz audio from
// the simulator, a 500 Hz baseband around 1500 Hz and its chip-rate
// spectrogram (tol 200 Hz, no spread) carrying the OPERA scoring table.
// Shared by the OPERA tests and benchmarks.
#include <cmath>
#include <string>
#include <vector>

#include "kvbb.h"
#include "kvcdec.h"
#include "kvsync.h"
#include "sim.h"

namespace kvtest {

inline constexpr double kOpChip = 0.128;        // Op05 chip, s
inline constexpr double kOpCentre = 1500.0;     // baseband centre, Hz
inline constexpr int kOpRate = 500;             // baseband rate, Hz
inline constexpr double kOpTol = 200.0;         // frequency search half-width, Hz

// An OPERA frame of call at snr_db, freq_hz, start_s (drift in Hz/s).
inline kvsim::Signal opera_signal(const std::string& call, double snr_db, double freq_hz,
                                  double start_s, double drift = 0.0)
{
    kvsim::Signal s;
    kvsim::opera_step(call, 0.5, s.step);
    s.snr_db = snr_db;
    s.freq_hz = freq_hz;
    s.start_s = start_s;
    s.drift_hz_s = drift;
    return s;
}

// Baseband and spectrogram of one recording; frees both on destruction.
struct OperaRec {
    kv_baseband bb{};
    kv_spec spec{};
    bool ok = false;

    OperaRec(const std::vector<kvsim::Signal>& signals, double seconds, uint64_t seed)
    {
        kvsim::Config cfg;
        cfg.seconds = seconds;
        cfg.seed = seed;
        kvsim::Recording rec;
        std::string err;
        if (!kvsim::render(cfg, signals, rec, &err))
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

}  // namespace kvtest
