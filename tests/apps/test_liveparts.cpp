// kavrolive's library-free parts: the -p and -s parsers, -T, the pass
// schedule and frame-end window, UTC formatting and the seen table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "apps/liveiq.h"
#include "apps/liveparse.h"
#include "apps/livestate.h"

namespace {

// Both parsers take this as their display name. The tables below pin that only its first word
// selects an item: "opera" and "Opera" are accepted, while the full "OPERA 05" is refused.
constexpr const char* kOpera = "OPERA 05";  // a display name with a sub-mode word

// The mask is the OR of the items' bits: classic 1, kvs 2, kvl 4, pi4 8. The group kavro is 2 + 4
// = 6 and all is 1 + 2 + 4 = 7, without pi4, so "all,pi4" gives 15. A repeated item changes
// nothing. One trailing comma is allowed; a leading or doubled comma makes an empty item, which is
// refused.
TEST(LiveProtocols, ItemsOrTheirBits)
{
    struct Case {
        const char* list;
        int32_t mask;  // -1: refused
        // The item reported on refusal, "" for an empty one; rows that parse do not check it.
        const char* bad;
    } const cases[] = {
        {"classic", 1, ""},
        {"kvs", 2, ""},
        {"kvl", 4, ""},
        {"kavro", 6, ""},
        {"KAVRO", 6, ""},
        {"all", 7, ""},
        {"pi4", 8, ""},
        {"PI4", 8, ""},
        {"opera", 1, ""},
        {"OPERA", 1, ""},
        {"kvs,pi4", 10, ""},
        {"all,pi4", 15, ""},
        {"kvs,", 2, ""},
        {"kvs,kvs", 2, ""},
        {"kvs,,kvl", -1, ""},
        {"", -1, ""},
        {",", -1, ""},
        {"kvs,,", -1, ""},
        {",kvs", -1, ""},
        {"kvsx", -1, "kvsx"},
        {"kv", -1, "kv"},
        {"kvs,bogus,kvl", -1, "bogus"},
        {"OPERA 05", -1, "OPERA 05"},
        {"classic ", -1, "classic "},
        {"all,pi4,", 15, ""},
    };
    for (const auto& c : cases) {
        int32_t mask = 0;
        const char* bad = nullptr;
        // A length no row expects, so a refusal that leaves it unset cannot pass for an empty
        // item.
        size_t bad_len = 99;
        const int r = live_parse_protocols(c.list, kOpera, &mask, &bad, &bad_len);
        if (c.mask < 0) {
            ASSERT_EQ(r, -1) << c.list;
            // The item is not terminated where it ends: in "kvs,bogus,kvl" the pointer is at
            // "bogus,kvl" and only the length 5 cuts it off.
            EXPECT_EQ(std::string(bad, bad_len), c.bad) << c.list;
            // The item lies inside the list given.
            EXPECT_GE(bad, c.list);
            // The item may end at the list's terminator. For the list "" both bounds meet, so the
            // pointer must be the list itself with length 0.
            EXPECT_LE(bad + bad_len, c.list + std::strlen(c.list));
        } else {
            ASSERT_EQ(r, 0) << c.list;
            EXPECT_EQ(mask, c.mask) << c.list;
        }
    }
}

// The word for bit 1 is taken from the name passed in: with "BEACON", "beacon" selects it and
// "opera" becomes an unknown item.
TEST(LiveProtocols, OperaWordComesFromTheLibraryName)
{
    int32_t mask = 0;
    const char* bad = nullptr;
    size_t n = 0;
    EXPECT_EQ(live_parse_protocols("beacon", "BEACON", &mask, &bad, &n), 0);
    EXPECT_EQ(mask, 1);
    EXPECT_EQ(live_parse_protocols("opera", "BEACON", &mask, &bad, &n), -1);
    // An empty display name selects nothing; an empty item stays an error.
    EXPECT_EQ(live_parse_protocols("", "", &mask, &bad, &n), -1);
    // A null display name is accepted, and the other items still parse.
    EXPECT_EQ(live_parse_protocols("kvs", nullptr, &mask, &bad, &n), 0);
    EXPECT_EQ(mask, 2);
}

// Joins n copies with commas between them and appends the tail without a separator: n = 2 with
// tail "," gives "pause:1,pause:1,".
std::string repeat(const std::string& item, int n, const std::string& tail = "")
{
    std::string s;
    for (int k = 0; k < n; ++k)
        s += (k ? "," : "") + item;
    return s + tail;
}

// A refused sequence returns -1 but still delivers the items read before the bad one:
// "carrier:1,5" stores carrier with 1 s, then fails on "5", so good is 1. Seconds that are missing
// or unreadable come back as 0.
TEST(LiveSequence, ItemsKindsAndSeconds)
{
    struct Case {
        std::string seq;
        int result;  // item count, or -1
        int good;    // items read before a bad one
        std::vector<live_item> items;
    } const cases[] = {
        {"kvl,carrier:10,pause:5,classic",
         4,
         4,
         {{LIVE_ITEM_KVL, 0},
          {LIVE_ITEM_CARRIER, 10},
          {LIVE_ITEM_PAUSE, 5},
          {LIVE_ITEM_CLASSIC, 0}}},
        {"carrier:30", 1, 1, {{LIVE_ITEM_CARRIER, 30}}},
        {"carrier", 1, 1, {{LIVE_ITEM_CARRIER, 0}}},
        {"carrier:", 1, 1, {{LIVE_ITEM_CARRIER, 0}}},
        {"carrier:abc", 1, 1, {{LIVE_ITEM_CARRIER, 0}}},
        {"rest:2.5,PAUSE:0.5", 2, 2, {{LIVE_ITEM_REST, 2.5}, {LIVE_ITEM_PAUSE, 0.5}}},
        {"kvs,", 1, 1, {{LIVE_ITEM_KVS, 0}}},
        {"Opera:7,pi4,KVS:3",
         3,
         3,
         {{LIVE_ITEM_CLASSIC, 7}, {LIVE_ITEM_PI4, 0}, {LIVE_ITEM_KVS, 3}}},
        // The seconds stop at the item's end.
        {"carrier:1,5", -1, 1, {{LIVE_ITEM_CARRIER, 1}}},
        {"carrier:2:3", 1, 1, {{LIVE_ITEM_CARRIER, 2}}},
        {"", -1, 0, {}},
        {",", -1, 0, {}},
        {"kvs,,kvl", -1, 1, {{LIVE_ITEM_KVS, 0}}},
        {"kvs,,", -1, 1, {{LIVE_ITEM_KVS, 0}}},
        {":5", -1, 0, {}},
        {"kvs,tune:5", -1, 1, {{LIVE_ITEM_KVS, 0}}},
        {"cw", 1, 1, {{LIVE_ITEM_CW, 0}}},
        {"classic,CW:20", 2, 2, {{LIVE_ITEM_CLASSIC, 0}, {LIVE_ITEM_CW, 20}}},
        {"cwid", -1, 0, {}},
        {"pause:1,classic ", -1, 1, {{LIVE_ITEM_PAUSE, 1}}},
    };
    for (const auto& c : cases) {
        // The parser is given no array length, so the caller must provide LIVE_SEQ_MAX elements.
        live_item items[LIVE_SEQ_MAX];
        int good = -5;
        const int r = live_parse_sequence(c.seq.c_str(), kOpera, items, &good);
        EXPECT_EQ(r, c.result) << c.seq;
        // Fatal on purpose: good bounds the loop below, and a larger value would index past the
        // row's expected items.
        ASSERT_EQ(good, c.good) << c.seq;
        for (int k = 0; k < good; ++k) {
            EXPECT_EQ(items[k].kind, c.items[size_t(k)].kind) << c.seq << " item " << k;
            EXPECT_EQ(items[k].seconds, c.items[size_t(k)].seconds) << c.seq << " item " << k;
        }
    }
}

TEST(LiveSequence, SixtyFourItemsAtMost)
{
    live_item items[LIVE_SEQ_MAX];
    int good = 0;
    EXPECT_EQ(live_parse_sequence(repeat("pause:1", 64).c_str(), kOpera, items, &good), 64);
    // The trailing comma does not count as a 65th item.
    EXPECT_EQ(live_parse_sequence(repeat("pause:1", 64, ",").c_str(), kOpera, items, &good), 64);
    EXPECT_EQ(live_parse_sequence(repeat("pause:1", 65).c_str(), kOpera, items, &good), -1);
    // The items that fitted are still reported when the 65th is refused.
    EXPECT_EQ(good, 64);
    // The count pointer may be null, even when parsing fails.
    EXPECT_EQ(live_parse_sequence(repeat("pause:1", 200).c_str(), kOpera, items, nullptr), -1);
}

TEST(LiveSequence, FrameKinds)
{
    for (live_item_kind k : {LIVE_ITEM_CLASSIC, LIVE_ITEM_KVS, LIVE_ITEM_KVL, LIVE_ITEM_PI4})
        EXPECT_TRUE(live_item_is_frame(k));
    for (live_item_kind k : {LIVE_ITEM_CARRIER, LIVE_ITEM_PAUSE, LIVE_ITEM_REST})
        EXPECT_FALSE(live_item_is_frame(k));
}

TEST(LiveTime, HhmmssSixDigitsOfATimeOfDay)
{
    double s = -1;
    EXPECT_TRUE(live_parse_hhmmss("063000", &s));
    EXPECT_EQ(s, 6 * 3600.0 + 30 * 60.0);
    EXPECT_TRUE(live_parse_hhmmss("235959", &s));
    EXPECT_EQ(s, 86399.0);
    EXPECT_TRUE(live_parse_hhmmss("000000", &s));
    EXPECT_EQ(s, 0.0);
    // Wrong lengths, fields out of range, other characters: *s untouched.
    s = -1;
    for (const char* bad : {"0630", "0630000", "", "06300", "996099", "256199", "240000", "236000",
                            "235960", "ABCDEF", "12 456", "+12345", "-12345", "1234.5"}) {
        EXPECT_FALSE(live_parse_hhmmss(bad, &s)) << bad;
        EXPECT_EQ(s, -1) << bad;
    }
}

TEST(LiveTime, FormatAndMidnight)
{
    // 2026-12-21 06:30:00 UTC
    const double t = 1797834600.0;
    EXPECT_EQ(fmt_utc(t), "2026-12-21 06:30:00.0");
    // One decimal, rounded: 7.25 is exact in binary and the tie goes to the even digit, 7.2. In
    // the next case 0.96 carries into the seconds.
    EXPECT_EQ(fmt_utc(t + 7.25), "2026-12-21 06:30:07.2");
    EXPECT_EQ(fmt_utc(t + 0.96), "2026-12-21 06:30:01.0");
    EXPECT_EQ(fmt_utc(0.0), "1970-01-01 00:00:00.0");
    EXPECT_EQ(utc_midnight(t + 1234.5), t - 6.5 * 3600.0);
    // Midnight maps to itself, not to the day before.
    EXPECT_EQ(utc_midnight(t - 6.5 * 3600.0), t - 6.5 * 3600.0);
    EXPECT_GT(now_utc(), 1.7e9);
}

// The caller keeps the next slot, and pass_due moves it only when it returns true. The slot
// advances from the old slot, not from the time of the check: 103.05 gives 106, not 106.05, so
// small delays do not add up.
TEST(LiveSchedule, PassesEveryPeriodAndLatePassesNotCaughtUp)
{
    double next = 103.0;
    EXPECT_FALSE(pass_due(102.9, 3.0, &next));
    EXPECT_EQ(next, 103.0);
    EXPECT_TRUE(pass_due(103.05, 3.0, &next));
    EXPECT_EQ(next, 106.0);
    // Exactly on the new slot still keeps the rhythm.
    EXPECT_TRUE(pass_due(106.0, 3.0, &next));
    EXPECT_EQ(next, 109.0);
    // A pass that ran long: the check 8 s late runs one pass and schedules P later.
    EXPECT_TRUE(pass_due(117.0, 3.0, &next));
    // One period after slot 109 would be 112, already past at 117, so the schedule restarts from
    // the check: 117 + 3 = 120. The slots 109, 112 and 115 yield a single pass.
    EXPECT_EQ(next, 120.0);
    EXPECT_FALSE(pass_due(119.9, 3.0, &next));
}

// Later passes ask for the period plus 1 s, whatever the block length: 3 + 1 = 4 and 30 + 1 = 31.
TEST(LiveSchedule, FirstPassAsksForTheWholeBlock)
{
    EXPECT_EQ(pass_recent(true, 3.0, 31.5), 31.5);
    EXPECT_EQ(pass_recent(false, 3.0, 45.0), 4.0);
    EXPECT_EQ(pass_recent(false, 30.0, 45.0), 31.0);
}

// A match needs the same protocol, the same text and a time less than 5 s away in either
// direction: 995.1 is 4.9 s off and matches, 1005.0 is exactly 5 s off and does not.
TEST(LiveSeen, SameFrameWithinFiveSeconds)
{
    seen_entry seen[LIVE_SEEN_MAX];
    // The array is left uninitialised, so this count must start at 0; seen_add keeps it up to
    // date.
    int32_t n = 0;
    seen_add(seen, &n, 2, "DL1ABC", 1000.0);
    EXPECT_TRUE(seen_has(seen, n, 2, "DL1ABC", 1000.0));
    EXPECT_TRUE(seen_has(seen, n, 2, "DL1ABC", 1004.9));
    EXPECT_TRUE(seen_has(seen, n, 2, "DL1ABC", 995.1));
    EXPECT_FALSE(seen_has(seen, n, 2, "DL1ABC", 1005.0));
    EXPECT_FALSE(seen_has(seen, n, 2, "DL1ABC", 1006.0));  // 6 s later: printed again
    EXPECT_FALSE(seen_has(seen, n, 4, "DL1ABC", 1000.0));  // another protocol
    EXPECT_FALSE(seen_has(seen, n, 2, "dl1abc", 1000.0));  // exact text
    EXPECT_FALSE(seen_has(seen, n, 2, "DL1AB", 1000.0));
}

// The sixteen characters are stored as their first eleven, and a lookup by those eleven finds the
// entry.
TEST(LiveSeen, CallsignCutToElevenCharacters)
{
    seen_entry seen[LIVE_SEEN_MAX];
    int32_t n = 0;
    seen_add(seen, &n, 8, "ABCDEFGHIJKLMNOP", 5.0);
    EXPECT_STREQ(seen[0].call, "ABCDEFGHIJK");
    EXPECT_TRUE(seen_has(seen, n, 8, "ABCDEFGHIJK", 5.0));
}

// Names differ and times lie 100 s apart, so no lookup can succeed through a neighbouring entry.
TEST(LiveSeen, QueueOfTheLast256)
{
    seen_entry seen[LIVE_SEEN_MAX];
    int32_t n = 0;
    auto call = [](int k) { return "K" + std::to_string(k); };
    for (int k = 0; k < LIVE_SEEN_MAX; ++k)
        seen_add(seen, &n, 1, call(k).c_str(), 100.0 * k);
    EXPECT_EQ(n, LIVE_SEEN_MAX);
    EXPECT_TRUE(seen_has(seen, n, 1, "K0", 0.0));
    // The 257th drops the oldest; the others move down, in order.
    seen_add(seen, &n, 1, "K256", 25600.0);
    // A full table keeps its count: adding shifts the entries down by one and writes the new one
    // last.
    EXPECT_EQ(n, LIVE_SEEN_MAX);
    EXPECT_FALSE(seen_has(seen, n, 1, "K0", 0.0));
    EXPECT_STREQ(seen[0].call, "K1");
    EXPECT_STREQ(seen[LIVE_SEEN_MAX - 1].call, "K256");
    for (int k = 1; k <= LIVE_SEEN_MAX; ++k)
        EXPECT_TRUE(seen_has(seen, n, 1, call(k).c_str(), 100.0 * k)) << k;
}

// kavrolive -i: the rate the capture is told and the rate the decoders get.
// Rates that the capture's own decimation brings to one of factors 2, 3, 5, 7
// keep it; 192 and 384 kHz (D 17 and 34: 11294 Hz) are told D x 11025 Hz for
// a D that divides them.
TEST(LiveFileRate, ToldAndDecoded)
{
    struct Case {
        int rate, told, decoded;
    } const cases[] = {
        {8000, 8000, 8000},      {11025, 11025, 11025},   {12000, 12000, 12000},
        {16000, 16000, 16000},   {22050, 22050, 11025},   {44100, 44100, 11025},
        {48000, 48000, 12000},   {96000, 96000, 12000},   {100000, 88200, 12500},
        {176400, 176400, 11025}, {192000, 176400, 12000}, {352800, 352800, 11025},
        {384000, 352800, 12000}, {7999, 7999, 7999},      {384001, 384001, 11294},
        {11111, 11111, 11111},  // prime: nothing helps, the decoders say so
    };
    for (const Case& c : cases) {
        const live_file_rate r = live_file_rate_for(c.rate);
        EXPECT_EQ(r.told, c.told) << c.rate;
        EXPECT_EQ(r.decoded, c.decoded) << c.rate;
        // What the capture makes of the rate it is told (kvaudio.h): D = told / 11025.
        const int d = std::max(1, r.told / 11025);
        if (r.told != c.rate) {
            EXPECT_EQ(c.rate % d, 0) << c.rate;
            EXPECT_EQ(c.rate / d, r.decoded) << c.rate;
        }
    }
}

}  // namespace

