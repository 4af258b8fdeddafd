#pragma once
// The block of bench_livepass, made by the simulator in a source file of its
// own (the simulator's internal transmitter records stay apart from the
// libraries' public headers).
#include <vector>

// 45 s at rate Hz, seed 9: OPERA DL1ABC at 2 s (1420 Hz), KVL PA3FXB JO22 at
// 1 s (1560 Hz), KVS G4JNT at 12 s (1480 Hz), PI4 F5ABC at 15 s (800 Hz), all
// at -18 dB in 2500 Hz.
std::vector<float> livepass_block(int rate);
