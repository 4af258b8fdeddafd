#pragma once
// Decodes of simulated recordings through the pipeline entries (kvpipe.h)
// with their diagnostics collected, for the tests of the decode passes; each
// suite hands in the protocol table of the pass under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/kvpipe.h"
#include "sim/sim.h"
#include "support/printf_line.h"

namespace pipetest {

struct Decode {
    int n = -1;
    std::vector<kv_spot> spots;
    std::string diag;
};

// Every line of diag must have one of the formats (of either list), whole
// and exactly: a changed word, space or precision anywhere in a line fails.
template <size_t N, size_t M = 1>
inline void expect_lines_of(const std::string& diag, const char* const (&formats)[N],
                            const char* const (&more)[M] = {nullptr})
{
    if (diag.empty())
        return;
    EXPECT_EQ(diag.back(), '\n') << diag;
    size_t from = 0;
    for (size_t end; (end = diag.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line(diag.data() + from, end - from + 1);
        bool ok = false;
        for (const char* f : formats)
            ok = ok || printf_line::matches(f, line);
        for (const char* f : more)
            ok = ok || (f && printf_line::matches(f, line));
        EXPECT_TRUE(ok) << "unexpected diagnostic line: '" << line << "'";
    }
}

// The lines of the deep phase (either pass's known frames).
inline constexpr const char* DEEP_FORMATS[] = {
    "Deep search: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n",
    "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n",
    "Deep hit %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n",
    "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s Z=%.1f "
    "chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
    "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: energy not explained by its frame, rejected\n",
    "Coherent deep search: %d candidate(s) above Z=%.1f, threshold C=%.1f\n",
    "Deep hit %s at %.2f Hz rejected: %.2f Hz holds more energy (%.2f against %.2f)\n",
    "Deep hit %s at %.2f Hz rejected: Z %.1f explains little of its contrast %.2f\n",
    "Coherent hit %s at %.2f Hz rejected: Z %.1f explains little of its contrast %.2f\n",
    "Coherent hit %s at %.2f Hz rejected: %.2f Hz holds more energy (%.2f against %.2f)\n",
    "Deep hit %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR %.1f dB): "
    "another signal\n",
    "Coherent hit %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR %.1f dB): "
    "another signal\n",
    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: OFF chips hold a carrier (C=%.1f), rejected\n",
    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: as strong 2 / chip away (C=%.1f), rejected\n",
    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: band not quiet (weight %.2f), rejected\n",
    "Coherent hit %s: Z=%.1f (map) -> t=%.3f s f=%.2f Hz drift=%+.4f Hz/s C=%.1f (OFF %.1f) "
    "chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
    "Deep hit %s at %.2f Hz rejected: %s %+.2f chips explains it better (%.1f against %.1f)\n",
    "Coherent hit %s at %.2f Hz rejected: %s %+.2f chips explains it better (%.1f against "
    "%.1f)\n",
    "Deep hit %s at %.2f Hz rejected: OFF chips %.1f sigma over the noise: another signal\n",
    "Coherent hit %s at %.2f Hz rejected: OFF chips %.1f sigma over the noise: another signal\n",
    "Deep hit %s at %.2f Hz rejected: scatter %.2f x the noise's, %.1f below %.2f there\n",
    "Coherent hit %s at %.2f Hz rejected: scatter %.2f x the noise's, %.1f below %.2f there\n",
    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: OFF chips share its phase (%.1f sigma), "
    "rejected\n",
    "Coherent hit %s C=%.1f t=%.3f s f=%.2f Hz: %d of 239 chips inside the recording, "
    "rejected\n",
};

// Decodes a recording through the entry its kind calls for; diagnostics are
// collected when params.diag is set.
inline Decode decode(const kv_protocol_table* table, const kvsim::Recording& rec,
                     const kv_params& p, int max_spots = 64)
{
    Decode d;
    std::vector<kv_spot> spots(static_cast<size_t>(std::max(max_spots, 1)));
    {
        kv_diag_capture capture(&d.diag);
        const int64_t n = static_cast<int64_t>(rec.x.size());
        d.n = rec.iq
                  ? kv_decode_iq(table, rec.x.data(), rec.q.data(), n, rec.rate, &p, spots.data(),
                                 max_spots)
                  : kv_decode_real(table, rec.x.data(), n, rec.rate, &p, spots.data(), max_spots);
    }
    if (d.n > 0)
        d.spots.assign(spots.begin(), spots.begin() + d.n);
    return d;
}

// The wideband path (40 carriers above 6 sigma) with a given number of threads.
inline Decode decode_wide(const kv_protocol_table* table, const kvsim::Recording& rec,
                          const kv_params& p, int threads)
{
    Decode d;
    std::vector<kv_spot> spots(64);
    {
        kv_diag_capture capture(&d.diag);
        d.n = kv_decode_wide_threads(table, rec.x.data(), rec.iq ? rec.q.data() : nullptr,
                                     static_cast<int64_t>(rec.x.size()), rec.rate, &p, 40, 6,
                                     spots.data(), 64, threads);
    }
    if (d.n > 0)
        d.spots.assign(spots.begin(), spots.begin() + d.n);
    return d;
}

inline const kv_spot* find(const Decode& d, const char* call)
{
    for (const kv_spot& s : d.spots)
        if (std::strcmp(s.call, call) == 0)
            return &s;
    return nullptr;
}

// Field by field (padding bytes carry nothing).
inline void expect_same_spot(const kv_spot& a, const kv_spot& b)
{
    EXPECT_STREQ(a.call, b.call);
    EXPECT_EQ(a.dt, b.dt);
    EXPECT_EQ(a.freq, b.freq);
    EXPECT_EQ(a.snr, b.snr);
    EXPECT_EQ(a.drift, b.drift);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.rank, b.rank);
    EXPECT_EQ(a.lead, b.lead);
    EXPECT_EQ(a.shift, b.shift);
    EXPECT_EQ(a.chips, b.chips);
    EXPECT_EQ(a.deep, b.deep);
    EXPECT_EQ(a.contrast, b.contrast);
    EXPECT_EQ(a.protocol, b.protocol);
    EXPECT_STREQ(a.locator, b.locator);
    EXPECT_EQ(a.excess, b.excess);
}

inline void expect_same_decode(const Decode& a, const Decode& b)
{
    ASSERT_EQ(a.n, b.n);
    for (int k = 0; k < a.n; ++k)
        expect_same_spot(a.spots[k], b.spots[k]);
    EXPECT_EQ(a.diag, b.diag);
}

// The same spots and diagnostics on 2, 3 and one worker thread per core as
// on one, through decode (the caller's, with its checks of every decode).
template <class DecodeFn>
inline void expect_same_decode_on_threads(const kvsim::Recording& rec, kv_params p, int max_spots,
                                          const DecodeFn& decode)
{
    p.threads = 1;
    const Decode one = decode(rec, p, max_spots);
    ASSERT_GE(one.n, 0);
    for (int threads : {2, 3, 0}) {
        SCOPED_TRACE(threads);
        p.threads = threads;
        expect_same_decode(one, decode(rec, p, max_spots));
    }
}

}  // namespace pipetest
