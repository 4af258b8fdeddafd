#pragma once
// Random callsigns for the OPERA benchmarks: ones the encoder takes and the
// plausibility check keeps (the decoder drops the others by default).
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
