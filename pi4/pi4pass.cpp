// The PI4 variant of the decode pipeline (libquatro): kv_decode_real hands
// the raw samples to the PI4 pass, the I/Q and wideband entries return 0.
#include <algorithm>

#include "core/kvpipe.h"
#include "pi4/pi4pipe.h"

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

}  // namespace

extern const kv_pipe_variant_ops kv_pipe_variant = {nullptr, pi4_decode_real};
