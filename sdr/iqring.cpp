#include "sdr/iqring.h"

#include <algorithm>
#include <cstring>

namespace kvsdr {

iq_ring::iq_ring(int64_t capacity, int64_t slack)
    : n_(std::max<int64_t>(capacity, 2)), keep_(n_ - std::clamp<int64_t>(slack, 1, n_ - 1))
{
    buf_ = std::make_unique<cf32[]>(static_cast<size_t>(n_));
}

void iq_ring::write(const cf32* x, int64_t n)
{
    const int64_t w = written_.load(std::memory_order_relaxed);
    // Only the newest n_ of a block larger than the ring survive.
    const int64_t skip = std::max<int64_t>(0, n - n_);
    for (int64_t k = skip; k < n;) {
        const int64_t at = (w + k) % n_;
        const int64_t m = std::min(n - k, n_ - at);
        std::memcpy(&buf_[static_cast<size_t>(at)], x + k, static_cast<size_t>(m) * sizeof(cf32));
        k += m;
    }
    written_.store(w + n, std::memory_order_release);
}

void iq_ring::copy_out(int64_t first, int64_t m, cf32* dst) const
{
    for (int64_t k = 0; k < m;) {
        const int64_t at = (first + k) % n_;
        const int64_t c = std::min(m - k, n_ - at);
        std::memcpy(dst + k, &buf_[static_cast<size_t>(at)], static_cast<size_t>(c) * sizeof(cf32));
        k += c;
    }
}

int64_t iq_ring::read(cf32* dst, int64_t max)
{
    const int64_t w = written();
    if (w - read_ > keep_) {
        lost_ += w - keep_ - read_;
        ++skips_;
        read_ = w - keep_;
    }
    const int64_t m = std::clamp<int64_t>(w - read_, 0, std::max<int64_t>(max, 0));
    copy_out(read_, m, dst);
    read_ += m;
    return m;
}

int64_t iq_ring::last(cf32* dst, int64_t count) const
{
    const int64_t w = written();
    const int64_t m = std::clamp<int64_t>(std::min(w, keep_), 0, std::max<int64_t>(count, 0));
    copy_out(w - m, m, dst);
    return m;
}

}  // namespace kvsdr
