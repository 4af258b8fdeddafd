// CW identification: Morse tables, unit counts and the segments of a CW step.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tx_fixture.h"

using namespace txtest;

// Lengths 1 to 4 give 2 + 4 + 8 + 16 = 30 codes, and dropping four leaves 26. A duplicate in the
// table would shrink its set below 26, so equality also proves that no two letters share a code.
TEST(CwTables, LettersAreTheCodesOfUpToFourElementsButFour)
{
    // The 26 letters are exactly the 30 codes of 1..4 elements without ..-- .-.- ---. ----
    std::set<std::string> all;
    for (int len = 1; len <= 4; ++len)
        for (int m = 0; m < (1 << len); ++m) {
            std::string c;
            // Reads m from its top bit down, 1 as a dash, keeping leading zeros as dots: len 2
            // with m = 1 gives ".-", while len 3 with m = 1 gives "..-".
            for (int b = len - 1; b >= 0; --b)
                c += (m >> b) & 1 ? '-' : '.';
            all.insert(c);
        }
    for (const char* unused : {"..--", ".-.-", "---.", "----"})
        all.erase(unused);
    std::set<std::string> letters(az, az + 26);
    EXPECT_EQ(letters, all);
    // The set alone would not notice two letters swapped (A and N, say).
    const char* const itu[26] = {".-",   "-...", "-.-.", "-..",  ".",    "..-.", "--.",
                                 "....", "..",   ".---", "-.-",  ".-..", "--",   "-.",
                                 "---",  ".--.", "--.-", ".-.",  "...",  "-",    "..-",
                                 "...-", ".--",  "-..-", "-.--", "--.."};
    for (int i = 0; i < 26; ++i)
        EXPECT_STREQ(az[i], itu[i]) << (char)('A' + i);
}

TEST(CwTables, DigitsFollowTheFivePattern)
{
    for (int d = 0; d < 10; ++d) {
        // For example, 3 has three dots and then two dashes ("...--"), while 7 has 10 - 7 = 3 dots
        // after two dashes ("--...").
        const int dots = d <= 5 ? d : 10 - d;  // 1..5 lead with dots, 6..9 and 0 with dashes
        std::string want = d >= 1 && d <= 5 ? std::string(dots, '.') + std::string(5 - dots, '-')
                                            : std::string(5 - dots, '-') + std::string(dots, '.');
        if (d == 0)
            want = "-----";
        EXPECT_EQ(d09[d], want) << d;
    }
}

TEST(CwWalk, UnitCounts)
{
    // A dot is 1 unit, a dash 3, the gap inside a character 1, between characters 3, between words
    // 7. So "AB" is 5 + 3 + 9 = 17 and "A B" is 5 + 7 + 9 = 21. A run of spaces counts as one word
    // gap, and leading or trailing spaces add nothing. Text with nothing to key, or with a
    // character outside the tables, gives -1.
    const std::pair<const char*, int> cases[] = {
        {"e", 1},     {"E", 1},
        {"/", 13},    {"AB", 17},
        {"ab", 17},   {"A B", 21},
        {"A  B", 21}, {" A", 5},
        {"A ", 5},    {"   A   ", 5},
        {"T", 3},     {"0", 19},
        {"5", 9},     {"SOS", 5 + 3 + 11 + 3 + 5},
        {"", -1},     {"   ", -1},
        {"A-B", -1},  {"K1ABC.", -1},
        {"A\tB", -1},
    };
    for (const auto& [text, units] : cases) {
        const kvl_step s = cw(text);
        EXPECT_EQ(cw_walk(&s, nullptr, nullptr), units) << '"' << text << '"';
    }
    EXPECT_EQ(cw_walk(nullptr, nullptr, nullptr), -1);
}

TEST(CwWalk, ReadsAtMostThirtyTwoCharacters)
{
    kvl_step s = cw("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE");  // 32 E, no NUL in the field
    // Without an 'E' in the last place the walk could stop at a NUL, and the character limit would
    // go untested.
    ASSERT_EQ(s.text[31], 'E');
    EXPECT_EQ(cw_walk(&s, nullptr, nullptr), 32 + 31 * 3);
    // The transmitter keeps 31 of them.
    auto tx = make_tx();
    const kvl_tx_settings st = settings();
    ASSERT_EQ(kvtx_start(tx.get(), &st, &s, 1), 0);
    kvl_tx_report r;
    kvtx_status(tx.get(), &r);
    // At 0.1 s per unit, 31 E and 30 gaps make 121 units, so the expected total is 12.105 s.
    EXPECT_NEAR(r.total, (31 + 30 * 3) * 0.1 + 0.005, 1e-9);
}

