/*
 * Makes one forward FFT of a whole recording and cuts narrow basebands from it by copying the bins
 * around a centre into a short array and transforming that back. choose_sizes fixes both lengths
 * first, then the memory check runs, then the buffers and the plan are made; the finished record
 * keeps the rates and lengths that extraction needs. Buffers stay in owning pointers until their
 * transform has run, so an early return frees them. Planning and plan destruction share one mutex,
 * while fftw_execute runs without it.
 */
#include "core/kvbb.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace {

// Both FFT lengths are products of these primes only.
constexpr int64_t PRIMES[] = {2, 3, 5, 7};
constexpr int MAX_CANDIDATES = 100000;

// The planner lock of this binary; `done` is read and set under it.
std::mutex fftw_planner;
int done = 0;

bool smooth7(int64_t v)
{
    // Zero would be divided by 2 for ever, and it does arrive here: a rate_out of 0 gives n_out 0.
    if (v <= 0)
        return false;
    for (int64_t p : PRIMES)
        while (v % p == 0)
            v /= p;
    return v == 1;
}

// Sizes for a spectrum, checked against FFTW's int lengths.
bool spectrum_sizes(int64_t count, int32_t rate_in, int32_t rate_out, int64_t& n, int64_t& n_out)
{
    if (count < 0)
        return false;
    if (choose_sizes(count, rate_in, rate_out, &n, &n_out) != 0)
        return false;
    return n <= INT_MAX && n_out <= INT_MAX;
}

// Bytes of a spectrum of length n: the input copy and the bins, and FFTW's
// work memory (its twiddles and buffers take about one input array).
int64_t spectrum_bytes(int64_t n, bool is_iq)
{
    // The I/Q transform runs in place, so one array of n 16-byte values holds first the samples
    // and then the bins; a real input needs its own array of doubles. With n = 8 that gives 256
    // bytes for I/Q and 128 + 80 = 208 for real input.
    return is_iq ? 2 * n * 16 : 2 * n * 8 + (n / 2 + 1) * 16;
}

bool memory_fits(int64_t bytes)
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Dividing bytes avoids the product pages * page, which could overflow; a sysconf failure
    // gives -1 and skips this test.
    if (pages > 0 && page > 0 && bytes / page >= pages)
        return false;  // more than the machine holds: never overcommit into that
    if (bytes <= 0 || static_cast<uint64_t>(bytes) > SIZE_MAX)
        return bytes == 0;
    void* probe = std::malloc(static_cast<size_t>(bytes));
    std::free(probe);
    return probe != nullptr;
}

void fill_record(kv_spectrum* s, fftw_complex* bins, int64_t n, int64_t count, int32_t is_iq,
                 int32_t rate_in, int32_t rate_out, int64_t n_out)
{
    s->bins = bins;
    s->n = n;
    s->nbins = is_iq ? n : n / 2 + 1;
    s->is_iq = is_iq;
    s->rate_in = rate_in;
    s->rate_out = rate_out;
    s->n_out = n_out;
    s->count_out =
        static_cast<int64_t>(std::floor(static_cast<double>(count) * rate_out / rate_in));
}

}  // namespace

void kv_fftw_lock()
{
    // The mutex is not recursive: a thread that holds it must not call kv_plan_* or let a kv_plan
    // be destroyed, as both lock again.
    fftw_planner.lock();
    if (!done) {
        fftw_make_planner_thread_safe();
        done = 1;
    }
}

void kv_fftw_unlock() { fftw_planner.unlock(); }

void kv_plan_deleter::operator()(fftw_plan p) const
{
    kv_fftw_guard lock;
    fftw_destroy_plan(p);
}

kv_plan kv_plan_dft_1d(int n, fftw_complex* in, fftw_complex* out, int sign)
{
    kv_fftw_guard lock;
    // FFTW_ESTIMATE leaves the arrays untouched while planning, which lets callers fill the input
    // before they ask for a plan.
    return kv_plan(fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE));
}

kv_plan kv_plan_dft_r2c_1d(int n, double* in, fftw_complex* out)
{
    kv_fftw_guard lock;
    return kv_plan(fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE));
}

