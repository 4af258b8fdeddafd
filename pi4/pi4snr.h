#pragma once
// SNR of a synchronised PI4 frame from its tone energies.
#include <cstdint>

// samples: n floats at 12 000 Hz from the start of the block; t the frame
// start in s, f0 the tone-0 frequency in Hz. Per symbol the strongest of the
// four tones counts as signal plus noise and the mean of the other three as
// noise. Returns dB in 2500 Hz, or -99 when the frame does not fit or the
// tones hold no more than noise.
double pi4_estimate_snr(const float* samples, int64_t n, double t, double f0);

// The same for a frame whose 146 symbols (tone indices 0..3) are known, as
// after a decode: the sent tone counts as signal plus noise and the mean of
// the other three as noise. Unlike the strongest tone, the sent tone carries
// no noise maximum, so weak frames are not measured too strong. symbols null
// gives pi4_estimate_snr.
double pi4_estimate_snr_symbols(const float* samples, int64_t n, double t, double f0,
                                const uint8_t* symbols);
