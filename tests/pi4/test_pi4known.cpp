// PI4 known-message search on simulated recordings: frames below the blind
// threshold found as deep spots, frames the blind pass decoded not repeated,
// other frames not taken for a known message, noise, and the threshold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvpipe.h"
#include "pi4/pi4known.h"
#include "pi4/pi4pipe.h"
#include "proto/kvproto.h"
#include "sim/support/pi4_sim.h"
#include "support/sim_recording.h"

using namespace pi4test;

namespace {

struct Frame {
    const char* message;
    double start_s, nominal_hz, snr_db;
};

kvsim::Recording render_frames(const std::vector<Frame>& frames, double seconds, uint64_t seed)
{
    std::vector<kvsim::Signal> sig;
    for (const Frame& f : frames)
        sig.push_back(simrec::signal(frame_step(f.message), f.snr_db, f.nominal_hz, f.start_s));
    return simrec::render(simrec::config(PI4_RATE, seconds, false, seed), sig);
}

// Names as the decoder object holds them.
struct Names {
    std::vector<std::array<char, 12>> v;
    explicit Names(const std::vector<std::string>& names)
    {
        for (const std::string& n : names) {
            std::array<char, 12> a{};
            std::snprintf(a.data(), a.size(), "%s", n.c_str());
            v.push_back(a);
        }
    }
    const char (*data() const)[12] { return reinterpret_cast<const char(*)[12]>(v.data()); }
    int size() const { return static_cast<int>(v.size()); }
};

std::vector<kv_spot> decode(const kvsim::Recording& rec, const Names& names, bool deep = true,
                            bool known_only = false, double end_min = -1e9, double end_max = -1)
{
    kv_params p;
    kv_params_default(&p);
    p.end_min = end_min;
    p.end_max = end_max;
    p.protocols = KV_PROTO_PI4;
    p.known_names = names.data();
    p.known_names_count = names.size();
    p.deep_search = deep;
    p.known_only = known_only;
    p.diag = std::getenv("PI4_DIAG") != nullptr;
    std::vector<kv_spot> spots(16);
    const int n = kv_decode_real(kv_table_pi4(), rec.x.data(), static_cast<int64_t>(rec.x.size()),
                                 rec.rate, &p, spots.data(), 16);
    EXPECT_GE(n, 0);
    spots.resize(static_cast<size_t>(std::max(n, 0)));
    return spots;
}

const std::vector<std::string> kOthers = {"G4JNT",   "OZ7IT", "SM6XYZ", "VK2AB",
                                          "K1ABC/P", "/JO22", "PA0ABC", "F5XYZ"};

Names with(const std::vector<std::string>& extra)
{
    std::vector<std::string> n = kOthers;
    n.insert(n.end(), extra.begin(), extra.end());
    return Names(n);
}

}  // namespace

// Below the blind threshold: the blind pass finds nothing, the known search
// the frame, as a deep spot with its start, frequency and level.
TEST(Pi4Known, FindsFramesTheBlindPassMisses)
{
    struct Case {
        Frame frame;
        const char* call;
        const char* locator;
    } const cases[] = {
        {{"DL1ABC", 6.0, 870.0, -26.0}, "DL1ABC", ""},
        {{"/JO65FR", 12.5, 700.0, -26.0}, "", "JO65FR"},
        {{"PA3FXB/P", 0.0, 800.0, -25.5}, "PA3FXB/P", ""},
        {{"QRZ", 19.0, 760.0, -25.5}, "QRZ", ""},  // not a callsign: taken as it stands
    };
    uint64_t seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.message);
        const auto rec = render_frames({c.frame}, 45.0, seed++);
        EXPECT_TRUE(decode(rec, Names({})).empty());
        EXPECT_TRUE(decode(rec, with({c.frame.message}), false).empty());  // deep search off
        const auto spots = decode(rec, with({c.frame.message}));
        ASSERT_EQ(spots.size(), 1u);
        const kv_spot& s = spots[0];
        EXPECT_STREQ(s.call, c.call);
        EXPECT_STREQ(s.locator, c.locator);
        EXPECT_EQ(s.deep, 1);
        EXPECT_EQ(s.protocol, KV_PROTO_PI4);
        EXPECT_EQ(s.chips, 146);
        EXPECT_NEAR(s.dt, c.frame.start_s, 0.01);
        EXPECT_NEAR(s.freq, c.frame.nominal_hz, 1.0);
        EXPECT_NEAR(s.snr, c.frame.snr_db, 2.5);
        EXPECT_GT(s.z, 6.0);
    }
}

