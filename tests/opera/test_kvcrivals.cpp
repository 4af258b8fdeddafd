// Rivals that once fooled the known-noise deep search (-A) and its coherent
// mode (-H): scenes of the interference suite (bench/deep_interference) where
// another station's weak OPERA frame, two of them, or a KVS or KVL frame lay
// within a few hertz and a listed callsign that was not sent came out. Each
// must now give no spot, every way of the deep search.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kvcpass_support.h"

using namespace kvcpass_test;

namespace {

struct Sent {
    const char* call;     // OPERA, KVS, KVL: the callsign; a keyed carrier: its chips, "0"/"1"
    const char* locator;  // "": OPERA; nullptr: KVS; "keyed": a keyed carrier; else KVL
    double snr_db, freq, start;
};

struct Scene {
    const char* what;
    uint64_t seed;
    std::vector<Sent> sent;
    std::vector<const char*> listed;  // 16, none of them sent in OPERA
};

// 239 chips of 0.128 s keyed on and off, as the suite's keyed carrier.
kvsim::Signal keyed_signal(const Sent& s)
{
    kvl_step step{};
    step.kind = KVL_STEP_FRAME;
    step.count = 239;
    step.symbol_seconds = 0.128;
    std::snprintf(step.text, sizeof step.text, "keyed");
    for (int k = 0; k < step.count && s.call[k]; ++k)
        step.symbols[k] = static_cast<uint8_t>(s.call[k] == '1');
    return simrec::signal(step, s.snr_db, s.freq, s.start);
}

kvsim::Signal signal_of(const Sent& s)
{
    if (s.locator && !*s.locator)
        return frame_signal(Frame{s.call, s.snr_db, s.freq, s.start});
    if (s.locator && std::string(s.locator) == "keyed")
        return keyed_signal(s);
    return simrec::kavro_signal(s.call, s.locator ? s.locator : "", s.snr_db, s.freq, s.start);
}

const std::vector<Scene>& scenes()
{
    static const std::vector<Scene> v = {
        {"weak OPERA frame, listed M5TC 20 chips late",
         700600002,
         {{"I2PFZ", "", -25.633383, 1629.180473, 8.251174}},
         {"IU0QWK", "G4JDH", "B2ZAF", "GF3GNL", "V24CD", "GB5LF", "R3X", "D62KT", "M5TC", "NK9A",
          "J43ZN", "XP4VWF", "B1Y", "M8AE", "N9W", "WN2KBE"}},
        {"weak OPERA frame, coherent M0JZ",
         700600000,
         {{"UZ7TTP", "", -29.972050, 1370.865887, 8.329329}},
         {"UI7PC", "Z20LN", "AH5FNF", "A49J", "I6ZAV", "XZ8RFO", "B1F", "OA9R", "M0JZ", "B3XQO",
          "DH2RA", "JR3G", "D38YQP", "NX4AM", "DM0VEA", "VY6R"}},
        {"weak OPERA frame, coherent JB5Z",
         700600005,
         {{"OM2ZI", "", -29.121885, 1386.845390, 6.434034}},
         {"DB0P", "UE8JI", "W4U", "YP5PPI", "ND7G", "YH8NF", "D84HWO", "CG0FZF", "UT3TVY", "OR8Q",
          "EG0AHD", "N0M", "KA0D", "JB5Z", "UH5G", "E73XUS"}},
        {"two weak OPERA frames 5 Hz apart",
         700900012,
         {{"GU0P", "", -28.146477, 1390.936064, 9.367807},
          {"CP4F", "", -26.807338, 1386.149054, 5.915795}},
         {"SJ7Q", "TR9CRT", "K0QLR", "W2QHH", "A94WLN", "PX7GXY", "A60V", "A28AW", "MT1H", "H44U",
          "OL5RD", "ID5WY", "B0X", "L84P", "TR1D", "N8I"}},
        {"KVS frame of an unlisted station",
         701100004,
         {{"H98ADK", nullptr, -23.929481, 1567.383568, 4.300758}},
         {"WL0JN", "CC6T", "CU2DPK", "G0E", "K4U", "K6TM", "US0J", "AV3KC", "YK6W", "KJ5SFB",
          "T29ALC", "L94B", "F8BBA", "VV3EAU", "DV3ZD", "CE3FV"}},
        {"KVL frame of an unlisted station",
         701400005,
         {{"EG4SYK", "JN79", -24.475310, 1445.823004, 0.666559}},
         {"C87VP", "V70KPX", "L55TO", "D59XHG", "E50UWN", "VP0VS", "GW2GK", "E64ZQU", "CL1X",
          "VF3GJK", "N8FA", "ZZ8OJH", "KD8XVX", "R0KD", "B0W", "NQ8XD"}},
        {"KVL frame of a listed station (its OPERA frame not sent)",
         700700003,
         {{"BR7CV", "JO62", -26.286837, 1565.220861, 3.926264}},
         {"BR7CV", "D63Q", "YJ7KP", "P37ON", "J33VU", "WG0HLN", "UT7NOA", "L73HC", "D31BS", "C87G",
          "W4KJJ", "GL6ERN", "EG7LG", "DH6GQW", "XP5XSQ", "G8LQ"}},
    };
    return v;
}

// Scenes where -A still prints a listed callsign that was not sent (each
// beside one or two weak frames of other stations, or a keyed carrier, whose
// keying follows the listed frame over much of its chips; no valid frame of another callsign
// there reaches the blind rivals' margin). A frame listed and sent may be found.
const std::vector<Scene>& still_fooling()
{
    static const std::vector<Scene> v = {
        {"weak OPERA frame, -A printed C66AAM",
         700600004,
         {{"EQ8I", "", -25.790609, 1571.320695, 1.935995}},
         {"C66AAM", "PJ6E", "JX3S", "T81RP", "ZM2FWW", "K5XMF", "CX6YR", "EF6J", "LZ8EL", "W3LMP",
          "WA7I", "BY5N", "AH6OKU", "K5G", "D55WCX", "ZT5MVA"}},
        {"weak OPERA frame beside a listed one, -A printed JT9TK",
         700650024,
         {{"LN2P", "", -25.604945, 1450.718944, 8.223853},
          {"HW9IR", "", -26.0, 1453.238460, 1.095751}},
         {"ZT1MV", "E32T", "HW9IR", "II1QTV", "VA5FT", "L62T", "EE2HW", "UR0DAZ", "YX5WW", "S57QI",
          "BI6JMO", "Z38DZM", "PZ0F", "XB3TVP", "JT9TK", "G5ZGS"}},
        {"two weak OPERA frames 3 Hz apart, -A printed TU3NG",
         700900001,
         {{"AQ8IS", "", -27.928003, 1533.269880, 5.226894},
          {"I9XNQ", "", -26.409922, 1536.313297, 5.914074}},
         {"VI0HW", "R9S", "UW4CZX", "XA7GI", "I2PZH", "VN0Y", "A61L", "R5N", "BL2A", "TU3NG",
          "D31T", "S22A", "V33O", "W7FJX", "N0WBT", "MF7S"}},
        {"two weak OPERA frames 3 Hz apart, -A printed DY6PIU",
         700900066,
         {{"TI7BHX", "", -26.402127, 1446.687921, 1.372472},
          {"KP3AY", "", -25.686052, 1443.989145, 8.622052}},
         {"TD5QUN", "DY6PIU", "MR3RTE", "F2H", "DZ2PQB", "NI0P", "VP8CN", "L84P", "WL7M", "KR9ELO",
          "L61ET", "CF4EIY", "N5RMK", "DK0PRO", "XR3BY", "C60YCR"}},
        {"keyed carrier of random chips, -A printed KT7FPD",
         701000023,
         {{"10011110111101101110011011011010101000111000011000000100011101000111000100101001010101"
           "11011000001001101101000100110111101111111100110010110110000111100010100001001111110111"
           "0100011101011111100000011011001011001100100101011001010001011010110",
           "keyed", -25.457884, 1519.296941, 6.065103}},
         {"E45YSZ", "N6BO", "C44KT", "NA7QP", "AM7IM", "B5WB", "V58CRZ", "VT7BIL", "LI5N", "YT5EBH",
          "ND0N", "N3Y", "KT7FPD", "H94FK", "UA9ID", "WF7H"}},
        {"KVL frame beside a listed OPERA frame, -A printed B2YM",
         701450001,
         {{"A40QCC", "JN79", -23.739910, 1570.443942, 8.612527},
          {"M8YBH", "", -26.0, 1574.868757, 1.408780}},
         {"PB4PO", "VY3NXE", "M8YBH", "M5E", "JL6ER", "T46G", "WW7O", "B2YM", "GY6USZ", "K8ZVY",
          "MP8SAV", "MM7Q", "T28B", "RG3IK", "MD4TXD", "F8C"}},
    };
    return v;
}

Decode decode_scene(const Scene& sc, int form, int coherent)
{
    std::vector<kvsim::Signal> sig;
    for (const Sent& s : sc.sent)
        sig.push_back(signal_of(s));
    const kvsim::Recording rec = record(Block{.seed = sc.seed}, sig);
    std::vector<kvk_known> known(sc.listed.size());
    for (size_t k = 0; k < sc.listed.size(); ++k)
        EXPECT_EQ(kvc_known_init(sc.listed[k], &known[k]), 0) << sc.listed[k];
    kv_params p = opera_params();
    p.opera.known = known.data();
    p.opera.known_count = static_cast<int>(known.size());
    p.opera.deep_form = form;
    p.opera.deep_coherent = coherent;
    p.diag = 1;
    return decode(rec, p);
}

}  // namespace

