#pragma once
// Work shared out among threads so that the result does not depend on how
// many there were: the work is cut into fixed chunks, each computed whole by
// one thread into outputs of its own.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "core/kvoom.h"

// Worker count of a thread setting: 0 = one per core, otherwise at least 1.
inline int kv_workers(int threads)
{
    if (threads > 0)
        return threads;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Cuts [0, count) into chunks of grain and hands them to up to `workers`
// threads, the calling thread among them, as worker 0 .. workers - 1. Every
// chunk is computed whole by fn(lo, hi, worker) into its own outputs, so the
// result does not depend on which thread took it or on how many there were.
// A thread that cannot be started leaves its share to the others. False when
// fn ran out of memory in some chunk.
template <class Fn>
bool kv_for_chunks(int64_t count, int64_t grain, int workers, const Fn& fn)
{
    if (count <= 0)
        return true;
    grain = std::max<int64_t>(grain, 1);
    const int64_t chunks = (count + grain - 1) / grain;
    workers = static_cast<int>(std::clamp<int64_t>(chunks, 1, std::max(workers, 1)));
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    auto loop = [&](int w) {
        try {
            for (int64_t c = next.fetch_add(1); c < chunks && !failed.load(); c = next.fetch_add(1))
                fn(c * grain, std::min(count, (c + 1) * grain), w);
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(static_cast<size_t>(workers - 1));
        for (int w = 1; w < workers; ++w)
            pool.emplace_back(loop, w);
    } catch (const std::exception&) {
    }
    loop(0);
    for (std::thread& t : pool)
        t.join();
    if (failed.load())
        kv_note_oom();  // on the calling thread, where the decoder object reads it
    return !failed.load();
}