// A frame the blind pass decoded is reported once, blind; a weak known frame
// beside it is added; known_only keeps the known messages only.
TEST(Pi4Known, BlindSpotsComeFirst)
{
    const auto rec = render_frames({{"G4JNT", 2.0, 800.0, -15.0},
                                    {"DL1ABC", 33.0, 760.0, -26.0},
                                    {"PA3FXB", 64.0, 880.0, -15.0}},
                                   90.0, 310);
    const auto spots = decode(rec, with({"DL1ABC"}));
    ASSERT_EQ(spots.size(), 3u);
    EXPECT_STREQ(spots[0].call, "G4JNT");
    EXPECT_EQ(spots[0].deep, 0);
    EXPECT_STREQ(spots[1].call, "DL1ABC");
    EXPECT_EQ(spots[1].deep, 1);
    EXPECT_STREQ(spots[2].call, "PA3FXB");
    EXPECT_EQ(spots[2].deep, 0);

    const auto only = decode(rec, with({"DL1ABC"}), true, true);
    ASSERT_EQ(only.size(), 2u);
    EXPECT_STREQ(only[0].call, "G4JNT");
    EXPECT_STREQ(only[1].call, "DL1ABC");
}

// Every PI4 frame carries the same sync tones, so a frame of an unknown
// message raises the statistic of every known one; its data tones do not
// follow a known message, and no spot comes out. Here the frame carries no
// callsign, so the blind pass gives nothing either.
TEST(Pi4Known, OtherFramesAreNotTakenForKnownOnes)
{
    for (double snr : {-20.0, -14.0}) {
        const auto rec = render_frames({{"ABCDEFGH", 5.0, 800.0, snr}}, 45.0, 320);
        EXPECT_TRUE(decode(rec, with({"DL1ABC", "PA3FXB"})).empty()) << snr;
    }
}

// A strong frame just before the window of starts: the blind pass does not
// search it, and the known message shifted into the window (its tones agree
// with the frame's on a quarter of the symbols) is not taken for a frame.
TEST(Pi4Known, ShiftedCopiesAreNotFrames)
{
    for (double snr : {-20.0, -12.0, -6.0}) {
        const auto rec = render_frames({{"G4JNT", 3.0, 800.0, snr}}, 40.0, 325);
        EXPECT_TRUE(decode(rec, with({"PA3FXB"}), true, false, 30.0, 40.0).empty()) << snr;
        EXPECT_EQ(decode(rec, with({"PA3FXB"}), true, false, 20.0, 40.0).size(), 1u) << snr;
    }
}

// The statistics that confirm a hit, on one strong frame: the frame's own
// message has its data tones as strong as its sync tones and nothing on the
// tones it leaves unused; another message at the same place agrees on the
// sync tones only; the message two symbols late leaves energy on its unused
// tones.
TEST(Pi4Known, RefinementMeasuresTheTones)
{
    const auto rec = render_frames({{"DL1ABC", 4.0, 800.0, -18.0}}, 40.0, 340);
    const std::vector<float> xf(rec.x.begin(), rec.x.end());
    const Names names({"DL1ABC", "PA3FXB"});
    pi4_known_msg m[2];
    ASSERT_EQ(pi4_known_messages(names.data(), 2, m), 2);
    auto refine = [&](int known, double t) {
        pi4_known_hit h{};
        h.known = known;
        h.t = t;
        h.f0 = 800.0 + PI4_OFFSET_HZ;
        EXPECT_EQ(pi4_known_refine(xf.data(), static_cast<int64_t>(xf.size()), m[known], &h), 0);
        return h;
    };
    const pi4_known_hit own = refine(0, 4.0 + 0.004);
    EXPECT_NEAR(own.t, 4.0, 0.002);
    EXPECT_NEAR(own.f0, 800.0 + PI4_OFFSET_HZ, 0.3);
    EXPECT_GT(own.zd, 20.0);
    EXPECT_GT(own.zd, 0.8 * own.zs);
    EXPECT_LT(std::fabs(own.zi), 3.0);
    const pi4_known_hit other = refine(1, 4.0);
    EXPECT_GT(other.zs, 20.0);
    EXPECT_LT(other.zd, 0.5 * other.zs);
    const pi4_known_hit late = refine(0, 4.0 + 2.0 / 6.0);
    EXPECT_GT(late.zi, 3.0);

    pi4_known_hit outside{};
    outside.t = 40.0 - 146.0 / 6.0 + 0.1;
    outside.f0 = 682.8;
    EXPECT_EQ(pi4_known_refine(xf.data(), static_cast<int64_t>(xf.size()), m[0], &outside), -1);
}

// Noise only, 16 known messages: nothing.
TEST(Pi4Known, NoiseGivesNoSpots)
{
    const Names names =
        with({"DL1ABC", "PA3FXB", "/JO65", "M0XYZ", "EA8AB", "W1AW", "JA1XYZ", "ZL2ABC"});
    for (uint64_t seed = 330; seed < 334; ++seed) {
        const auto rec = render_frames({}, 45.0, seed);
        EXPECT_TRUE(decode(rec, names).empty()) << seed;
    }
}