TEST(DeepRivals, OtherStationsFramesAreNotListedFrames)
{
    for (const Scene& sc : scenes())
        for (const int coherent : {0, 1})
            for (const int form : {0, 1}) {
                const Decode d = decode_scene(sc, form, coherent);
                EXPECT_EQ(d.n, 0) << sc.what << ", form " << form << ", coherent " << coherent
                                  << (d.n > 0 ? std::string(": ") + d.spots[0].call : "") << "\n"
                                  << d.diag;
            }
}

// The default deep search (own scale) stays clean where the noise scale is
// still fooled: the gate for making the noise scale the default.
TEST(DeepRivals, ScenesThatStillFoolTheNoiseScaleAreCleanByDefault)
{
    for (const Scene& sc : still_fooling()) {
        const Decode d = decode_scene(sc, 0, 0);
        for (int k = 0; k < d.n; ++k) {
            bool sent = false;
            for (const Sent& s : sc.sent)
                sent = sent || (s.locator && !*s.locator && d.spots[k].call == std::string(s.call));
            EXPECT_TRUE(sent) << sc.what << ": " << d.spots[k].call << "\n" << d.diag;
        }
    }
}

// A real listed frame 4 Hz from a strong unlisted frame that starts 185 chips
// after it and runs out of the recording: that frame's chips beyond the
// listed one are no rival explanation of it, so -A keeps it.
TEST(DeepRivals, AStrongFrameBeyondTheHitIsNoRival)
{
    const Scene sc{"listed TP3FNN beside an unlisted frame partly outside",
                   701350019,
                   {{"H68MA", "", -19.869901, 1390.958859, 27.720257},
                    {"TP3FNN", "", -26.0, 1394.869992, 4.089536}},
                   {"EE6QO", "SB1IGN", "TP3FNN", "A92XT", "I0G", "LF2N", "OF4GW", "C59D", "UC3VX",
                    "DP5AC", "JI3XPY", "IO9EO", "ZZ6NVF", "PT6WWL", "ZQ3K", "GK4SU"}};
    const Decode d = decode_scene(sc, 1, 0);
    ASSERT_EQ(d.n, 1) << d.diag;
    EXPECT_STREQ(d.spots[0].call, "TP3FNN");
    EXPECT_EQ(d.spots[0].deep, 1);
    EXPECT_EQ(d.diag.find("blind frame"), std::string::npos) << d.diag;
}
