#pragma once
// PI4 message decoder: 146 symbol metrics -> soft symbols -> Fano -> message.
#include <cstdint>

// metrics: 146 soft values in symbol order (> 0 favours coded bit 1).
// message receives 8 characters and a NUL (8 spaces on failure). fano_metric
// (may be null) receives the final path metric, also on failure. Returns 0
// when the Fano decoder finished, -1 when its cycle budget ran out.
int pi4_decode_message(const float* metrics, char* message, uint32_t* fano_metric);