TEST(Pi4Known, MessagesAndThreshold)
{
    const Names names({"DL1ABC", "/JO65FR", "ABCDEFGHI", "dl1abc", "DL-1", "", "Q"});
    pi4_known_msg m[7];
    ASSERT_EQ(pi4_known_messages(names.data(), names.size(), m), 3);
    EXPECT_STREQ(m[0].text, "DL1ABC");
    EXPECT_STREQ(m[1].text, "/JO65FR");
    EXPECT_STREQ(m[2].text, "Q");
    uint8_t want[PI4_SYMBOLS];
    pi4_make_symbols("/JO65FR", want);
    EXPECT_EQ(std::memcmp(m[1].symbols, want, PI4_SYMBOLS), 0);
    EXPECT_EQ(pi4_known_messages(nullptr, 3, m), 0);

    // Half the chance at the median, 146 / 2336 of the frame's energy.
    EXPECT_NEAR(pi4_known_threshold(1, 0.5), 146.0 / 2336.0, 2e-4);
    const double t1 = pi4_known_threshold(1e6, 1e-4);
    EXPECT_GT(t1, pi4_known_threshold(1e5, 1e-4));
    EXPECT_LT(t1, pi4_known_threshold(1e7, 1e-4));
    EXPECT_EQ(pi4_known_threshold(1e6, 0), pi4_known_threshold(1e6, 1e-6));
    EXPECT_EQ(pi4_known_threshold(0, 0.5), pi4_known_threshold(1, 0.5));

    // Nothing to search.
    std::vector<double> x(PI4_RATE * 30, 0.0);
    std::vector<float> xf(x.size(), 0.0f);
    pi4_known_hit hits[4];
    double thr = -1;
    EXPECT_EQ(
        pi4_known_search(x.data(), xf.data(), 1000, 0, 1, 682.8, 150, m, 3, 1e-4, hits, 4, &thr),
        0);
    EXPECT_EQ(pi4_known_search(x.data(), xf.data(), static_cast<int64_t>(x.size()), 2, 1, 682.8,
                               150, m, 3, 1e-4, hits, 4, &thr),
              0);
    EXPECT_EQ(pi4_known_search(x.data(), xf.data(), static_cast<int64_t>(x.size()), 0, 5, 682.8,
                               -10, m, 3, 1e-4, hits, 4, &thr),
              0);
    EXPECT_EQ(pi4_known_search(x.data(), xf.data(), static_cast<int64_t>(x.size()), 0, 5, 682.8,
                               150, m, 0, 1e-4, hits, 4, &thr),
              0);
    // Silence: searched, no energy, no hit.
    EXPECT_EQ(pi4_known_search(x.data(), xf.data(), static_cast<int64_t>(x.size()), 0, 5, 682.8,
                               150, m, 3, 1e-4, hits, 4, &thr),
              0);
    EXPECT_GT(thr, 146.0 / 2336.0);
}

// A band of other stations: OPERA, KVS and KVL frames, a PI4 frame of an
// unlisted message and a weak listed OPERA frame. The listed PI4 messages
// are not sent; their search once took the OPERA frame on one of its tones
// (and the PI4 frame's leakage on another) for DL1ABC's PI4 frame.
TEST(Pi4Known, OtherStationsFramesAreNotKnownFrames)
{
    std::vector<kvsim::Signal> sig;
    sig.push_back(simrec::opera_signal("DL1ABC", 0.5, -19.0, 1500.0, 2.0));
    sig.push_back(simrec::kavro_signal("G4JNT", "", -19.0, 1350.0, 4.0));
    sig.push_back(simrec::kavro_signal("OK1XYZ", "JN79", -19.0, 1650.0, 6.0));
    sig.push_back(simrec::signal(frame_step("PA3FXB"), -19.0, 800.0, 10.0));
    sig.push_back(simrec::opera_signal("K1ABC", 0.5, -26.0, 1560.0, 12.0));
    auto rec = simrec::render(simrec::config(PI4_RATE, 60.0, false, 41), sig);
    const Names listed({"K1ABC", "DL1ABC"});
    const auto spots = decode(rec, listed);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_STREQ(spots[0].call, "PA3FXB");
    EXPECT_EQ(spots[0].deep, 0);
    // The live program's pass of the first 45 s, frames ending in its last 4 s.
    rec.x.resize(45 * PI4_RATE);
    EXPECT_TRUE(decode(rec, listed, true, false, 41.0, 45.0).empty());
}

