#include "apps/livedec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/kvdec.h"
#include "proto/kvproto.h"

namespace {

// The objects kvcl_create and kvt_create make.
kvdec_decoder* opera_create() { return kvdec_create(KV_PROTO_OPERA, kv_table_opera()); }
kvdec_decoder* kavro_create()
{
    return kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro());
}

}  // namespace

const live_decoder_ops LIVE_DECODER_OPS[LIVE_DECODERS] = {
    {KV_PROTO_OPERA, opera_create, kvdec_destroy, kvdec_set_known, kvdec_set_threads,
     kvdec_decode_recent, kvdec_error, kvcl_proto_name, kvdec_decode_iq_recent, true},
    {KV_PROTO_KVS | KV_PROTO_KVL, kavro_create, kvdec_destroy, kvdec_set_known, kvdec_set_threads,
     kvdec_decode_recent, kvdec_error, kvt_proto_name, kvdec_decode_iq_recent, true},
    {KV_PROTO_PI4, pi4l_create, pi4l_destroy, pi4l_set_known, pi4l_set_threads, pi4l_decode_recent,
     pi4l_last_error, pi4l_proto_name, pi4l_decode_iq_recent, false},
};

const char* live_proto_name(int32_t protocol)
{
    for (const live_decoder_ops& ops : LIVE_DECODER_OPS)
        if (ops.bits & protocol)
            return ops.proto_name(protocol);
    return "";
}

bool live_decoders::create()
{
    for (int d = 0; d < LIVE_DECODERS; ++d) {
        const live_decoder_ops& ops = LIVE_DECODER_OPS[d];
        objects_[d] =
            std::unique_ptr<kvdec_decoder, live_destroy>(ops.create(), live_destroy{&ops});
        if (!objects_[d])
            return false;
    }
    return true;
}

int live_decoders::set_known(const char* names)
{
    for (int d = 0; d < LIVE_DECODERS; ++d)
        if (LIVE_DECODER_OPS[d].set_known(objects_[d].get(), names) < 0)
            return -1;
    return 0;
}

int live_decoders::set_threads(int threads)
{
    for (int d = 0; d < LIVE_DECODERS; ++d)
        if (LIVE_DECODER_OPS[d].set_threads(objects_[d].get(), threads) != 0)
            return -1;
    return 0;
}

int live_decoders::set_combine(double seconds)
{
    for (int d = 0; d < LIVE_DECODERS; ++d)
        if (LIVE_DECODER_OPS[d].bits == KV_PROTO_PI4 &&
            pi4l_set_combine(objects_[d].get(), seconds) != 0)
            return -1;
    combine_ = seconds > 0;
    return 0;
}

int live_decoders::frames_of(const kvdec_spot& spot) const
{
    for (size_t k = 0; k < combined_.size(); ++k) {
        const kvdec_spot& c = combined_[k];
        if (c.protocol == spot.protocol && c.start == spot.start && c.freq == spot.freq &&
            std::strcmp(c.call, spot.call) == 0 && std::strcmp(c.locator, spot.locator) == 0)
            return combined_frames_[k];
    }
    return 1;
}

// Decoder d on the block; the PI4 decoder keeps its history of frames on the
// pass clock and leaves its combined spots in combined_.
int live_decoders::run(int d, const float* samples, int count, int rate,
                       const kvdec_settings* settings, double recent, kvdec_spot* spots,
                       int max_spots)
{
    const live_decoder_ops& ops = LIVE_DECODER_OPS[d];
    if (!combine_ || ops.bits != KV_PROTO_PI4)
        return ops.decode_recent(objects_[d].get(), samples, count, rate, settings, spots, recent,
                                 max_spots);
    kvdec_decoder* o = objects_[d].get();
    const int n =
        pi4l_decode_recent_at(o, samples, count, rate, settings, spots, recent, max_spots, clock_);
    combined_.clear();
    combined_frames_.clear();
    try {  // may run on a thread of its own (-n): nothing is thrown out of it
        for (int k = 0; k < n; ++k) {
            const int frames = pi4l_spot_frames(o, k);
            if (frames > 1) {
                combined_.push_back(spots[k]);
                combined_frames_.push_back(frames);
            }
        }
    } catch (const std::bad_alloc&) {
        // Without room for the list a combined spot prints without its count.
        combined_.clear();
        combined_frames_.clear();
    }
    return n;
}

