#pragma once
// The decode calls every decoder library exports (create, destroy, decode,
// decode_recent, last_error, settings_default under its own prefix), and the
// answers all of them must give to bad arguments. Include after the
// library's public header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/sim_recording.h"

namespace libtest {

struct DecoderApi {
    kvdec_decoder* (*create)();
    void (*destroy)(kvdec_decoder*);
    int (*decode)(kvdec_decoder*, const float*, int, double, const kvdec_settings*, kvdec_spot*,
                  int);
    int (*decode_recent)(kvdec_decoder*, const float*, int, double, const kvdec_settings*,
                         kvdec_spot*, double, int);
    const char* (*last_error)(const kvdec_decoder*);
    void (*settings_default)(kvdec_settings*);
    int (*set_known)(kvdec_decoder*, const char*);
    int (*set_threads)(kvdec_decoder*, int);
};

using Decoder = std::unique_ptr<kvdec_decoder, void (*)(kvdec_decoder*)>;

inline Decoder make_decoder(const DecoderApi& api)
{
    Decoder d(api.create(), api.destroy);
    EXPECT_NE(d, nullptr);
    return d;
}

inline kvdec_settings defaults(const DecoderApi& api)
{
    kvdec_settings s;
    api.settings_default(&s);
    return s;
}

// One library's calls as its tests use them.
struct Library {
    DecoderApi api;
    Decoder make() const { return make_decoder(api); }
    kvdec_settings defaults() const { return libtest::defaults(api); }
    std::vector<kvdec_spot> decode(kvdec_decoder* d, const std::vector<float>& x,
                                   const kvdec_settings& s, double window = 0) const;
};

inline std::vector<float> to_float(const kvsim::Recording& rec)
{
    return std::vector<float>(rec.x.begin(), rec.x.end());
}

// Decodes a block of 12 kHz samples (or its last window seconds) into at
// most 16 spots, in start order.
inline std::vector<kvdec_spot> decode(const DecoderApi& api, kvdec_decoder* d,
                                      const std::vector<float>& x, const kvdec_settings& s,
                                      double window = 0)
{
    std::vector<kvdec_spot> spots(16);
    const int count = static_cast<int>(x.size());
    const int n = window > 0
                      ? api.decode_recent(d, x.data(), count, 12000, &s, spots.data(), window, 16)
                      : api.decode(d, x.data(), count, 12000, &s, spots.data(), 16);
    EXPECT_GE(n, 0) << api.last_error(d);
    spots.resize(n < 0 ? 0 : n);
    return spots;
}

inline std::vector<kvdec_spot> Library::decode(kvdec_decoder* d, const std::vector<float>& x,
                                               const kvdec_settings& s, double window) const
{
    return libtest::decode(api, d, x, s, window);
}

// The defaults of the decoder object, whatever the record held before.
inline void expect_default_settings(const DecoderApi& api)
{
    kvdec_settings s;
    std::memset(&s, 0x55, sizeof s);
    api.settings_default(&s);
    EXPECT_EQ(s.protocols, 7);
    EXPECT_EQ(s.freq, 1500);
    EXPECT_EQ(s.tol, 200);
    EXPECT_EQ(s.spread_width, 0);
    EXPECT_EQ(s.deep_search, 1);
    EXPECT_EQ(s.known_only, 0);
    EXPECT_EQ(s.end_min, -1e9);
    EXPECT_EQ(s.end_max, -1);
    EXPECT_EQ(s.pi4_freq, 800);
    EXPECT_EQ(s.pi4_tol, 150);
    api.settings_default(nullptr);  // ignored
}

// Worker threads: the same spots on one thread and on several (as many as the
// block's frames, and one per core), and counts outside 0 .. 1024 refused.
inline void expect_same_spots_on_threads(const Library& lib, const kvsim::Recording& rec,
                                         const kvdec_settings& s)
{
    const std::vector<float> x = to_float(rec);
    Decoder d = lib.make();
    const std::vector<kvdec_spot> one = lib.decode(d.get(), x, s);
    EXPECT_FALSE(one.empty());
    for (int threads : {3, 0}) {
        ASSERT_EQ(lib.api.set_threads(d.get(), threads), 0);
        const std::vector<kvdec_spot> more = lib.decode(d.get(), x, s);
        ASSERT_EQ(more.size(), one.size()) << threads << " threads";
        for (size_t k = 0; k < one.size(); ++k)
            EXPECT_EQ(std::memcmp(&more[k], &one[k], sizeof one[k]), 0) << threads << " threads";
    }
    for (int bad : {-1, 1025}) {
        EXPECT_EQ(lib.api.set_threads(d.get(), bad), -1) << bad;
        EXPECT_STREQ(lib.api.last_error(d.get()), "invalid argument");
    }
    EXPECT_EQ(lib.api.set_threads(d.get(), 1024), 0);
    EXPECT_STREQ(lib.api.last_error(d.get()), "");
    EXPECT_EQ(lib.api.set_threads(nullptr, 2), -1);
}

// A list of 300 names is refused whole: the list set before it stays in
// force, so with known_only the earlier list's callsign (the 257th of the
// long list) is reported and the 256th is not. frames(a, b): a recording's
// frames of the two callsigns, both decoded blind.
inline void expect_refused_list_leaves_earlier(
    const Library& lib,
    std::vector<kvsim::Signal> (*frames)(const std::string&, const std::string&))
{
    std::vector<std::string> names;
    for (int i = 0; names.size() < 300; ++i)
        names.push_back("G" + std::to_string(i % 10) + std::string(1, char('A' + i / 260 % 26)) +
                        char('A' + i / 10 % 26) + char('A' + i % 26));
    std::string text;
    for (const std::string& n : names)
        text += n + " ";
    const kvsim::Recording rec = simrec::render(frames(names[255], names[256]), 45, 3);
    const std::vector<float> x = to_float(rec);
    Decoder d = lib.make();
    kvdec_settings s = lib.defaults();
    ASSERT_EQ(lib.decode(d.get(), x, s).size(), 2u);
    ASSERT_EQ(lib.api.set_known(d.get(), names[256].c_str()), 1);
    ASSERT_EQ(lib.api.set_known(d.get(), text.c_str()), -1);
    s.known_only = 1;
    s.deep_search = 0;
    std::vector<kvdec_spot> known = lib.decode(d.get(), x, s);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].call, names[256]);
}

