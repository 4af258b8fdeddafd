#pragma once
// Repeated PI4 frames of one message combined below the single-frame limit.
//
// PI4 beacons start their frames on a schedule of whole minutes, so the
// frames of one beacon lie a whole number of PI4_COMB_PERIOD_S apart, at one
// tone-0 bin (the drift of a recording moves a tone by well under a bin in
// the minutes combined). The history keeps the audio at 12 000 Hz and, for
// every start on the 1/60 s grid and every tone-0 bin, the sync statistic of
// a frame starting there. A combination is a last frame (slot 0, which must
// be in it) and the strongest of the earlier slots at whole periods before
// it; its symbol metrics are the slots' metrics weighted by their sync
// evidence, so that a silent or foreign slot adds little noise, and the
// Fano decoder of the single frame decodes the sum. Every start, bin,
// polarity and frame count tried counts into the false-alarm threshold.
#include <cstdint>
#include <string>
#include <vector>

#include "core/kvpipe.h"

inline constexpr double PI4_COMB_PERIOD_S = 60.0;
inline constexpr int PI4_COMB_MAX_SLOTS = 32;  // frames in one combination at most

// A spot of a combined decode and the number of frames it combined.
struct pi4_comb_spot {
    kv_spot spot;  // dt: start of the last combined frame, s from the block start
    int frames;
};

// A frame decoded by the single-frame pass: slots that hold one are left
// out, and a message decoded singly is not reported combined.
struct pi4_comb_single {
    double t;     // start, s from the block start
    double freq;  // nominal frequency, Hz
    std::string text;
};

class pi4_comb_history {
public:
    // Combining window: starts of the earliest and the last frame of a
    // combination at most this far apart, s; 0 = off (nothing is kept).
    void set_window(double seconds);
    double window() const { return window_; }
    void reset();

    // Adds a block of n doubles at 12 000 Hz whose last sample is the
    // absolute sample end_abs - 1 (a clock of the caller's, in 12 kHz
    // samples); end_abs < 0 makes the block a history of its own. Then
    // searches the combinations whose last frame starts in [lo, hi] s from
    // the block start (frequencies f_tone0 +- f_range Hz) and appends the
    // decodes to out. singles: this block's single-frame decodes. Returns
    // the number appended, or -1 when memory ran out.
    int run(const double* x, int64_t n, int64_t end_abs, double f_tone0, double f_range, double lo,
            double hi, const std::vector<pi4_comb_single>& singles, bool diag,
            std::vector<pi4_comb_spot>& out);

    // Starts held in the sync statistic map (1/60 s grid), and the first
    // absolute sample of the audio held (for tests).
    int64_t rows() const { return s_end_ - s_begin_; }
    int64_t first_sample() const { return audio_begin_; }

private:
    struct held_single {
        int64_t start;  // absolute sample
        double freq;
        std::string text;
    };
    bool append(const double* x, int64_t n, int64_t end_abs);
    void extend_maps();
    void trim();
    double slot_sigma(int64_t p_lo, int64_t p_hi);
    bool slot_excluded(int64_t start, double freq) const;
    bool single_of(const std::string& text) const;
    void decode_candidate(int64_t p, int b, int polarity, double z, int slots, int64_t block_begin,
                          bool diag, std::vector<pi4_comb_spot>& out);

    double window_ = 0.0;
    int b_lo_ = 0, nbins_ = 0;
    std::vector<float> audio_;  // 12 kHz, absolute sample audio_begin_ first
    int64_t audio_begin_ = 0;
    // Per grid position p (absolute sample 200 p): D rows (max(P1, P3) -
    // max(P0, P2) per bin) for the last frame length of positions, and the
    // sync statistic rows S of every start held.
    std::vector<float> d_;
    int64_t d_begin_ = 0, d_end_ = 0;
    std::vector<float> s_;
    int64_t s_begin_ = 0, s_end_ = 0;
    std::vector<held_single> singles_;
};
