#pragma once
// Chip energies of KAVRO frames through a non-coherent on/off channel with
// white complex Gaussian noise, for the decoder tests and the frame-error-rate
// program. Energies are in units of the noise energy of one chip (noise = 1):
// an ON chip measures |sqrt(Es/N0) + w|^2, an OFF chip |w|^2, w ~ CN(0, 1).
//
// SNR convention of the system: SNR = P / (N0 x 2500 Hz), P the carrier power
// averaged over the frame (carrier power x (n + 1) / (2n + 1)), so with chips
// of T seconds SNR = Es/N0 x (n + 1) / (2n + 1) / (2500 Hz x T).
#include <cmath>
#include <cstdint>

#include "kavro/kavro.h"

namespace kvtest {

// splitmix64 with Box-Muller: the same seed gives the same energies everywhere.
struct gauss_rng {
    uint64_t state;
    explicit gauss_rng(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }  // (0, 1)
    // One complex sample of CN(0, 1): real and imaginary parts of variance 1/2.
    void complex_pair(double& re, double& im)
    {
        const double r = std::sqrt(-std::log(uniform())), a = 6.283185307179586 * uniform();
        re = r * std::cos(a);
        im = r * std::sin(a);
    }
};

inline constexpr double kChipSeconds = 0.128;  // Op05

// Es/N0 (linear, per ON chip) of frame type at an SNR in dB (2500 Hz).
inline double esn0_at(int type, double snr_db, double chip_s = kChipSeconds)
{
    const int n = kv_ncoded(type);
    return std::pow(10.0, snr_db / 10) * 2500.0 * chip_s * (2.0 * n + 1) / (n + 1);
}

// Eb/N0 in dB per message bit (28 KVS, 53 KVL) of the whole frame's energy.
inline double ebn0_db_at(int type, double snr_db, double chip_s = kChipSeconds)
{
    const int n = kv_ncoded(type), bits = type == 0 ? 28 : 53;
    return 10 * std::log10(esn0_at(type, snr_db, chip_s) * (n + 1) / bits);
}

// e0[i], e1[i]: energies of chips 2i+1 and 2i+2 of the frame's chips.
inline void frame_energies(int type, const uint8_t* chips, double esn0, gauss_rng& rng, float* e0,
                           float* e1)
{
    const double a = std::sqrt(esn0);
    auto energy = [&](uint8_t on) {
        double re, im;
        rng.complex_pair(re, im);
        re += on ? a : 0.0;
        return static_cast<float>(re * re + im * im);
    };
    for (int i = 0; i < kv_ncoded(type); ++i) {
        e0[i] = energy(chips[2 * i + 1]);
        e1[i] = energy(chips[2 * i + 2]);
    }
}

}  // namespace kvtest
