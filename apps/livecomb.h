#pragma once
// kavrolive's combining of repeated keyed frames (OPERA, KVS, KVL): the last
// minutes of audio at the decode rate, decoded now and then as one block by
// OPERA and KAVRO objects of their own that combine the repeated frames of a
// message. A combined spot is wanted only when no single frame of its message
// was printed within the window and it was not printed with the same last
// frame; the ordinary passes are left as they are.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libkvcore.h"

struct kvdec_decoder;

class live_comb {
public:
    // The OPERA and KAVRO objects over `seconds` of history (0 = off). false
    // when an object could not be made or refused the threads.
    bool create(double seconds, int threads);
    // The known callsigns of both objects: 0, or -1 when one refused them.
    int set_known(const char* names);
    bool on() const { return cap_ > 0; }
    // The new samples of a pass's block of count samples at rate Hz, the last
    // taken at UTC time now, appended to the history.
    void add(const float* block, int count, int rate, double now);
    // A combining pass is due: the history has grown by a minute since the
    // last one (or, when `flush`, by anything at all).
    bool due(bool flush) const;
    // Decodes the history into at most max_spots spots of 2 or more frames
    // (frames[k] their frame count), the history's start as UTC in
    // *block_start. Their number, or -1 with *error the failing object's text.
    int decode(const kvdec_settings* settings, bool side_by_side, kvdec_spot* spots, int* frames,
               int max_spots, double* block_start, const char** error);
    // A printed spot starting at UTC start (frames 1 for a single frame).
    void printed(const kvdec_spot& s, double start, int frames);
    // Whether a combined spot whose last frame starts at UTC start is to be printed.
    bool wanted(const kvdec_spot& s, double start) const;
    // Processor seconds of the last combining pass, and the passes so far.
    double last_seconds() const { return last_seconds_; }
    int passes() const { return passes_; }

private:
    struct printed_entry {
        int32_t protocol;
        std::string call, locator;
        double start;
        int frames;
    };
    struct destroy {
        void operator()(kvdec_decoder* d) const;
    };
    std::unique_ptr<kvdec_decoder, destroy> objects_[2];
    std::vector<float> history_;
    size_t cap_ = 0;  // samples held at most
    double seconds_ = 0.0;
    int rate_ = 0;
    double end_ = 0.0;  // UTC time of the history's last sample
    bool started_ = false;
    double grown_ = 0.0;  // s added since the last combining pass
    std::vector<printed_entry> printed_;
    double last_seconds_ = 0.0;
    int passes_ = 0;
};
