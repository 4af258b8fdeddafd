#pragma once
// Single-producer, single-consumer ring of complex samples. The producer (a
// stream thread) publishes its count with release order after each block,
// the consumer reads it with acquire order before copying, so every sample
// below the count is complete. The consumer copies only from the newest
// capacity - slack samples: the producer would have to write `slack` samples
// (a second of the stream at the sources' choice) during one copy to reach
// the samples being copied.
#include <atomic>
#include <cstdint>
#include <memory>

#include "sdr/iqsource.h"

namespace kvsdr {

class iq_ring {
public:
    // capacity samples, at least 2; slack between 1 and capacity - 1 (throws
    // std::bad_alloc).
    iq_ring(int64_t capacity, int64_t slack);

    // Producer: appends n samples.
    void write(const cf32* x, int64_t n);

    // Consumer: at most max samples after the last read, oldest first. A
    // reader more than capacity - slack behind skips ahead to that; the
    // skipped samples count in lost().
    int64_t read(cf32* dst, int64_t max);
    // Consumer: the newest min(count, written, capacity - slack) samples, oldest
    // first; the read position does not move.
    int64_t last(cf32* dst, int64_t count) const;

    int64_t written() const { return written_.load(std::memory_order_acquire); }
    int64_t lost() const { return lost_; }    // consumer side
    int32_t skips() const { return skips_; }  // reads that lost samples
    int64_t capacity() const { return n_; }

private:
    void copy_out(int64_t first, int64_t m, cf32* dst) const;

    std::unique_ptr<cf32[]> buf_;  // n_ samples; sample k at k mod n_
    int64_t n_ = 0;
    int64_t keep_ = 0;  // n_ - slack: how far back the consumer may copy
    std::atomic<int64_t> written_{0};
    int64_t read_ = 0;  // consumer: the next sample to read
    int64_t lost_ = 0;
    int32_t skips_ = 0;
};

}  // namespace kvsdr