TEST(LiveIq, TileBudgetHalvedWhenLateWonBackWhenQuick)
{
    // A pass later than its period halves the tiles (down to the floor); one
    // within three quarters of it doubles them (up to the default); in
    // between nothing changes.
    struct Step {
        double pass_s;
        int tiles;
        bool changed;
    } const steps[] = {
        {2.5, LIVE_IQ_TILES, false},  // within the period, not quick: as it was
        {0.5, LIVE_IQ_TILES, false},  // quick, but already at the default
        {3.5, 20, true},
        {4.0, 10, true},
        {3.1, LIVE_IQ_TILES_MIN, true},
        {9.0, LIVE_IQ_TILES_MIN, false},  // at the floor
        {3.0, LIVE_IQ_TILES_MIN, false},  // exactly the period is not late
        {2.2, 10, true},
        {2.25, 10, false},  // three quarters exactly is not quick
        {1.0, 20, true},
        {0.1, LIVE_IQ_TILES, true},
    };
    live_iq_budget b;
    for (const Step& s : steps) {
        EXPECT_EQ(b.after_pass(s.pass_s, 3.0), s.changed) << s.pass_s;
        EXPECT_EQ(b.tiles, s.tiles) << s.pass_s;
    }
}

TEST(LiveIq, ALatePassAsksForTheFramesSinceTheLastOne)
{
    const double t = 1798761600.0;
    struct Case {
        double recent, block, now, last, want;
    } const cases[] = {
        {4.0, 45.0, t + 3.0, t, 4.0},    // on time: P + 1
        {4.0, 45.0, t + 2.5, t, 4.0},    // early: never less
        {4.0, 45.0, t + 7.2, t, 8.2},    // late: the gap and a second
        {4.0, 45.0, t + 90.0, t, 45.0},  // at most the block
        {4.0, 45.0, t + 3.0, NAN, 4.0},  // no pass before
        {45.0, 45.0, t + 3.0, t, 45.0},  // the first pass's whole block stays
    };
    for (const Case& c : cases)
        EXPECT_NEAR(live_iq_recent(c.recent, c.block, c.now, c.last), c.want, 1e-6) << c.now - t;
}

