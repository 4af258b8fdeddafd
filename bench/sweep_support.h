#pragma once
// Pieces shared by the decode-rate sweeps: recordings decoded on worker
// threads, and the SNR of a 50 % decode rate.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace sweep {

// out[k] = one(base + k) for k < count, on `threads` workers.
template <class Result, class One>
std::vector<Result> batch(int count, int threads, uint64_t base, One one)
{
    std::vector<Result> out(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int k; (k = next++) < count;)
                out[static_cast<size_t>(k)] = one(base + static_cast<uint64_t>(k));
        });
    for (auto& t : pool)
        t.join();
    return out;
}

// SNR at which the rate crosses 0.5, linearly between the steps (high SNR first).
inline double threshold(const std::vector<double>& snr, const std::vector<double>& rate)
{
    for (size_t k = 1; k < snr.size(); ++k)
        if (rate[k - 1] >= 0.5 && rate[k] < 0.5)
            return snr[k - 1] + (snr[k] - snr[k - 1]) * (rate[k - 1] - 0.5) / (rate[k - 1] - rate[k]);
    return NAN;
}

}  // namespace sweep