int choose_sizes(int64_t count, int32_t rate_in, int32_t rate_out, int64_t* n_out_of_in,
                 int64_t* n_out_of_out)
{
    if (!n_out_of_in || !n_out_of_out || count < 0 || rate_in <= 0 || rate_out < 0)
        return -1;
    // Euclid's algorithm leaves the greatest common divisor in a: 48000 and 12000 give 12000,
    // hence steps 4 and 1.
    int64_t a = rate_in, b = rate_out;
    while (b != 0) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    // rate_out 0: gcd = rate_in, so step_in 1 and step_out 0, and no candidate passes.
    const int64_t step_in = rate_in / a;
    const int64_t step_out = rate_out / a;
    const int64_t step_max = std::max(step_in, step_out);
    // Rounded up so that n covers count. At steps 4 and 1, count 1001 starts at k = 251; 251 is
    // prime and fails, then k = 252 gives n = 1008 and n_out = 252, both accepted.
    int64_t k = std::max<int64_t>(1, count / step_in + (count % step_in != 0));
    for (int tries = 0; tries < MAX_CANDIDATES; ++tries, ++k) {
        // Tested before multiplying, so that neither product overflows.
        if (k > INT64_MAX / step_max)
            return -1;
        const int64_t n = k * step_in;
        const int64_t n_out = k * step_out;
        if (smooth7(n) && smooth7(n_out)) {
            *n_out_of_in = n;
            *n_out_of_out = n_out;
            return 0;
        }
    }
    // Reached, for one, when a step holds a prime above 7: 11000 to 12000 Hz has steps 11 and 12,
    // so each n tried is a multiple of 11.
    return -1;
}

int kv_spectrum_real(const double* x, int64_t count, int32_t rate_in, int32_t rate_out,
                     kv_spectrum* spectrum)
{
    if (!spectrum)
        return -1;
    *spectrum = {};
    if (count > 0 && !x)
        return -1;
    int64_t n = 0, n_out = 0;
    if (!spectrum_sizes(count, rate_in, rate_out, n, n_out) || !memory_fits(spectrum_bytes(n, false)))
        return -1;

    auto in = kv_fftw_alloc<double>(n);
    auto out = kv_fftw_alloc<fftw_complex>(n / 2 + 1);
    if (!in || !out)
        return -1;
    // Whatever the caller left in the block, nothing but finite values
    // reaches the transform.
    for (int64_t k = 0; k < count; ++k)
        in[k] = std::isfinite(x[k]) ? x[k] : 0.0;
    // The buffer arrives uninitialised, so the padding must be written.
    std::fill(in.get() + count, in.get() + n, 0.0);
    {
        kv_plan plan = kv_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get());
        if (!plan)
            return -1;
        fftw_execute(plan.get());
    }
    fill_record(spectrum, out.release(), n, count, 0, rate_in, rate_out, n_out);
    return 0;
}

int kv_spectrum_iq(const double* i, const double* q, int64_t count, int32_t rate_in,
                   int32_t rate_out, kv_spectrum* spectrum)
{
    if (!spectrum)
        return -1;
    *spectrum = {};
    if (count > 0 && (!i || !q))
        return -1;
    int64_t n = 0, n_out = 0;
    if (!spectrum_sizes(count, rate_in, rate_out, n, n_out) || !memory_fits(spectrum_bytes(n, true)))
        return -1;

    auto buf = kv_fftw_alloc<fftw_complex>(n);
    if (!buf)
        return -1;
    fftw_complex* c = buf.get();
    for (int64_t k = 0; k < n; ++k) {
        // Testing k < count first keeps i and q unread in the padding, where they may even be
        // null. A non-finite value clears its own component and leaves the other.
        c[k][0] = k < count && std::isfinite(i[k]) ? i[k] : 0.0;
        c[k][1] = k < count && std::isfinite(q[k]) ? q[k] : 0.0;
    }
    {
        kv_plan plan = kv_plan_dft_1d(static_cast<int>(n), c, c, FFTW_FORWARD);
        if (!plan)
            return -1;
        fftw_execute(plan.get());
    }
    fill_record(spectrum, buf.release(), n, count, 1, rate_in, rate_out, n_out);
    return 0;
}

int kv_spectrum_fits(int64_t count, int32_t rate_in, int32_t rate_out, int32_t is_iq,
                     int64_t extra_bytes)
{
    int64_t n = 0, n_out = 0;
    if (extra_bytes < 0 || !spectrum_sizes(count, rate_in, rate_out, n, n_out))
        return -1;
    const int64_t bytes = spectrum_bytes(n, is_iq != 0);
    if (bytes > INT64_MAX - extra_bytes)
        return -2;
    return memory_fits(bytes + extra_bytes) ? 0 : -2;
}

