#pragma once
// Repeated frames combined: a beacon that sends one keyed frame again and
// again, back to back or with pauses, at a period the decoder does not know.
//
//   1. Period search on the block's spectrogram: the contrast of neighbouring
//      chips, p(x + 1 chip) - p(x), repeats with the keying of a repeated
//      frame; its autocorrelation, per group of four bins, summed over the
//      multiples k P of each period P >= one frame, gives a z per period.
//      The strongest few periods (local maxima, above a threshold that noise
//      alone also passes now and then) are kept, each refined to one
//      spectrogram position; the decodes on their folds decide.
//   2. Weights: each period's frame k is compared with the others folded
//      (leave one out); its evidence, clipped at 0, is its weight, so that a
//      period where the beacon was silent adds little noise.
//   3. The fold: a spectrogram whose row x holds the weighted sum of rows x +
//      k P, and a view of the baseband (kv_baseband::fold) whose chip
//      energies are the weighted sums of those of every frame k. Both are
//      scaled to the statistics of one frame: noise mean and spread as
//      before, the signal grown by sum w / sqrt(sum w^2) (sqrt N for N equal
//      weights). The keyed passes then run unchanged on the fold.
//
// Hypotheses: the periods tried share the deep search's false-alarm budget
// with the single-frame passes (deep_fa / (periods + 1) each), and a period
// whose odd multiples carry no evidence (two beacons taking turns: only
// every second frame alike) is refused in favour of its double.
#include <cstdint>

#include "core/kvsync.h"

constexpr int KV_FOLD_MAX = 64;  // frames of one fold at most

// A fold of a baseband: chip k of a frame starting at sample s is measured at
// s + offset[j] for every frame j with weight[j] > 0, at the frequency the
// drift reaches there, and the energies are combined as above.
struct kv_fold {
    int32_t frames;
    int64_t offset[KV_FOLD_MAX];  // baseband samples from frame 0 to frame j
    double weight[KV_FOLD_MAX];   // >= 0
    const float* noise;           // raw-power noise floor per bin (the spectrogram's)
    int32_t nbins;
    int32_t half;
    double df;
};

// One period found in a spectrogram.
struct kv_period {
    int64_t period;  // positions of the spectrogram
    int32_t bin;     // first of the group of four bins where it was strongest
    double z;        // summed autocorrelation over its noise deviation
};

// The strongest periods of at least min_period positions (at most max_out,
// best first, z >= z_min), each not a multiple of a better one; then the
// npriors periods of priors (frames back to back, one per frame length)
// whatever their z, unless one found lies within half a chip of it or it
// fails the odd-multiples test. Number, or -1 when memory ran out.
int kv_fold_periods(const kv_spec* spec, int64_t min_period, const int64_t* priors, int npriors,
                    double z_min, int max_out, kv_period* out);

// Evidence weights of frames 0 .. frames - 1 of period p (frame 0 within the
// first period of the map): the leave-one-out correlation of each frame's
// contrast with the others', clipped at 0 and scaled to the best 1.
void kv_fold_weights(const kv_spec* spec, const kv_period* p, int frames, double* weights);

// The folded spectrogram of spec over frames at period positions with the
// weights: rows 0 .. min(npos, period + frame rows) - 1; 0, or -1 (out
// zeroed) without memory.
int kv_fold_spectrogram(const kv_spec* spec, int64_t period, int frames, const double* weights,
                        kv_spec* out);

// Combined energies of nchips chips for kv_chip_energies on a baseband with
// a fold (see above); returns the chips measured in at least one frame.
int kv_fold_energies(const kv_baseband* baseband, int spc, int nchips, int64_t start, float* out,
                     double freq, double drift);
