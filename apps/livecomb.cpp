#include "apps/livecomb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/kvdec.h"
#include "proto/kvproto.h"

namespace {

constexpr double kCombineEvery = 60.0;  // s of new audio between combining passes
constexpr double kOperaFrame = 30.6;    // s from one OPERA frame to the next, back to back
// A combined spot within this of one printed is the same last frame.
constexpr double kSameFrame = 2.0;

bool same_message(int32_t protocol, const char* call, const char* locator, int32_t p,
                  const std::string& c, const std::string& l)
{
    return protocol == p && c == call && l == locator;
}

}  // namespace

void live_comb::destroy::operator()(kvdec_decoder* d) const { kvdec_destroy(d); }

bool live_comb::create(double seconds, int threads)
{
    seconds_ = seconds;
    if (!(seconds > 0.0))
        return true;
    objects_[0].reset(kvdec_create(KV_PROTO_OPERA, kv_table_opera()));
    objects_[1].reset(kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro()));
    // Every frame the window can hold, at least two.
    const int frames =
        std::clamp(static_cast<int>(std::ceil(seconds / kOperaFrame)), 2, KVDEC_MAX_COMBINE);
    for (auto& o : objects_) {
        if (!o || kvdec_set_combine(o.get(), frames) != 0 ||
            kvdec_set_threads(o.get(), threads) != 0)
            return false;
    }
    cap_ = 1;  // sized at the first samples, when the rate is known
    return true;
}

int live_comb::set_known(const char* names)
{
    for (auto& o : objects_)
        if (o && kvdec_set_known(o.get(), names) < 0)
            return -1;
    return 0;
}

void live_comb::add(const float* block, int count, int rate, double now)
{
    if (!on() || count <= 0)
        return;
    if (rate != rate_) {
        history_.clear();
        rate_ = rate;
        cap_ = static_cast<size_t>(std::floor(seconds_ * rate));
        started_ = false;
    }
    // Passes overlap: only what came after the history's end is new.
    int fresh = count;
    if (started_)
        fresh = static_cast<int>(
            std::clamp<long>(std::lround((now - end_) * rate), 0L, static_cast<long>(count)));
    history_.insert(history_.end(), block + (count - fresh), block + count);
    end_ = now;
    started_ = true;
    grown_ += static_cast<double>(fresh) / rate;
    // Trimmed a minute at a time, not at every pass.
    if (history_.size() > cap_ + static_cast<size_t>(rate) * 60)
        history_.erase(history_.begin(),
                       history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - cap_));
}

bool live_comb::due(bool flush) const
{
    if (!on() || !started_ || !(grown_ > 0.0))
        return false;
    return flush || grown_ >= kCombineEvery;
}

int live_comb::decode(const kvdec_settings* settings, bool side_by_side, kvdec_spot* spots,
                      int* frames, int max_spots, double* block_start, const char** error)
{
    const double c0 = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    *error = nullptr;
    grown_ = 0.0;
    ++passes_;
    const size_t held = std::min(history_.size(), cap_);
    const float* x = history_.data() + (history_.size() - held);
    const int count = static_cast<int>(held);
    *block_start = end_ - static_cast<double>(held) / rate_;
    std::vector<kvdec_spot> found[2];
    kvdec_decoder* objects[2] = {objects_[0].get(), objects_[1].get()};
    kvdec_spot* out[2];
    int room[2], got[2];
    for (int k = 0; k < 2; ++k) {
        found[k].resize(static_cast<size_t>(max_spots));
        out[k] = found[k].data();
        room[k] = max_spots;
    }
    kvdec_decode_recent_shared(objects, 2, x, count, rate_, settings,
                               static_cast<double>(held) / rate_, side_by_side, out, room, got);
    int n = 0;
    for (int k = 0; k < 2; ++k) {
        if (got[k] < 0) {
            *error = kvdec_error(objects[k]);
            n = -1;
            break;
        }
        for (int i = 0; i < got[k] && n < max_spots; ++i) {
            const int f = kvdec_spot_frames(objects[k], i);
            if (f < 2)
                continue;
            spots[n] = found[k][static_cast<size_t>(i)];
            frames[n++] = f;
        }
    }
    last_seconds_ = static_cast<double>(std::clock()) / CLOCKS_PER_SEC - c0;
    return n;
}

void live_comb::printed(const kvdec_spot& s, double start, int frames)
{
    if (!on())
        return;
    // Entries older than the window no longer hold a message back.
    const double oldest = end_ - seconds_ - kCombineEvery;
    std::erase_if(printed_, [&](const printed_entry& e) { return e.start < oldest; });
    printed_.push_back({s.protocol, s.call, s.locator, start, frames});
}

bool live_comb::wanted(const kvdec_spot& s, double start) const
{
    const double oldest = end_ - seconds_;
    for (const printed_entry& e : printed_) {
        if (!same_message(s.protocol, s.call, s.locator, e.protocol, e.call, e.locator))
            continue;
        if (e.frames <= 1 && e.start >= oldest)
            return false;  // a single frame of it was printed within the window
        if (e.frames > 1 && e.start >= start - kSameFrame)
            return false;  // printed combined with this last frame (or a later one)
    }
    return true;
}
