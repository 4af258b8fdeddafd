#include "apps/livedec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

const live_decoder_ops LIVE_DECODER_OPS[LIVE_DECODERS] = {
    {KV_PROTO_OPERA, kvcl_create, kvcl_destroy, kvcl_set_known, kvcl_set_threads,
     kvcl_decode_recent, kvcl_last_error, kvcl_proto_name},
    {KV_PROTO_KVS | KV_PROTO_KVL, kvt_create, kvt_destroy, kvt_set_known, kvt_set_threads,
     kvt_decode_recent, kvt_last_error, kvt_proto_name},
    {KV_PROTO_PI4, pi4l_create, pi4l_destroy, pi4l_set_known, pi4l_set_threads, pi4l_decode_recent,
     pi4l_last_error, pi4l_proto_name},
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
                          const char** error)
{
    auto run = [&](int d, kvdec_spot* out, int room) {
        return this->run(d, samples, count, rate, settings, recent, out, room);
    };
    int n = 0;
    *error = nullptr;
    // The spots of decoder d, got of them, after those held; false on failure.
    auto take = [&](int d, int got) {
        if (got < 0) {
            *error = LIVE_DECODER_OPS[d].last_error(objects_[d].get());
            return false;
        }
        n += std::min(got, max_spots - n);
        return true;
    };
    // With -n each decoder fills a buffer of its own on a thread of its own;
    // the spots are then taken in decoder order, and the first failure in that
    // order is reported. Without threads to be had, the pass runs in turn.
    bool done = false;
    if (parallel) {
        try {
            std::vector<kvdec_spot> more(static_cast<size_t>(LIVE_DECODERS - 1) * max_spots);
            int got[LIVE_DECODERS];
            std::fill(got, got + LIVE_DECODERS, -1);
            std::vector<std::thread> threads;
            try {
                for (int d = 1; d < LIVE_DECODERS; ++d)
                    threads.emplace_back([&, d] {
                        got[d] =
                            run(d, more.data() + static_cast<size_t>(d - 1) * max_spots, max_spots);
                    });
            } catch (const std::system_error&) {
                for (std::thread& t : threads)
                    t.join();
                throw;
            }
            got[0] = run(0, spots, max_spots);
            for (std::thread& t : threads)
                t.join();
            for (int d = 0; d < LIVE_DECODERS; ++d) {
                const int held = n;
                if (!take(d, got[d]))
                    break;
                if (d > 0) {
                    const kvdec_spot* from = more.data() + static_cast<size_t>(d - 1) * max_spots;
                    std::copy(from, from + (n - held), spots + held);
                }
            }
            done = true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (!done)
        for (int d = 0; d < LIVE_DECODERS; ++d)
            if (!take(d, run(d, spots + n, max_spots - n)))
                break;
    if (*error)
        return -1;
    return kvl_arbitrate(spots, n);
}