// Each bad call: its result and its error text, and nothing printed.
// unserved: protocol masks the library's object does not serve (0, no error).
// short_block_fails: a block shorter than one chip of 0.128 s gives -1 (the
// pipeline of the keyed protocols); the PI4 pass finds no frame in it (0).
// protocols: the mask asked for (0: the default settings' 7).
inline void expect_bad_arguments_refused(const DecoderApi& api, std::initializer_list<int> unserved,
                                         bool short_block_fails = true, int protocols = 0)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kvdec_decoder* d = api.create();
    ASSERT_NE(d, nullptr);
    kvdec_settings s;
    api.settings_default(&s);
    if (protocols)
        s.protocols = protocols;
    std::vector<float> x(12000 * 40, 0.0f);
    kvdec_spot spots[4];
    const int n = static_cast<int>(x.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        const float* samples;
        int count;
        double rate;
        const kvdec_settings* settings;
        kvdec_spot* spots;
        int max_spots;
    } cases[] = {
        {"null samples", nullptr, n, 12000, &s, spots, 4},
        {"null settings", x.data(), n, 12000, nullptr, spots, 4},
        {"zero count", x.data(), 0, 12000, &s, spots, 4},
        {"negative count", x.data(), -5, 12000, &s, spots, 4},
        {"zero rate", x.data(), n, 0, &s, spots, 4},
        {"negative rate", x.data(), n, -12000, &s, spots, 4},
        {"NaN rate", x.data(), n, nan, &s, spots, 4},
        {"infinite rate", x.data(), n, inf, &s, spots, 4},
        {"negative capacity", x.data(), n, 12000, &s, spots, -1},
        {"null spots", x.data(), n, 12000, &s, nullptr, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api.decode(d, c.samples, c.count, c.rate, c.settings, c.spots, c.max_spots), -1)
            << c.what;
        EXPECT_STREQ(api.last_error(d), "invalid argument") << c.what;
        EXPECT_EQ(api.decode_recent(d, c.samples, c.count, c.rate, c.settings, c.spots, 10.0,
                                    c.max_spots),
                  -1)
            << c.what;
        EXPECT_STREQ(api.last_error(d), "invalid argument") << c.what;
    }
    for (double window : {0.0, -1.0, nan}) {
        EXPECT_EQ(api.decode_recent(d, x.data(), n, 12000, &s, spots, window, 4), -1) << window;
        EXPECT_STREQ(api.last_error(d), "invalid argument");
    }
    EXPECT_EQ(api.decode(nullptr, x.data(), n, 12000, &s, spots, 4), -1);
    EXPECT_EQ(api.decode_recent(nullptr, x.data(), n, 12000, &s, spots, 4, 4), -1);
    EXPECT_STREQ(api.last_error(nullptr), "no decoder");
    api.destroy(nullptr);

    kvdec_settings other = s;
    other.protocols = 16;
    EXPECT_EQ(api.decode(d, x.data(), n, 12000, &other, spots, 4), -1);
    EXPECT_STREQ(api.last_error(d), "no protocol selected");
    EXPECT_EQ(api.decode_recent(d, x.data(), n, 12000, &other, spots, 4, 4), -1);
    EXPECT_STREQ(api.last_error(d), "no protocol selected");
    for (int mask : unserved) {
        other.protocols = mask;
        EXPECT_EQ(api.decode(d, x.data(), n, 12000, &other, spots, 4), 0) << mask;
        EXPECT_STREQ(api.last_error(d), "");
    }

    other = s;
    other.known_only = 1;
    EXPECT_EQ(api.decode(d, x.data(), n, 12000, &other, spots, 4), -1);
    EXPECT_STREQ(api.last_error(d), "known_only needs a list of known callsigns (set_known)");

    // Shorter than one chip of 0.128 s.
    EXPECT_EQ(api.decode(d, x.data(), 1000, 12000, &s, spots, 4), short_block_fails ? -1 : 0);
    EXPECT_STREQ(api.last_error(d),
                 short_block_fails ? "block too short or invalid for decoding" : "");

    EXPECT_EQ(api.decode(d, x.data(), n, 12000, &s, nullptr, 0), 0);  // no room, no spots
    EXPECT_STREQ(api.last_error(d), "");
    api.destroy(d);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace libtest