// Weak frames of other stations' messages near a listed message's place, a
// strong frame 7 Hz away that runs past the end of the recording (so the blind
// pass does not decode it) and a strong carrier beside the tones, from the
// interference suite (bench/known_interference pi4). Every frame shares the
// sync bits, so each lifts the statistic of every listed message; the known
// search once printed a listed message there. A weak listed frame among them
// may be found, nothing else.
TEST(Pi4Known, WeakFramesOfOtherStationsAreNotKnownFrames)
{
    struct Case {
        uint64_t seed;
        std::vector<Frame> frames;
        double carrier_db, carrier_hz, carrier_s;  // a 35 s carrier (-99: none)
        std::string listed;                        // the 16 names
        std::string present;                       // a listed frame among the frames, or ""
    };
    const std::vector<Case> cases = {
        {810100004,
         {{"I1RY", 15.313028, 857.007180, -25.610810}},
         -99,
         0,
         0,
         "RR8H F5M /CK60GR N6ARY /BC31JM G2VQ BX8ZA N8ZF/P F5TRF N8Y I1FJG K2C K1E XT4U ZD6W XG2G",
         ""},
        {810400017,
         {{"VM5WY", 15.095180, 843.525041, -25.501730},
          {"OE7NX", 0.062668, 849.519764, -24.298071}},
         -99,
         0,
         0,
         "S97XJ TD4MY TQ6L/P GR5NSX P59CU PN0TG /GN28NC I2NSC D81EAJ/P J83J /CR36 XD2BPH/P CM7O/P "
         "ID1BTP /LF10AH GR3EDX/P",
         ""},
        {810150000,
         {{"BW0M", 13.504117, 896.402688, -24.974443}, {"OW3YX/P", 16.256603, 893.777817, -27.0}},
         -99,
         0,
         0,
         "J36HZ YI2ZY OW3YX/P F6XB OC0COG JO1XRP KO5NM/P A36AST I8Q FU9MCQ/P S77ES E52CPW SD7X "
         "/EH52 JX2EQY VW7EUD",
         "OW3YX/P"},
        {810400021,
         {{"NE6LC", 3.428200, 813.815374, -26.647987},
          {"H83RT", 17.703620, 812.541515, -26.126660}},
         -99,
         0,
         0,
         "BZ0GAC/P W9ZX C98GDO JO8OTX/P PE8R/P GN2E YB5E/P J56WM WG8K/P /GQ50EV JQ9FA D69C "
         "PN1OH FW3Y S22CHT NR6B",
         ""},
        {810450041,
         {{"D32ZI", 4.553094, 765.010435, -24.240758},
          {"YX4L/P", 2.059701, 769.093777, -26.756480},
          {"/IR28XS", 4.895404, 767.335761, -27.0}},
         -99,
         0,
         0,
         "OY7WZY /JO61 /IR28XS G2NNC YP4K OQ9EZK AV1T/P XO0XIK /QK53RG OY1OR I0YKV BK6PF L84Y "
         "LS8EG C64H FN0C/P",
         "/IR28XS"},
        {810050037,
         {{"/FL41", 26.467916, 868.081726, -12.903773}, {"R4T", 14.395708, 866.461457, -27.0}},
         -99,
         0,
         0,
         "/IJ49 JH7HT R4T T39VGY W5I /NK15SH E66IZT/P NJ4WEM W6RP UM7AI A57U W9BS VF8S R4VUJ "
         "TD2D E21QEY/P",
         "R4T"},
        {810750012,
         {{"IS1S/P", 8.907760, 881.589786, -27.0}},
         4.980006,
         1470.053309,
         0.975616,
         "/RM43 JM2QHF IS1S/P HH1J/P /FI53 I4SQH FY9NG/P S72TJA I7NR/P OQ7C Z38ZCL L72O "
         "N7SGF DI9YNE /DO71 IA3K",
         "IS1S/P"},
    };
    for (const Case& c : cases) {
        std::vector<kvsim::Signal> sig;
        if (c.carrier_db > -99) {
            kvsim::Signal carrier = simrec::carrier(c.carrier_db, c.carrier_hz, 35.0);
            carrier.start_s = c.carrier_s;
            sig.push_back(carrier);
        }
        for (const Frame& f : c.frames)
            sig.push_back(simrec::signal(frame_step(f.message), f.snr_db, f.nominal_hz, f.start_s));
        const auto rec = simrec::render(simrec::config(PI4_RATE, 45.0, false, c.seed), sig);
        std::vector<std::string> names;
        for (size_t at = 0; at < c.listed.size();) {
            const size_t end = std::min(c.listed.find(' ', at), c.listed.size());
            names.push_back(c.listed.substr(at, end - at));
            at = end + 1;
        }
        for (const kv_spot& s : decode(rec, Names(names))) {
            const std::string text = s.call[0] ? s.call : "/" + std::string(s.locator);
            EXPECT_EQ(text, c.present)
                << c.seed << ": " << text << " at " << s.dt << " s, " << s.freq << " Hz";
        }
    }
}
