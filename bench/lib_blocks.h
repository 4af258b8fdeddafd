#pragma once
// 45 s blocks of float audio for the decoder-library benchmarks, made once per
// rate and content: noise only, or one frame at -20 dB, 1480 Hz, from 4 s.
#include <map>
#include <utility>
#include <vector>

#include "sim/sim.h"

enum class LibFrame { none, opera, kvs, kvl };

inline const std::vector<float>& lib_block(int rate, LibFrame frame)
{
    static std::map<std::pair<int, LibFrame>, std::vector<float>> made;
    std::vector<float>& x = made[{rate, frame}];
    if (!x.empty())
        return x;
    kvsim::Config cfg;
    cfg.rate = rate;
    cfg.seconds = 45;
    cfg.seed = 5;
    std::vector<kvsim::Signal> sig;
    if (frame != LibFrame::none) {
        kvsim::Signal s;
        if (frame == LibFrame::opera)
            kvsim::opera_step("DL1ABC", 0.5, s.step);
        else
            kvsim::kavro_step("DL1ABC", frame == LibFrame::kvl ? "JO62" : "", s.step);
        s.freq_hz = 1480;
        s.start_s = frame == LibFrame::kvl ? 2 : 4;
        s.snr_db = -20;
        sig.push_back(s);
    }
    kvsim::Recording rec;
    kvsim::render(cfg, sig, rec, nullptr);
    x.assign(rec.x.begin(), rec.x.end());
    return x;
}
