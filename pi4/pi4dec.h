#pragma once
// PI4 message decoder: 146 symbol metrics -> soft symbols -> Fano -> message.
#include <cstdint>

// metrics: 146 soft values in symbol order (> 0 favours coded bit 1).
// message receives 8 characters and a NUL (8 spaces on failure). fano_metric
// (may be null) receives the final path metric, also on failure. Returns 0
// when the Fano decoder finished, -1 when its cycle budget ran out.
int pi4_decode_message(const float* metrics, char* message, uint32_t* fano_metric);

// How the metrics become soft symbols and how far Fano searches.
struct pi4_fano_setup {
    double soft_scale;        // soft-symbol steps per standard deviation of the metrics [30]
    int delta;                // Fano threshold step                                     [170]
    unsigned cycles_per_bit;  // Fano budget                                             [100000]
    double table_snr;         // 0: the xx0 branch metrics; above 0: metrics of a
                              // Gaussian channel whose bit means are table_snr
                              // standard deviations apart, in the xx0 scale  [0]
};
// The setup pi4_decode_message uses: 30, 170, 100000, 0.
inline constexpr pi4_fano_setup PI4_FANO_DEFAULT = {30.0, 170, 100000, 0.0};

// pi4_decode_message with another setup (null: PI4_FANO_DEFAULT).
int pi4_decode_message_setup(const float* metrics, char* message, uint32_t* fano_metric,
                             const pi4_fano_setup* setup);
