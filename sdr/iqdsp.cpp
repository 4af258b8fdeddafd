// <complex> before liquid.h: its complex type is then std::complex<float>.
#include <complex>

#include "sdr/iqdsp.h"

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace kvsdr {

static_assert(sizeof(liquid_float_complex) == sizeof(cf32), "liquid's complex is std::complex");

// Stages of liquid-dsp filters, each protecting the band |f| < rate_out / 2:
// decimators by 2 while the rate is 4 times the band's or more (short
// filters: what would fold into the band lies far out), an arbitrary
// polyphase resampler to twice the band's rate, and a sharp decimator by 2
// that passes 0 .. 0.45 of the band's rate and stops 60 dB from 0.55 on.
// (liquid's own multi-stage resampler rolls off from 0.4 of its output rate,
// stops only past 0.75 of it, and its half-band design leaks memory.)
namespace {

constexpr float kStopDb = 60.0f;

// A decimator by 2 with Kaiser taps cut off at a quarter of its input rate,
// the transition `width` of that rate wide, unity gain at 0 Hz.
firdecim_crcf make_halver(float width)
{
    const unsigned int n = estimate_req_filter_len(width, kStopDb) | 1u;
    std::vector<float> h(n);
    liquid_firdes_kaiser(n, 0.25f, kStopDb, 0.0f, h.data());
    float sum = 0.0f;
    for (float v : h)
        sum += v;
    for (float& v : h)
        v /= sum;
    return firdecim_crcf_create(2, h.data(), n);
}

}  // namespace

struct resampler::impl {
    struct stage {
        firdecim_crcf half = nullptr;  // either a decimator by 2
        resamp_crcf arb = nullptr;     // or an arbitrary resampler
        double ratio = 1.0;            // out / in of arb
        std::vector<cf32> pending;     // the decimator's input: an odd sample waits
    };
    std::vector<stage> stages;
    std::vector<cf32> a, b;  // between the stages
    ~impl()
    {
        for (stage& s : stages) {
            if (s.half)
                firdecim_crcf_destroy(s.half);
            if (s.arb)
                resamp_crcf_destroy(s.arb);
        }
    }
    void add_half(float width)
    {
        stages.emplace_back();
        if (!(stages.back().half = make_halver(width)))
            throw std::bad_alloc();
    }
    void add_arb(double ratio, double cutoff)
    {
        stages.emplace_back();
        stages.back().ratio = ratio;
        stages.back().arb = resamp_crcf_create(static_cast<float>(ratio), 13,
                                               static_cast<float>(cutoff), kStopDb, 256);
        if (!stages.back().arb)
            throw std::bad_alloc();
    }
};

resampler::resampler(double rate_in, double rate_out) : p_(std::make_unique<impl>())
{
    rate_out_ = rate_in;
    if (!(rate_out > 0.0 && rate_out < rate_in))
        return;
    rate_out_ = rate_out;
    double r = rate_in;
    if (r < 2.0 * rate_out) {
        // Less than an octave: one resampler, its cut-off at 0.45 of the new rate.
        p_->add_arb(rate_out / r, 0.45 * rate_out / r);
        return;
    }
    while (r >= 4.0 * rate_out) {
        // What folds onto the band comes from r / 2 - rate_out / 2 up.
        p_->add_half(static_cast<float>((r / 2.0 - rate_out) / r));
        r /= 2.0;
    }
    if (r != 2.0 * rate_out)
        // Pass the band, stop from 1.5 rate_out (what folds onto it at 2 rate_out).
        p_->add_arb(2.0 * rate_out / r, rate_out / r);
    p_->add_half(0.05f);
}

resampler::~resampler() = default;

void resampler::run(const cf32* x, int64_t n, std::vector<cf32>* out)
{
    out->clear();
    if (n <= 0)
        return;
    if (p_->stages.empty()) {
        out->assign(x, x + n);
        return;
    }
    const cf32* in = x;
    size_t m = static_cast<size_t>(n);
    for (size_t k = 0; k < p_->stages.size(); ++k) {
        impl::stage& s = p_->stages[k];
        const bool last = k + 1 == p_->stages.size();
        std::vector<cf32>& dst = last ? *out : (in == p_->a.data() ? p_->b : p_->a);
        if (s.half) {
            s.pending.insert(s.pending.end(), in, in + m);
            const size_t pairs = s.pending.size() / 2;
            dst.resize(pairs);
            if (pairs > 0)
                firdecim_crcf_execute_block(s.half, s.pending.data(),
                                            static_cast<unsigned int>(pairs), dst.data());
            s.pending.erase(s.pending.begin(),
                            s.pending.begin() + static_cast<std::ptrdiff_t>(2 * pairs));
        } else {
            // Room for ceil(ratio m) outputs and a few more.
            dst.resize(static_cast<size_t>(std::ceil(s.ratio * static_cast<double>(m))) + 4);
            unsigned int got = 0;
            resamp_crcf_execute_block(s.arb, const_cast<cf32*>(in), static_cast<unsigned int>(m),
                                      dst.data(), &got);
            dst.resize(got);
        }
        in = dst.data();
        m = dst.size();
    }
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