TEST(CwWalk, CallbackSeesElementsAndGaps)
{
    struct Event {
        int key;
        double start, length;
    };
    std::vector<Event> ev;
    auto record = [](void* ctx, int key, double start, double length) {
        static_cast<std::vector<Event>*>(ctx)->push_back({key, start, length});
        return 0;
    };
    const kvl_step s = cw("N E");
    ASSERT_EQ(cw_walk(&s, record, &ev), 3 + 1 + 1 + 7 + 1);
    // Gaps are reported too, with key 0, and each event starts where the one before ended. Times
    // are in units and are small whole numbers, so exact comparison of the doubles holds.
    const std::vector<Event> want = {{1, 0, 3}, {0, 3, 1}, {1, 4, 1}, {0, 5, 7}, {1, 12, 1}};
    ASSERT_EQ(ev.size(), want.size());
    for (size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].key, want[i].key) << i;
        EXPECT_EQ(ev[i].start, want[i].start) << i;
        EXPECT_EQ(ev[i].length, want[i].length) << i;
    }

    int calls = 0;
    // A nonzero return stops the walk. "N E" has five events, so a count of 3 shows that none
    // followed the refusal.
    auto refuse_third = [](void* ctx, int, double, double) {
        return ++*static_cast<int*>(ctx) == 3 ? 1 : 0;
    };
    EXPECT_EQ(cw_walk(&s, refuse_third, &calls), -1);
    EXPECT_EQ(calls, 3);  // aborted at once
}

TEST(CwSegments, TextAAfterAPause)
{
    auto tx = make_tx();
    const kvl_tx_settings st = settings(8000, 0.005, 0.5, 1000);
    std::vector<kvl_step> v = {pause(0.5), cw("A", 20), carrier(0.1)};
    // Differs from the 1000 Hz in the settings, so the checks below can tell the step's own tone
    // from the common one.
    v[1].tone = 700;
    ASSERT_EQ(kvtx_start(tx.get(), &st, v.data(), 3), 0);
    const double unit = 1.2 / 20;  // 0.06 s = 480 samples
    ASSERT_EQ(tx->segs.size(), 5u);
    const int64_t t = 4000;
    // The pause lasts 0.5 s * 8000 = 4000 samples. The dot starts there, its gap 480 later, the
    // dash at 4960, and the carrier at 4000 + 2400 = 6400, where the dash ends.
    const struct {
        int64_t start;
        float level;
    } want[] = {{0, 0.f}, {t, 1.f}, {t + 480, 0.f}, {t + 960, 1.f}, {t + 5 * 480, 1.f}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tx->segs[i].start, want[i].start) << i;
        EXPECT_EQ(tx->segs[i].level, want[i].level) << i;
        EXPECT_EQ(tx->segs[i].symbol, -1) << i;
    }
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(tx->segs[i].step, 1);
        EXPECT_EQ(tx->segs[i].freq, 700.f);
    }
    EXPECT_EQ(tx->segs[4].freq, 1000.f);
    EXPECT_NEAR(kvtx_step_seconds(&v[1]), 5 * unit, 1e-12);
    // The dash's tone is up for 3 units, then the carrier follows at once: the length is exact.
    EXPECT_EQ(render_all(tx.get()).size(), (size_t)(t + 5 * 480 + 800 + 40));
}

TEST(CwSegments, EmitUsesTheContext)
{
    auto tx = make_tx();
    tx->settings.rate = 12000;
    // With a step start of 2.0 s and 0.1 s units, unit 3 falls at 2.3 s * 12000 = sample 27600 and
    // unit 4 at 2.4 s, sample 28800.
    cw_context ctx{tx.get(), 2.0, 0.1, 650.0, 5};
    ASSERT_EQ(cw_emit(&ctx, 1, 3.0, 1.0), 0);
    ASSERT_EQ(cw_emit(&ctx, 0, 4.0, 7.0), 0);
    ASSERT_EQ(tx->segs.size(), 2u);
    EXPECT_EQ(tx->segs[0].start, 27600);
    EXPECT_EQ(tx->segs[0].level, 1.f);
    EXPECT_EQ(tx->segs[0].freq, 650.f);
    EXPECT_EQ(tx->segs[0].step, 5);
    EXPECT_EQ(tx->segs[0].symbol, -1);
    EXPECT_EQ(tx->segs[1].start, 28800);
    EXPECT_EQ(tx->segs[1].level, 0.f);
}