TEST(LiveIq, OffsetFromTheNearestMinuteAndTheMedianClock)
{
    const double t = 1798761600.0;  // a whole minute
    EXPECT_DOUBLE_EQ(live_minute_offset(t + 1.5), 1.5);
    EXPECT_DOUBLE_EQ(live_minute_offset(t - 2.0), -2.0);
    EXPECT_DOUBLE_EQ(live_minute_offset(t + 60.0 - 0.25), -0.25);
    EXPECT_DOUBLE_EQ(live_minute_offset(t + 29.0), 29.0);

    live_clock c;
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.median(), 0.0);
    c.add(3.0);
    EXPECT_EQ(c.median(), 3.0);
    c.add(-1.0);
    EXPECT_EQ(c.median(), 1.0);  // the mean of the middle two
    c.add(0.5);
    EXPECT_EQ(c.median(), 0.5);  // an outlier does not pull it
    // Only the last LIVE_CLOCK_FRAMES count: the three above are forgotten.
    for (int k = 0; k < LIVE_CLOCK_FRAMES; ++k)
        c.add(2.0);
    EXPECT_EQ(c.count(), static_cast<size_t>(LIVE_CLOCK_FRAMES));
    EXPECT_EQ(c.median(), 2.0);
}

TEST(LiveIq, HalfBandLeavesTheEdges)
{
    EXPECT_DOUBLE_EQ(live_iq_half_band(48000), 21600.0);
    EXPECT_DOUBLE_EQ(live_iq_half_band(192000), 86400.0);
}
