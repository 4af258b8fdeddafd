#pragma once
// PI4 symbol demodulation: one soft value per symbol from the two tones that
// the found synchronisation leaves possible.
#include <cstdint>

// samples: n floats at 12 000 Hz from the start of the recording; t the frame
// start in s, f0 the tone-0 frequency in Hz, polarity from pi4_sync.
// metrics receives 146 values 15 x (E(bit-1 tone) - E(bit-0 tone)).
// Returns 0, or -1 when the frame's 292 000 samples do not fit.
int pi4_symbol_metrics(const float* samples, int64_t n, int polarity, float* metrics, double t,
                       double f0);

// Energies |sum x_m e^(-j phase_m)|^2 of the four tones f0 + k x 234.375 Hz
// (k = 0..3, into e) over the 2000 samples of one symbol at 12 000 Hz; each
// phase starts at 0 and grows by freq x 2 pi / 12 000 before each sample.
void pi4_tone_energies(const float* x, double f0, double* e);