int live_decoders::decode(const float* samples, int count, int rate, const kvdec_settings* settings,
                          double recent, bool parallel, kvdec_spot* spots, int max_spots,
                          const char** error, int iq_tiles)
{
    // I/Q blocks go through each decoder's band decode, none shared.
    auto run = [&](int d, kvdec_spot* out, int room) {
        if (iq_tiles > 0)
            return LIVE_DECODER_OPS[d].decode_iq_recent(objects_[d].get(), samples, count, rate,
                                                        settings, out, recent, room, iq_tiles);
        return this->run(d, samples, count, rate, settings, recent, out, room);
    };
    auto shared = [&](int d) { return iq_tiles <= 0 && LIVE_DECODER_OPS[d].keyed; };
    *error = nullptr;
    int n = 0;
    // The spots of decoder d, got of them at from, after those held; false on failure.
    auto take = [&](int d, int got, const kvdec_spot* from) {
        if (got < 0) {
            *error = LIVE_DECODER_OPS[d].last_error(objects_[d].get());
            return false;
        }
        const int kept = std::min(got, max_spots - n);
        if (from != spots + n)
            std::copy(from, from + kept, spots + n);
        n += kept;
        return true;
    };
    // Each decoder fills a buffer of its own (a decoder given all the room
    // writes the same first spots as one given what the earlier ones left);
    // the keyed ones over one spectrogram, side by side with -n, PI4 beside
    // them on a thread of its own with -n. The spots are then taken in
    // decoder order, and the first failure in that order is reported.
    bool done = false;
    try {
        std::vector<kvdec_spot> buffers(static_cast<size_t>(LIVE_DECODERS) * max_spots);
        kvdec_decoder* keyed[LIVE_DECODERS];
        kvdec_spot* keyed_spots[LIVE_DECODERS];
        int keyed_max[LIVE_DECODERS], keyed_got[LIVE_DECODERS], keyed_of[LIVE_DECODERS];
        int got[LIVE_DECODERS];
        int nkeyed = 0;
        for (int d = 0; d < LIVE_DECODERS; ++d)
            if (shared(d)) {
                keyed[nkeyed] = objects_[d].get();
                keyed_spots[nkeyed] = buffers.data() + static_cast<size_t>(d) * max_spots;
                keyed_max[nkeyed] = max_spots;
                keyed_of[nkeyed++] = d;
            }
        auto raw = [&](int d) {
            got[d] = run(d, buffers.data() + static_cast<size_t>(d) * max_spots, max_spots);
        };
        std::vector<std::thread> threads;
        threads.reserve(LIVE_DECODERS);  // no growth while a thread runs
        if (parallel) {
            try {
                for (int d = 0; d < LIVE_DECODERS; ++d)
                    if (!shared(d))
                        threads.emplace_back(raw, d);
            } catch (const std::system_error&) {
                for (std::thread& t : threads)
                    t.join();
                threads.clear();
                parallel = false;  // in turn
            }
        }
        try {
            if (nkeyed > 0)
                kvdec_decode_recent_shared(keyed, nkeyed, samples, count, rate, settings, recent,
                                           parallel, keyed_spots, keyed_max, keyed_got);
        } catch (...) {
            for (std::thread& t : threads)
                t.join();
            throw;
        }
        for (std::thread& t : threads)
            t.join();
        for (int k = 0; k < nkeyed; ++k)
            got[keyed_of[k]] = keyed_got[k];
        if (!parallel)
            for (int d = 0; d < LIVE_DECODERS; ++d)
                if (!shared(d))
                    raw(d);
        for (int d = 0; d < LIVE_DECODERS; ++d)
            if (!take(d, got[d], buffers.data() + static_cast<size_t>(d) * max_spots))
                break;
        done = true;
    } catch (const std::bad_alloc&) {
        n = 0;
        *error = nullptr;
    }
    // Without memory for the buffers, each decoder in turn into the spots.
    if (!done)
        for (int d = 0; d < LIVE_DECODERS; ++d) {
            const int m = run(d, spots + n, max_spots - n);
            if (!take(d, m, spots + n))
                break;
        }
    if (*error)
        return -1;
    return kvl_arbitrate(spots, n);
}
