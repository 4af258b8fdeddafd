#include "pi4/pi4comb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <numbers>

#include "pi4/pi4dec.h"
#include "pi4/pi4demod.h"
#include "pi4/pi4enc.h"
#include "pi4/pi4pipe.h"
#include "pi4/pi4sync.h"

namespace {

constexpr int STEP = 200;  // grid of starts, samples (1/60 s)
constexpr int Q = PI4_SYMBOL_SAMPLES / STEP;
constexpr int64_t PERIOD_POS = static_cast<int64_t>(PI4_COMB_PERIOD_S * PI4_RATE) / STEP;
constexpr double FRAME_S = PI4_SYMBOLS / 6.0;
constexpr int64_t CHUNK = 600;       // starts whose slots share one noise scale (10 s)
constexpr double NEAR_HZ = 6.0;      // one tone's width: frames closer are one transmission
constexpr double FA_PER_RUN = 1e-3;  // combinations of noise passing the threshold per run
constexpr double Z_FLOOR = 5.0;
constexpr int CANDIDATES = 4;  // combinations decoded per run, strongest first
// The decoded message must explain the data tones: a slot of another
// message agrees with it on about half its coded bits, which gives a data
// statistic near 0 against its sync statistic; the message's own frames
// give the two alike.
constexpr double DATA_SHARE = 0.6;
constexpr int REFITS = 5;
// A combination that passed the sync threshold is searched further than a
// single frame: at 4 frames of -27.5 dB the sync stands at z 8 to 10 and the
// Fano budget of the single frame is what fails. The data check below guards
// against the wrong messages that a longer search finds now and then.
constexpr pi4_fano_setup COMBINED_FANO = {40.0, 170, 1000000, 0.0};
// A slot whose data statistic falls below this share of its sync statistic
// holds another message (or noise) and leaves the combination.
constexpr double SLOT_SHARE = 0.5;
// Slot 0 dates the spot, so its own data statistic must stand clear of the
// noise: with two beacons taking turns, a weak frame of one as slot 0 and the
// frames of the other before it would otherwise date the other's message at
// the first one's minute (5 spots in 150 turn-taking recordings with 0.3 and
// no floor, 1 with 0.5 and the floor alone). A frame of the message gives a
// data statistic a little above its sync statistic.
constexpr double SLOT0_DATA_MIN = 2.5;
constexpr double SLOT0_SHARE = 0.75;
// Slot 0's own sync and data statistics, averaged, against the same of the
// other slots: a silent last period must not date a decode of earlier frames.
constexpr double OWN_MIN = 1.0;
constexpr double OWN_SHARE = 0.5;
constexpr double KEEP_EXTRA_S = 2.0;  // history kept beyond the window and a frame

// Start z of an upper tail probability p of the standard normal.
double upper_z(double p)
{
    double lo = 0.0, hi = 40.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (0.5 * std::erfc(mid / std::numbers::sqrt2) > p)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// One slot of a combination: its start (grid position), z and noise scale.
struct slot {
    int k;
    int64_t p;
    double z, sigma;
    double e;  // evidence of a frame of the message: z, then with the data statistic
};

struct candidate {
    int64_t p;  // last frame's start, grid position
    int b;      // tone-0 bin
    int polarity;
    double z;  // combined statistic
};

// The combination of slot 0 and the m - 1 strongest others with the largest
// (z0 + sum) / sqrt(m); writes the number m (2 or more, 0 = none) and its z.
double best_subset(double z0, double* others, int n, int* m_out)
{
    std::sort(others, others + n, [](double a, double b) { return a > b; });
    double sum = z0, best = -1e300;
    *m_out = 0;
    for (int i = 0; i < n; ++i) {
        sum += others[i];
        const double z = sum / std::sqrt(i + 2.0);
        if (z > best) {
            best = z;
            *m_out = i + 2;
        }
    }
    return best;
}

}  // namespace

void pi4_comb_history::set_window(double seconds)
{
    window_ = seconds > 0 ? seconds : 0.0;
    if (window_ == 0.0)
        reset();
}

void pi4_comb_history::reset()
{
    audio_.clear();
    audio_.shrink_to_fit();
    d_.clear();
    s_.clear();
    s_.shrink_to_fit();
    audio_begin_ = d_begin_ = d_end_ = s_begin_ = s_end_ = 0;
    singles_.clear();
}

bool pi4_comb_history::append(const double* x, int64_t n, int64_t end_abs)
{
    const int64_t held_end = audio_begin_ + static_cast<int64_t>(audio_.size());
    const int64_t begin = end_abs - n;
    if (audio_.empty() || begin > held_end || end_abs < held_end - n) {
        // A gap, a clock that went back, or a first block: start afresh.
        reset();
        // Samples before the clock's zero are dropped: the grid counts from it.
        const int64_t skip = std::max<int64_t>(0, -begin);
        if (skip >= n)
            return false;
        audio_begin_ = begin + skip;
        d_begin_ = d_end_ = s_begin_ = s_end_ = (audio_begin_ + STEP - 1) / STEP;
        audio_.assign(x + skip, x + n);
        return true;
    }
    if (end_abs <= held_end)
        return true;
    const int64_t fresh = end_abs - held_end;
    audio_.insert(audio_.end(), x + (n - fresh), x + n);
    return true;
}

void pi4_comb_history::extend_maps()
{
    const int64_t held_end = audio_begin_ + static_cast<int64_t>(audio_.size());
    // The last start whose symbol is held.
    const int64_t d_next_last =
        held_end >= PI4_SYMBOL_SAMPLES ? (held_end - PI4_SYMBOL_SAMPLES) / STEP : -1;
    if (d_end_ <= d_next_last) {
        pi4_symbol_fft fft;
        if (!fft.ok())
            throw std::bad_alloc();
        double buf[PI4_SYMBOL_SAMPLES];
        for (; d_end_ <= d_next_last; ++d_end_) {
            const float* src = audio_.data() + (d_end_ * STEP - audio_begin_);
            for (int i = 0; i < PI4_SYMBOL_SAMPLES; ++i)
                buf[i] = src[i];
            const fftw_complex* c = fft.run(buf);
            const size_t at = d_.size();
            d_.resize(at + static_cast<size_t>(nbins_));
            for (int i = 0; i < nbins_; ++i) {
                const int b = b_lo_ + i;
                const double p0 = pi4_power(c[b]), p1 = pi4_power(c[b + PI4_TONE_BINS]);
                const double p2 = pi4_power(c[b + 2 * PI4_TONE_BINS]);
                const double p3 = pi4_power(c[b + 3 * PI4_TONE_BINS]);
                d_[at + static_cast<size_t>(i)] =
                    static_cast<float>(std::max(p1, p3) - std::max(p0, p2));
            }
        }
    }
    const int8_t* w = pi4_sync_weights();
    std::vector<double> row(static_cast<size_t>(nbins_));
    for (; s_end_ + static_cast<int64_t>(PI4_SYMBOLS - 1) * Q < d_end_; ++s_end_) {
        std::fill(row.begin(), row.end(), 0.0);
        for (int j = 0; j < PI4_SYMBOLS; ++j) {
            const float* d = d_.data() + (s_end_ + j * Q - d_begin_) * nbins_;
            const double wj = w[j];
            for (int i = 0; i < nbins_; ++i)
                row[static_cast<size_t>(i)] += wj * d[i];
        }
        for (int i = 0; i < nbins_; ++i)
            s_.push_back(static_cast<float>(row[static_cast<size_t>(i)]));
    }
    // D rows are needed only for starts whose statistic is still to come.
    if (s_end_ > d_begin_) {
        const int64_t drop = std::min(s_end_, d_end_) - d_begin_;
        d_.erase(d_.begin(), d_.begin() + drop * nbins_);
        d_begin_ += drop;
    }
}

void pi4_comb_history::trim()
{
    const int64_t held_end = audio_begin_ + static_cast<int64_t>(audio_.size());
    const int64_t keep =
        held_end - static_cast<int64_t>((window_ + FRAME_S + KEEP_EXTRA_S) * PI4_RATE);
    // Erased in steps of a period, so that a pass moves the history rarely.
    if (keep - audio_begin_ < PI4_COMB_PERIOD_S * PI4_RATE)
        return;
    const int64_t p_keep = std::min(keep / STEP, s_end_);
    if (p_keep > s_begin_) {
        s_.erase(s_.begin(), s_.begin() + (p_keep - s_begin_) * nbins_);
        s_begin_ = p_keep;
    }
    const int64_t a_keep = std::min(keep, p_keep * STEP);
    audio_.erase(audio_.begin(), audio_.begin() + (a_keep - audio_begin_));
    audio_begin_ = a_keep;
    std::erase_if(singles_,
                  [&](const held_single& s) { return s.start < audio_begin_ - PI4_FRAME_SAMPLES; });
}

// Noise scale of the sync statistic over the starts p_lo .. p_hi (held part):
// the median of |S| over those rows and every bin, as a standard deviation.
double pi4_comb_history::slot_sigma(int64_t p_lo, int64_t p_hi)
{
    p_lo = std::max(p_lo, s_begin_);
    p_hi = std::min(p_hi, s_end_ - 1);
    if (p_hi < p_lo)
        return 0.0;
    std::vector<float> v;
    v.reserve(static_cast<size_t>((p_hi - p_lo) / 2 + 1) * static_cast<size_t>(nbins_));
    for (int64_t p = p_lo; p <= p_hi; p += 2) {
        const float* r = s_.data() + (p - s_begin_) * nbins_;
        for (int i = 0; i < nbins_; ++i)
            v.push_back(std::fabs(r[i]));
    }
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid / 0.6745;
}

bool pi4_comb_history::slot_excluded(int64_t start, double freq) const
{
    for (const held_single& s : singles_)
        if (std::llabs(s.start - start) < PI4_FRAME_SAMPLES && std::fabs(s.freq - freq) < NEAR_HZ)
            return true;
    return false;
}

bool pi4_comb_history::single_of(const std::string& text) const
{
    for (const held_single& s : singles_)
        if (s.text == text)
            return true;
    return false;
}

int pi4_comb_history::run(const double* x, int64_t n, int64_t end_abs, double f_tone0,
                          double f_range, double lo, double hi,
                          const std::vector<pi4_comb_single>& singles, bool diag,
                          std::vector<pi4_comb_spot>& out)
{
    if (window_ <= 0 || !x || n <= 0)
        return 0;
    try {
        const int b_lo =
            std::max(0, static_cast<int>(std::lround((f_tone0 - f_range) / PI4_BIN_HZ)));
        const int b_hi =
            std::min(PI4_MAX_BIN, static_cast<int>(std::lround((f_tone0 + f_range) / PI4_BIN_HZ)));
        if (b_hi < b_lo)
            return 0;
        if (end_abs < 0 || b_lo != b_lo_ || b_hi - b_lo + 1 != nbins_) {
            reset();
            b_lo_ = b_lo;
            nbins_ = b_hi - b_lo + 1;
            if (end_abs < 0)
                end_abs = n;
        }
        if (!append(x, n, end_abs))
            return 0;
        extend_maps();
        const int64_t block_begin = end_abs - n;
        for (const pi4_comb_single& s : singles)
            singles_.push_back({block_begin + std::llround(s.t * PI4_RATE), s.freq, s.text});

        const int slots =
            std::min(PI4_COMB_MAX_SLOTS,
                     static_cast<int>(std::floor(window_ / PI4_COMB_PERIOD_S + 1e-9)) + 1);
        const int64_t p_lo = std::max(
            s_begin_, static_cast<int64_t>(std::ceil((block_begin + lo * PI4_RATE) / STEP)));
        const int64_t p_hi = std::min(
            s_end_ - 1, static_cast<int64_t>(std::floor((block_begin + hi * PI4_RATE) / STEP)));
        const int added_before = static_cast<int>(out.size());
        if (slots >= 2 && p_hi >= p_lo) {
            // Every start, bin, polarity and frame count is a hypothesis.
            const double hyps = static_cast<double>(p_hi - p_lo + 1) * nbins_ * 2.0 * (slots - 1);
            const double z_min = std::max(Z_FLOOR, upper_z(FA_PER_RUN / hyps));
            std::vector<candidate> cands;
            std::vector<double> sig(static_cast<size_t>(slots));
            for (int64_t c0 = p_lo; c0 <= p_hi; c0 += CHUNK) {
                const int64_t c1 = std::min(p_hi, c0 + CHUNK - 1);
                // A short run of starts takes its noise scale from a chunk around it.
                const int64_t mid = (c0 + c1) / 2;
                for (int k = 0; k < slots; ++k) {
                    const int64_t sh = k * PERIOD_POS;
                    sig[static_cast<size_t>(k)] = slot_sigma(std::min(c0, mid - CHUNK / 2) - sh,
                                                             std::max(c1, mid + CHUNK / 2) - sh);
                }
                for (int64_t p = c0; p <= c1; ++p) {
                    for (int i = 0; i < nbins_; ++i) {
                        const double f0 = (b_lo_ + i) * PI4_BIN_HZ;
                        const double freq = f0 - PI4_OFFSET_HZ;
                        if (!(sig[0] > 0) || slot_excluded(p * STEP, freq))
                            continue;
                        const double z0 = s_[(p - s_begin_) * nbins_ + i] / sig[0];
                        double zs[PI4_COMB_MAX_SLOTS];
                        int nz = 0;
                        for (int k = 1; k < slots; ++k) {
                            const int64_t pk = p - k * PERIOD_POS;
                            const double sk = sig[static_cast<size_t>(k)];
                            if (pk < s_begin_ || !(sk > 0) || slot_excluded(pk * STEP, freq))
                                continue;
                            zs[nz++] = s_[(pk - s_begin_) * nbins_ + i] / sk;
                        }
                        if (nz == 0)
                            continue;
                        for (int pol = 1; pol >= -1; pol -= 2) {
                            double others[PI4_COMB_MAX_SLOTS];
                            for (int k = 0; k < nz; ++k)
                                others[k] = pol * zs[k];
                            int m = 0;
                            const double z = best_subset(pol * z0, others, nz, &m);
                            if (m < 2 || z < z_min)
                                continue;
                            // Keep the strongest of each neighbourhood.
                            bool taken = false;
                            for (candidate& c : cands)
                                if (std::llabs(c.p - p) < 60 && std::abs(c.b - (b_lo_ + i)) < 5) {
                                    if (z > c.z)
                                        c = {p, b_lo_ + i, pol, z};
                                    taken = true;
                                    break;
                                }
                            if (!taken)
                                cands.push_back({p, b_lo_ + i, pol, z});
                        }
                    }
                }
            }
            std::sort(cands.begin(), cands.end(),
                      [](const candidate& a, const candidate& b) { return a.z > b.z; });
            if (cands.size() > CANDIDATES)
                cands.resize(CANDIDATES);
            if (diag)
                kv_diag(
                    "PI4 combine: %lld starts x %d bins x %d slots, threshold z %.2f, %d "
                    "candidates\n",
                    static_cast<long long>(p_hi - p_lo + 1), nbins_, slots, z_min,
                    static_cast<int>(cands.size()));
            for (const candidate& c : cands)
                decode_candidate(c.p, c.b, c.polarity, c.z, slots, block_begin, diag, out);
        }
        trim();
        return static_cast<int>(out.size()) - added_before;
    } catch (const std::bad_alloc&) {
        reset();
        return -1;
    }
}

void pi4_comb_history::decode_candidate(int64_t p, int b, int polarity, double z, int slots,
                                        int64_t block_begin, bool diag,
                                        std::vector<pi4_comb_spot>& out)
{
    const double f0 = b * PI4_BIN_HZ;
    const double freq = f0 - PI4_OFFSET_HZ;
    const int i = b - b_lo_;
    std::vector<slot> all;
    for (int k = 0; k < slots; ++k) {
        const int64_t pk = p - k * PERIOD_POS;
        if (pk < s_begin_ || (k > 0 && slot_excluded(pk * STEP, freq)))
            continue;
        const double sigma = slot_sigma(pk - CHUNK / 2, pk + CHUNK / 2);
        if (!(sigma > 0))
            continue;
        const double zk = polarity * s_[(pk - s_begin_) * nbins_ + i] / sigma;
        all.push_back({k, pk, zk, sigma, zk});
    }
    if (all.empty() || all[0].k != 0)
        return;
    // Slot 0 and every other slot with sync evidence: the weights make a
    // weak one cost little, and the data check below takes out the slots
    // of other messages.
    std::sort(all.begin() + 1, all.end(), [](const slot& a, const slot& c) { return a.z > c.z; });
    while (all.size() > 1 && all.back().z <= 0)
        all.pop_back();
    uint8_t sent[PI4_SYMBOLS];
    char message[PI4_MESSAGE_LEN + 1] = {};
    uint32_t fano_metric = 0;
    std::vector<float> metrics(static_cast<size_t>(slots) * PI4_SYMBOLS);
    const int64_t held = static_cast<int64_t>(audio_.size());
    bool accepted = false;
    std::string previous;  // the message of the fit before
    for (int fit = 0; fit < REFITS && all.size() >= 2; ++fit) {
        float sum[PI4_SYMBOLS] = {};
        for (size_t k = 0; k < all.size(); ++k) {
            float* m = metrics.data() + k * PI4_SYMBOLS;
            const double t = static_cast<double>(all[k].p * STEP - audio_begin_) / PI4_RATE;
            if (pi4_symbol_metrics(audio_.data(), held, polarity, m, t, f0) != 0)
                return;
            // Weight by the slot's estimated signal over its noise squared.
            const double w = std::max(all[k].e, 0.0) / all[k].sigma;
            for (int j = 0; j < PI4_SYMBOLS; ++j)
                sum[j] += static_cast<float>(w * m[j]);
        }
        char call[PI4_MESSAGE_LEN + 1], locator[7];
        if (pi4_decode_message_setup(sum, message, &fano_metric, &COMBINED_FANO) != 0 ||
            kv_pi4_message(message, call, locator) == 0) {
            if (diag)
                kv_diag("PI4 combine: DT=%.3f s DF=%.2f Hz N=%d z %.2f : no valid message\n",
                        static_cast<double>(p * STEP - block_begin) / PI4_RATE, freq,
                        static_cast<int>(all.size()), z);
            return;
        }
        pi4_make_symbols(message, sent);
        // The data statistic of each slot against the decoded message.
        std::vector<slot> kept;
        std::vector<double> zd_of;
        double zs = 0, zd_sum = 0;
        bool first_ok = true;
        for (size_t k = 0; k < all.size(); ++k) {
            const float* m = metrics.data() + k * PI4_SYMBOLS;
            double d = 0;
            for (int j = 0; j < PI4_SYMBOLS; ++j)
                d += (sent[j] & 2 ? 1.0 : -1.0) * m[j] / 15.0;
            const double zd = d / all[k].sigma;
            if (zd < SLOT_SHARE * all[k].z ||
                (k == 0 && zd < std::max(SLOT0_DATA_MIN, SLOT0_SHARE * all[k].z))) {
                first_ok = first_ok && k != 0;
                continue;
            }
            kept.push_back(all[k]);
            kept.back().e = 0.5 * (all[k].z + zd);
            zd_of.push_back(zd);
            zs += all[k].z;
            zd_sum += zd;
        }
        if (!first_ok)
            return;
        // Fitted again without the slots of other messages and with the
        // data evidence in the weights, until the message stays.
        const bool stable = kept.size() == all.size() && previous == message;
        previous = message;
        all.swap(kept);
        if (!stable)
            continue;
        if (diag)
            kv_diag(
                "PI4 combine: DT=%.3f s DF=%.2f Hz N=%d z %.2f data %.2f of sync %.2f : "
                "\"%s\"\n",
                static_cast<double>(p * STEP - block_begin) / PI4_RATE, freq,
                static_cast<int>(all.size()), z, zd_sum, zs, message);
        // The spot is dated by slot 0: it must hold a frame of its own, as
        // strong as half the others' mean, not only the others' evidence.
        double others = 0;
        for (size_t k = 1; k < all.size(); ++k)
            others += all[k].z + zd_of[k];
        const double mean_other = others / (2.0 * static_cast<double>(all.size() - 1));
        const double own = 0.5 * (all[0].z + zd_of[0]);
        accepted = zd_sum >= DATA_SHARE * zs && own >= std::max(OWN_MIN, OWN_SHARE * mean_other);
        if (diag && !accepted)
            kv_diag("PI4 combine: slot 0 holds %.2f against %.2f of the others: not taken\n", own,
                    mean_other);
        break;
    }
    if (!accepted || all.size() < 2)
        return;
    char call[PI4_MESSAGE_LEN + 1], locator[7];
    kv_pi4_message(message, call, locator);
    const std::string text = call[0] ? std::string(call) : "/" + std::string(locator);
    if (single_of(text))
        return;
    for (const pi4_comb_spot& s : out)
        if ((s.spot.call[0] ? std::string(s.spot.call) : "/" + std::string(s.spot.locator)) == text)
            return;
    // SNR over the combined frames: sent tone against the other three.
    if (polarity < 0)
        for (uint8_t& v : sent)
            v ^= 1;
    double S = 0, N = 0;
    for (const slot& sl : all) {
        const float* x = audio_.data() + (sl.p * STEP - audio_begin_);
        for (int j = 0; j < PI4_SYMBOLS; ++j) {
            double e[4];
            pi4_tone_energies(x + static_cast<int64_t>(j) * PI4_SYMBOL_SAMPLES, f0, e);
            const int top = sent[j] & 3;
            S += e[top];
            N += (e[0] + e[1] + e[2] + e[3] - e[top]) / 3.0;
        }
    }
    const double symbol2 = static_cast<double>(PI4_SYMBOL_SAMPLES) * PI4_SYMBOL_SAMPLES;
    const double ratio =
        N > 0 && S > N
            ? (2.0 * (S - N) / symbol2) /
                  ((2.0 * N / (static_cast<double>(PI4_SYMBOL_SAMPLES) * PI4_RATE)) * 2500.0)
            : 0.0;
    pi4_comb_spot r{};
    kv_spot& s = r.spot;
    std::snprintf(s.call, sizeof s.call, "%.11s", call);
    std::snprintf(s.locator, sizeof s.locator, "%.6s", locator);
    s.protocol = KV_PROTO_PI4;
    s.chips = PI4_SYMBOLS;
    s.dt = static_cast<double>(p * STEP - block_begin) / PI4_RATE;
    s.freq = freq;
    s.snr = ratio > 0 ? 10.0 * std::log10(ratio) : -99.0;
    s.z = z;
    s.score = fano_metric;
    r.frames = static_cast<int>(all.size());
    out.push_back(r);
}
