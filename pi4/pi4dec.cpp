#include "pi4/pi4dec.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "pi4/fano.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4mettab.h"

namespace {

// Fano metrics of a Gaussian channel with unit-variance soft values whose two
// bit means are d standard deviations apart, rate 1/2:
//   m_b(y) = log2(2 p(y | b) / (p(y | 0) + p(y | 1))) - 1/2,
// scaled so that a sure bit is worth 25 as in the xx0 table.
void gaussian_table(int mettab[2][256], double soft_scale, double d)
{
    for (int s = 0; s < 256; ++s) {
        const double y = (s - 128) / soft_scale;  // in standard deviations of the metrics
        // Mixture of N(-a, v) and N(+a, v) with a^2 + v = 1 and 2a / sqrt(v) = d.
        const double a = d / std::sqrt(4.0 + d * d);
        const double v = 1.0 - a * a;
        const double llr = 2.0 * a * y / v;  // log p(y|1) / p(y|0)
        const double m1 = 1.0 - std::log1p(std::exp(-llr)) / std::numbers::ln2 - 0.5;
        const double m0 = 1.0 - std::log1p(std::exp(llr)) / std::numbers::ln2 - 0.5;
        mettab[1][s] = static_cast<int>(std::lround(50.0 * m1));
        mettab[0][s] = static_cast<int>(std::lround(50.0 * m0));
    }
}

}  // namespace

int pi4_decode_message(const float* metrics, char* message, uint32_t* fano_metric)
{
    return pi4_decode_message_setup(metrics, message, fano_metric, &PI4_FANO_DEFAULT);
}

int pi4_decode_message_setup(const float* metrics, char* message, uint32_t* fano_metric,
                             const pi4_fano_setup* setup)
{
    if (!setup)
        setup = &PI4_FANO_DEFAULT;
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
        long y = std::lround(setup->soft_scale * (x[i] - mu) / sigma);
        if (y > 127)
            y = 127;
        if (y < -127)
            y = -127;
        soft[i] = static_cast<uint8_t>(y + 128);
    }

    int mettab[2][256];
    int delta = 0;
    pi4_getmet(mettab, &delta, 0);
    if (setup->table_snr > 0)
        gaussian_table(mettab, setup->soft_scale, setup->table_snr);
    delta = setup->delta;

    uint8_t data[PI4_BITS / 8] = {};
    uint32_t metric = 0, cycles = 0, max_node = 0;
    int rc = fano(&metric, &cycles, &max_node, data, soft, PI4_BITS, mettab, delta,
                  setup->cycles_per_bit);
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
