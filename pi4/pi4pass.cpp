// The PI4 row of the protocol table: a raw pass, handed the samples of an
// audio block (the I/Q and wideband entries have nothing for it).
#include <algorithm>

#include "pi4/pi4pass.h"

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

constexpr kv_pass PI4_PASS = {nullptr, pi4_decode_real};

}  // namespace

extern const kv_protocol PI4_PROTOCOL = {KV_PROTO_PI4, "PI4",   146.0 / 6.0,
                                         &PI4_PASS,    nullptr, nullptr};