void kv_spectrum_free(kv_spectrum* spectrum)
{
    if (!spectrum)
        return;
    if (spectrum->bins)
        fftw_free(spectrum->bins);
    *spectrum = {};
}

int kv_baseband_extract(const kv_spectrum* spectrum, kv_baseband* baseband, double center_hz)
{
    if (!baseband)
        return -1;
    *baseband = {};
    if (!spectrum || !spectrum->bins)
        return -1;
    const kv_spectrum& s = *spectrum;
    const int64_t n = s.n, m = s.n_out;
    if (n <= 0 || m <= 0 || m > INT_MAX || s.rate_in <= 0 || s.nbins != (s.is_iq ? n : n / 2 + 1))
        return -1;

    // Centre bin, halves away from zero; absurd centres (NaN, beyond any bin
    // index) are refused rather than converted out of range.
    const double kd = std::round(center_hz * static_cast<double>(n) / s.rate_in);
    // Written as a negation so that NaN fails too; the bound leaves room for k0 + d in 64 bits.
    if (!(std::fabs(kd) <= 0x1p62))
        return -1;
    const int64_t k0 = static_cast<int64_t>(kd);

    // Zeroed because bins outside a real spectrum are skipped below and must stay silent.
    auto buf = kv_fftw_alloc<fftw_complex>(m, true);
    if (!buf)
        return -1;
    fftw_complex* out = buf.get();
    // FFTW scales neither direction; dividing by the forward length n, not by m, keeps amplitudes
    // independent of the width of the cut.
    const double scale = 1.0 / static_cast<double>(n);
    // Offsets -floor(m/2) .. m - floor(m/2) - 1 around k0; positive ones at
    // the start of the array, negative ones at its end.
    const int64_t lo = -(m / 2), hi = m - m / 2 - 1;
    for (int64_t d = lo; d <= hi; ++d) {
        int64_t j = k0 + d;
        if (s.is_iq) {
            // The remainder keeps the sign of j: with n = 8, j = -3 stays -3 and then becomes bin
            // 5.
            j %= n;
            if (j < 0)
                j += n;
        } else if (j < 0 || j >= s.nbins) {
            continue;  // nothing folds back from below 0 Hz or above Nyquist
        }
        // With m = 4, d runs from -2 to 1 and lands at 2, 3, 0, 1.
        const int64_t idx = d < 0 ? d + m : d;
        out[idx][0] = s.bins[j][0] * scale;
        out[idx][1] = s.bins[j][1] * scale;
    }
    {
        kv_plan plan = kv_plan_dft_1d(static_cast<int>(m), out, out, FFTW_BACKWARD);
        if (!plan)
            return -1;
        fftw_execute(plan.get());
    }
    baseband->iq = buf.release();
    baseband->count = std::min(m, s.count_out);
    baseband->rate = s.rate_out;
    // Reports the bin really used: 1500 Hz at a rate of 48000 Hz with n = 1008 falls on 31.5,
    // rounds to 32 and comes out as about 1523.8 Hz.
    baseband->center = static_cast<double>(k0) * s.rate_in / static_cast<double>(n);
    return 0;
}

namespace {

// Extraction from a temporary spectrum, freed before the return.
int extract_once(kv_spectrum& spectrum, int made, kv_baseband* baseband, double center_hz)
{
    // A failed spectrum is already zeroed and the caller has cleared baseband, so there is nothing
    // to free.
    if (made != 0)
        return -1;
    const int rc = kv_baseband_extract(&spectrum, baseband, center_hz);
    kv_spectrum_free(&spectrum);
    return rc;
}

}  // namespace

int kv_baseband_real(const double* x, int64_t count, int32_t rate_in, int32_t rate_out,
                     kv_baseband* baseband, double center_hz)
{
    if (!baseband)
        return -1;
    *baseband = {};
    kv_spectrum s{};
    return extract_once(s, kv_spectrum_real(x, count, rate_in, rate_out, &s), baseband, center_hz);
}

int kv_baseband_iq(const double* i, const double* q, int64_t count, int32_t rate_in,
                   int32_t rate_out, kv_baseband* baseband, double center_hz)
{
    if (!baseband)
        return -1;
    *baseband = {};
    kv_spectrum s{};
    return extract_once(s, kv_spectrum_iq(i, q, count, rate_in, rate_out, &s), baseband, center_hz);
}

void kv_baseband_free(kv_baseband* baseband)
{
    if (!baseband)
        return;
    if (baseband->iq)
        fftw_free(baseband->iq);
    *baseband = {};
}
