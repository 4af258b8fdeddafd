#include "pi4dec.h"

#include <cmath>
#include <cstring>

#include "fano.h"
#include "pi4enc.h"
#include "pi4mettab.h"

namespace {
constexpr unsigned kCyclesPerBit = 100000;
}

int pi4_decode_message(const float* metrics, char* message, uint32_t* fano_metric)
{
    // Deinterleave into coded-bit order.
    double x[PI4_SYMBOLS];
    int j = 0;
    for (int k = 0; k < 256; ++k) {
        int p = pi4_bitrev8(k);
        if (p < PI4_SYMBOLS)
            x[j++] = metrics[p];
    }

    double mu = 0.0;
    for (double v : x)
        mu += v;
    mu /= PI4_SYMBOLS;
    double ss = 0.0;
    for (double v : x)
        ss += (v - mu) * (v - mu);
    double sigma = std::sqrt(ss / (PI4_SYMBOLS - 1));
    if (sigma < 1e-9)
        sigma = 1e-9;

    // Soft symbols 1..255 around 128, 30 steps per standard deviation.
    uint8_t soft[PI4_SYMBOLS];
    for (int i = 0; i < PI4_SYMBOLS; ++i) {
        long y = std::lround(30.0 * (x[i] - mu) / sigma);
        if (y > 127)
            y = 127;
        if (y < -127)
            y = -127;
        soft[i] = static_cast<uint8_t>(y + 128);
    }

    int mettab[2][256];
    int delta = 0;
    pi4_getmet(mettab, &delta, 0);

    uint8_t data[PI4_BITS / 8] = {};
    uint32_t metric = 0, cycles = 0, max_node = 0;
    int rc = fano(&metric, &cycles, &max_node, data, soft, PI4_BITS, mettab, delta, kCyclesPerBit);
    if (fano_metric)
        *fano_metric = metric;
    if (rc != 0) {
        std::memset(message, ' ', PI4_MESSAGE_LEN);
        message[PI4_MESSAGE_LEN] = '\0';
        return -1;
    }

    uint64_t v = 0;
    for (int i = 0; i < PI4_MESSAGE_BITS; ++i)
        v = (v << 1) | ((data[i / 8] >> (7 - i % 8)) & 1u);
    for (int i = PI4_MESSAGE_LEN - 1; i >= 0; --i) {
        message[i] = PI4_ALPHABET[v % 38];
        v /= 38;
    }
    message[PI4_MESSAGE_LEN] = '\0';
    return 0;
}
