#pragma once
// PI4 known-message search: a matched filter for the frames of messages the
// caller expects, more sensitive than decoding an unknown frame.
//
// For every start time of the 1/60 s grid and every tone-0 bin of the search
// band, the symbol spectra of the synchronisation (2000 samples padded to
// 8192 points) give the powers of each of the 146 symbols on 16 lines 40
// bins apart: the four tones and the three lines between each tone and the
// next. For a known message with tones s_j, the statistic is the share of
// the frame's energy on the sent tones:
//     R = sum_j P_j(s_j) / sum_j sum_l P_j(line l).
// In white noise the 2336 powers are independent exponentials of one mean,
// so R follows Beta(146, 2190) whatever the noise level; the threshold is the
// R whose tail holds the accepted false alarms over the trials.
// Hits are refined in time and frequency on the samples. Every PI4 frame
// carries the same sync bits, so a frame of another message raises R too;
// the pass confirms a message by its data tones (the sent tone against the
// other tone of the same sync bit), which must follow the message about as
// well as its sync tones do, and by the tones the message leaves unused,
// which must hold no more than noise (a frame at another time or of another
// message puts energy there). Against another message's frame at the same
// place, the data tone the message does not send must hold noise and its data
// tones must stand above those of other messages there (zw, zr); against a
// strong signal a few hertz away, the bins beside the tones must hold noise
// (zn).
#include <cstdint>

#include "pi4/pi4enc.h"

// One known message, made by pi4_known_messages.
struct pi4_known_msg {
    char text[PI4_MESSAGE_LEN + 1];  // as given, NUL-terminated (1..8 characters)
    uint8_t symbols[PI4_SYMBOLS];    // its frame, tone indices 0..3
};

// One hit of the search.
struct pi4_known_hit {
    int32_t known;  // index into the known messages
    double t;       // frame start, s from the first sample
    double f0;      // tone-0 frequency, Hz
    double r;       // share of the tone energy on the sent tones, grid value
    double z;       // (r - 1/4) in standard deviations of R in noise
    double zd;      // data tones at the refined hypothesis: the sent tone against the
                    // other tone of the same sync bit, noise units
    double zs;      // sync tones likewise: the sent tone against the other tone of the
                    // same data bit
    double zi;      // the tones the message never sends at that time (the other sync
                    // bit) against the lines between the tones, noise units: ~0 for
                    // the message's frame, high for a frame of other tones
    double zt;      // each tone in the symbols where the message sends another, the
                    // busiest, against the lines between the tones (less PI4_TONE_LEAK
                    // of the sent tones' excess), noise units: ~N(0, 1) for the
                    // message's frame, high when another signal (a carrier, a frame
                    // of another protocol or of another PI4 station at any time
                    // offset) sits on one of its tones
    double zw;      // the other tone of each sent sync bit (the data tone the message does not
                    // send) against the lines between the tones, noise units: ~N(0, 1) for the
                    // message's frame, high for a frame of another message, whose data bits
                    // differ in part
    double zr;      // the data tones (as zd) against those of other stations' messages at the
                    // same place, in standard deviations of theirs: another message's frame
                    // lifts them all alike
    double zn;      // 4 bins (5.9 Hz) either side of every tone, where the frame's own symbols
                    // leave almost nothing, against the lines between the tones (less
                    // PI4_TONE_LEAK of the sent tones' excess), noise units: high beside a
                    // strong signal a few hertz away
};

// Share of a frame's sent-tone energy that its timing error may leave on its
// other tones (zt).
constexpr double PI4_TONE_LEAK = 0.05;

// Messages of names (12 characters each, NUL-terminated): those of 1 to 8
// characters of PI4_ALPHABET, in order. Returns how many were written to out
// (room for count).
int pi4_known_messages(const char (*names)[12], int count, pi4_known_msg* out);

// R whose tail under Beta(146, 2190) is false_alarms / trials (the search
// counts every cell, start x bin x message, as a trial) (false_alarms
// <= 0 counts as 1e-6, trials below 1 as 1).
double pi4_known_threshold(double trials, double false_alarms);

// Searches frame starts lo..hi s (grid of 1/60 s from lo) and tone-0
// frequencies f_center +- f_range Hz (at most 5120 Hz, so that the lines stay
// in the spectrum) in x (n doubles at 12 000 Hz; xf the
// same as floats) for the known messages. Writes at most max_hits hits, z
// highest first, one per place (a weaker hit overlapping a stronger one in
// time within 6 Hz is dropped). Returns their number, 0 when nothing could be
// searched, -1 when memory ran out. threshold_out (may be null) receives the
// R threshold.
int pi4_known_search(const double* x, const float* xf, int64_t n, double lo, double hi,
                     double f_center, double f_range, const pi4_known_msg* known, int count,
                     double false_alarms, pi4_known_hit* hits, int max_hits, double* threshold_out);

// Refines a hit on xf (n floats at 12 000 Hz) in time (+-1/120 s), then in
// frequency (+-2/5 of a bin), on the known message's tones, and measures its
// data, sync and unused tones (zd, zs, zi). 0, or -1 when no hypothesis fits
// in the block.
int pi4_known_refine(const float* xf, int64_t n, const pi4_known_msg& known, pi4_known_hit* hit);
