// <complex> before liquid.h: its complex type is then std::complex<float>.
#include <complex>

#include "sdr/iqdsp.h"

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace kvsdr {

static_assert(sizeof(liquid_float_complex) == sizeof(cf32), "liquid's complex is std::complex");

// Two stages: liquid's multi-stage resampler to twice the band, then a sharp
// half-band decimator. The resampler alone rolls off from 0.4 of its output
// rate and stops only past 0.75 of it, so what lies just outside the band
// would fold into it; the decimator by 2 passes 0 .. 0.45 of the band's rate
// and stops 60 dB from 0.55 on.
struct resampler::impl {
    msresamp_crcf q = nullptr;  // null when the input is already at twice the band
    firdecim_crcf half = nullptr;
    std::vector<cf32> stage;    // the output of q
    std::vector<cf32> pending;  // the decimator's input; an odd sample waits for the next block
    ~impl()
    {
        if (q)
            msresamp_crcf_destroy(q);
        if (half)
            firdecim_crcf_destroy(half);
    }
};

resampler::resampler(double rate_in, double rate_out) : p_(std::make_unique<impl>())
{
    rate_out_ = rate_in;
    if (!(rate_out > 0.0 && rate_out < rate_in))
        return;
    rate_out_ = rate_out;
    const bool halve = 2.0 * rate_out <= rate_in;
    const double mid = halve ? 2.0 * rate_out : rate_out;
    if (mid != rate_in) {
        p_->q = msresamp_crcf_create(static_cast<float>(mid / rate_in), 60.0f);
        if (!p_->q)
            throw std::bad_alloc();
    }
    if (halve) {
        constexpr float kTransition = 0.05f, kStop = 60.0f;  // of the input rate of the stage
        const unsigned int n = estimate_req_filter_len(kTransition, kStop) | 1u;
        std::vector<float> h(n);
        liquid_firdes_kaiser(n, 0.25f, kStop, 0.0f, h.data());
        float sum = 0.0f;
        for (float v : h)
            sum += v;
        for (float& v : h)
            v /= sum;
        p_->half = firdecim_crcf_create(2, h.data(), n);
        if (!p_->half)
            throw std::bad_alloc();
    }
}

resampler::~resampler() = default;

void resampler::run(const cf32* x, int64_t n, std::vector<cf32>* out)
{
    out->clear();
    if (n <= 0)
        return;
    if (!p_->q && !p_->half) {
        out->assign(x, x + n);
        return;
    }
    const cf32* in = x;
    int64_t m = n;
    if (p_->q) {
        // liquid asks for room for 1 + 2 r n outputs.
        const double r = msresamp_crcf_get_rate(p_->q);
        std::vector<cf32>& dst = p_->half ? p_->stage : *out;
        dst.resize(static_cast<size_t>(std::ceil(2.0 + 2.0 * r * static_cast<double>(n))));
        unsigned int got = 0;
        msresamp_crcf_execute(p_->q, const_cast<cf32*>(x), static_cast<unsigned int>(n), dst.data(),
                              &got);
        dst.resize(got);
        in = dst.data();
        m = got;
    }
    if (!p_->half)
        return;
    // The decimator takes pairs.
    std::vector<cf32>& pending = p_->pending;
    pending.insert(pending.end(), in, in + m);
    const size_t pairs = pending.size() / 2;
    out->resize(pairs);
    if (pairs > 0)
        firdecim_crcf_execute_block(p_->half, pending.data(), static_cast<unsigned int>(pairs),
                                    out->data());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(2 * pairs));
}

struct usb_audio::impl {
    firfilt_cccf q = nullptr;
    std::vector<cf32> band;  // the filtered block
    ~impl()
    {
        if (q)
            firfilt_cccf_destroy(q);
    }
};

usb_audio::usb_audio() : p_(std::make_unique<impl>())
{
    // A low-pass of cut-off rate / 4 less a margin, moved up by rate / 4
    // (taps times j^k): it passes 0 .. rate / 2 and stops the negative half.
    // The transition band is 1 % of the rate: 120 Hz at 12 kHz.
    constexpr float kTransition = 0.01f;
    constexpr float kStop = 60.0f;
    unsigned int n = estimate_req_filter_len(kTransition, kStop);
    n |= 1u;  // odd: a whole-sample delay
    std::vector<float> lp(n);
    liquid_firdes_kaiser(n, 0.25f - kTransition, kStop, 0.0f, lp.data());
    std::vector<cf32> h(n);
    static const cf32 kTurn[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (unsigned int k = 0; k < n; ++k)
        h[k] = lp[k] * kTurn[k % 4];
    // liquid's design has unity gain at 0 Hz times 2 fc: back to 1.
    float sum = 0.0f;
    for (float v : lp)
        sum += v;
    for (cf32& v : h)
        v /= sum;
    p_->q = firfilt_cccf_create(h.data(), n);
    if (!p_->q)
        throw std::bad_alloc();
}

usb_audio::~usb_audio() = default;

void usb_audio::run(const cf32* x, int64_t n, float* y)
{
    if (n <= 0)
        return;
    p_->band.resize(static_cast<size_t>(n));
    firfilt_cccf_execute_block(p_->q, const_cast<cf32*>(x), static_cast<unsigned int>(n),
                               p_->band.data());
    for (int64_t k = 0; k < n; ++k)
        y[k] = p_->band[static_cast<size_t>(k)].real();
}

}  // namespace kvsdr
