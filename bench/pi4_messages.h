#pragma once
// Random PI4 messages for the PI4 benchmarks: a plausible callsign, one in
// eight with "/P", one in eight a "/" locator message.
#include <string>

#include "opera_calls.h"
#include "sim/sim.h"

inline std::string random_pi4_message(kvsim::Rng& rng)
{
    const uint64_t kind = rng.next() % 8;
    if (kind == 0)  // locator message
        return "/" + random_locator(rng);
    std::string c = random_call(rng);
    if (kind == 1 && c.size() <= 6)
        c += "/P";
    return c;
}
