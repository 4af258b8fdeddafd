/*
 * Fills four signal slots, one per transmission, renders them together in one simulator call and
 * returns the samples as floats.
 */
#include "livepass_block.h"

#include "sim/sim.h"

std::vector<float> livepass_block(int rate)
{
    kvsim::Config cfg;
    cfg.rate = rate;
    cfg.seconds = 45;
    cfg.seed = 9;
    // The size must cover each index used below; sig[3] is the last valid slot.
    std::vector<kvsim::Signal> sig(4);
    kvsim::opera_step("DL1ABC", 0.5, sig[0].step);
    sig[0].freq_hz = 1420;
    sig[0].start_s = 2;
    kvsim::kavro_step("PA3FXB", "JO22", sig[1].step);
    sig[1].freq_hz = 1560;
    sig[1].start_s = 1;
    kvsim::kavro_step("G4JNT", "", sig[2].step);
    sig[2].freq_hz = 1480;
    sig[2].start_s = 12;
    kvsim::pi4_step("F5ABC", sig[3].step);
    sig[3].freq_hz = 800;
    sig[3].start_s = 15;
    // Sets one level for all slots, including any added later.
    for (kvsim::Signal& s : sig)
        s.snr_db = -18;
    kvsim::Recording rec;
    kvsim::render(cfg, sig, rec, nullptr);
    return std::vector<float>(rec.x.begin(), rec.x.end());
}
