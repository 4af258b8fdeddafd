#pragma once
// Random callsigns for the benchmarks: ones the encoder takes and the
// plausibility check keeps (the decoder drops the others by default); and
// random 4- or 6-character locators.
#include <string>

#include "core/kvcall.h"
#include "sim/sim.h"

inline std::string random_call(kvsim::Rng& rng)
{
    auto letter = [&] { return static_cast<char>('A' + rng.next() % 26); };
    auto digit = [&] { return static_cast<char>('0' + rng.next() % 10); };
    for (;;) {
        // Prefix: a letter, two letters, or a letter and a digit; area digit; 1-3 letters.
        std::string c;
        switch (rng.next() % 3) {
        case 0: c += letter(); break;
        case 1:
            c += letter();
            c += letter();
            break;
        default:
            c += letter();
            c += digit();
            break;
        }
        c += digit();
        const int suffix = 1 + static_cast<int>(rng.next() % 3);
        for (int k = 0; k < suffix; ++k)
            c += letter();
        char norm[7];
        if (kv_normalize_call(c.c_str(), norm) == 0 && kv_call_plausible(norm))
            return c;
    }
}

inline std::string random_locator(kvsim::Rng& rng)
{
    std::string l;
    l += static_cast<char>('A' + rng.next() % 18);
    l += static_cast<char>('A' + rng.next() % 18);
    l += static_cast<char>('0' + rng.next() % 10);
    l += static_cast<char>('0' + rng.next() % 10);
    if (rng.next() % 2) {
        l += static_cast<char>('A' + rng.next() % 24);
        l += static_cast<char>('A' + rng.next() % 24);
    }
    return l;
}
