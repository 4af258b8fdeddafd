// The PI4 row of the protocol table: a raw pass, handed the samples of an
// audio block (the I/Q and wideband entries have nothing for it).
#include <algorithm>
#include <cmath>

#include "pi4/pi4pass.h"

#include "core/kvpipe.h"
#include "pi4/pi4pipe.h"
#include "pi4/pi4sync.h"

namespace {

int pi4_decode_real(const double* samples, int64_t count, int rate, const kv_params* params,
                    kv_spot* spots, int max_spots)
{
    if (!(params->protocols & KV_PROTO_PI4) || max_spots <= 0)
        return 0;
    const int n = kv_pi4_decode(samples, count, rate, params, spots, max_spots);
    if (n < 0)
        return -1;
    std::stable_sort(spots, spots + n,
                     [](const kv_spot& a, const kv_spot& b) { return cmp_spot_dt(&a, &b) < 0; });
    return n;
}

// Every tone of the band must lie below the Nyquist frequency.
int pi4_rate_needed(const kv_params* params)
{
    const double top = params->pi4.freq + params->pi4.tol + PI4_OFFSET_HZ + 3 * PI4_SPACING_HZ;
    return top > 0.0 && top < 1e9 ? static_cast<int>(std::floor(2.0 * top)) + 1 : 0;
}

constexpr kv_pass PI4_PASS = {nullptr, pi4_decode_real, pi4_rate_needed};

}  // namespace

extern const kv_protocol PI4_PROTOCOL = {KV_PROTO_PI4, "PI4",   146.0 / 6.0,
                                         &PI4_PASS,    nullptr, nullptr};
