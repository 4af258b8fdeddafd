#pragma once
// kavrolive's decoders: one row per decoder (OPERA, KAVRO, PI4), in the order
// in which arbitration keeps the earlier of two reports, and the pass that
// runs them all on one block, in turn or side by side (-n), takes their spots
// in that order and arbitrates them. The keyed decoders (OPERA, KAVRO) are the
// decoder objects the libraries wrap (core/kvdec.h), so that they decode one
// baseband and spectrogram of the block; PI4 is its library. Every decoder
// has one handle type (kvdec_decoder), so a row is a set of plain pointers.
#include <memory>
#include <vector>

#include "libclassic.h"
#include "libkavro.h"
#include "libkvcore.h"
#include "libquatro.h"

struct live_decoder_ops {
    int32_t bits;  // the protocol bits its spots carry
    kvdec_decoder* (*create)(void);
    void (*destroy)(kvdec_decoder*);
    int (*set_known)(kvdec_decoder*, const char*);
    int (*set_threads)(kvdec_decoder*, int);
    int (*decode_recent)(kvdec_decoder*, const float*, int, double, const kvdec_settings*,
                         kvdec_spot*, double, int);
    const char* (*last_error)(const kvdec_decoder*);
    const char* (*proto_name)(int);
    // I/Q blocks: the band in tiles (the last argument: tiles at most).
    int (*decode_iq_recent)(kvdec_decoder*, const float*, int, double, const kvdec_settings*,
                            kvdec_spot*, double, int, int);
    bool keyed;  // decoded over the block's shared spectrogram
};

constexpr int LIVE_DECODERS = 3;
extern const live_decoder_ops LIVE_DECODER_OPS[LIVE_DECODERS];

// The display name of a protocol bit, from the library that decodes it ("" for
// a bit none decodes).
const char* live_proto_name(int32_t protocol);

// Frees an object through its row.
struct live_destroy {
    const live_decoder_ops* ops = nullptr;
    void operator()(kvdec_decoder* d) const { ops->destroy(d); }
};

// One object of each library.
class live_decoders {
public:
    // false when an object could not be made.
    bool create();
    // 0, or -1 when a library refused (too many names, a bad thread count).
    int set_known(const char* names);
    int set_threads(int threads);
    // Repeated PI4 frames combined over the last `seconds` (0 = off). 0 or -1.
    int set_combine(double seconds);
    // The UTC time at which the next block decoded ends: with it the PI4
    // decoder keeps its history of frames between passes.
    void set_clock(double block_end) { clock_ = block_end; }
    // The frames a spot of the last decode combined (1 for a single frame).
    int frames_of(const kvdec_spot& spot) const;
    // Decodes the frames that ended in the last `recent` s of the block into
    // at most max_spots spots, arbitrated (not sorted). Their number, or -1
    // with *error the first failing library's text in decoder order.
    // parallel: each decoder on a thread of its own while threads can be had.
    // iq_tiles > 0: samples are count complex samples (I, Q interleaved) of a
    // band, decoded in at most iq_tiles tiles per decoder.
    int decode(const float* samples, int count, int rate, const kvdec_settings* settings,
               double recent, bool parallel, kvdec_spot* spots, int max_spots, const char** error,
               int iq_tiles = 0);

private:
    int run(int d, const float* samples, int count, int rate, const kvdec_settings* settings,
            double recent, kvdec_spot* spots, int max_spots);

    std::unique_ptr<kvdec_decoder, live_destroy> objects_[LIVE_DECODERS];
    bool combine_ = false;
    double clock_ = 0.0;
    std::vector<kvdec_spot> combined_;  // the combined PI4 spots of the last decode
    std::vector<int> combined_frames_;
};
