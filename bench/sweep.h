#pragma once
// Shared by the sweep programs: independent runs shared out among worker
// threads, and the SNR at which a detection rate falls through one half.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace sweep {

// out[k] = run(k) for k = 0 .. count - 1; each of `threads` workers takes the
// next k in turn, so the results do not depend on the thread count.
template <class Run>
auto runs(int count, int threads, const Run& run)
{
    std::vector<decltype(run(0))> out(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int k; (k = next++) < count;)
                out[static_cast<size_t>(k)] = run(k);
        });
    for (auto& t : pool)
        t.join();
    return out;
}

// SNR at which the rate crosses 0.5, linearly between the steps (high SNR
// first); NaN when it never does.
inline double half_rate(const std::vector<double>& snr, const std::vector<double>& rate)
{
    for (size_t k = 1; k < snr.size(); ++k)
        if (rate[k - 1] >= 0.5 && rate[k] < 0.5)
            return snr[k - 1] +
                   (snr[k] - snr[k - 1]) * (rate[k - 1] - 0.5) / (rate[k - 1] - rate[k]);
    return NAN;
}

}  // namespace sweep
