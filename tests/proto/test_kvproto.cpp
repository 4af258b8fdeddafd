// The protocol seam: decoder objects over protocol tables. One object that
// decodes every protocol finds in one call what the three deliverables'
// objects find apart (one baseband and spectrogram for the keyed passes, the
// raw PI4 pass beside them); a table runs only the passes of the bits it
// decodes; known callsigns are kept in the form of the object's protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/kvdec.h"
#include "core/kvpipe.h"
#include "proto/kvproto.h"
#include "sim/support/pi4_sim.h"
#include "support/sim_recording.h"

namespace {

// An OPERA, a KVS, a KVL and a PI4 frame at their own frequencies, and an
// OPERA frame too weak for the blind pass (deep: the recording with it).
const kvsim::Recording& station(bool deep)
{
    static const kvsim::Recording rec[2] = {
        simrec::render(
            {simrec::opera("DL1ABC", 0.5, -19, 1500, 2), simrec::kavro("G4JNT", "", -19, 1350, 4),
             simrec::kavro("OK1XYZ", "JN79", -19, 1650, 6),
             simrec::signal(pi4test::frame_step("PA3FXB"), -19, 800, 10)},
            60, 41),
        simrec::render({simrec::opera("K1ABC", 0.5, -25, 1560, 12)}, 60, 41)};
    return rec[deep];
}

struct decoder_free {
    void operator()(kvdec_decoder* d) const { kvdec_destroy(d); }
};
using decoder_ptr = std::unique_ptr<kvdec_decoder, decoder_free>;

// refused (may be null): a list set after `known` that the object refuses.
std::vector<kvdec_spot> decode(const kv_protocol_table* table, int mask,
                               const char* known = nullptr, bool deep = false,
                               const char* refused = nullptr)
{
    decoder_ptr d(kvdec_create(mask, table));
    EXPECT_TRUE(d);
    if (known) {
        EXPECT_GE(kvdec_set_known(d.get(), known), 0);
    }
    if (refused) {
        EXPECT_EQ(kvdec_set_known(d.get(), refused), -1);
    }
    kvdec_settings s;
    kvdec_settings_default(&s);
    s.protocols = KV_PROTO_OPERA | KV_PROTO_KVS | KV_PROTO_KVL | KV_PROTO_PI4;
    const kvsim::Recording& rec = station(deep);
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    std::vector<kvdec_spot> spots(64);
    const int n =
        kvdec_decode(d.get(), x.data(), static_cast<int>(x.size()), rec.rate, &s, spots.data(), 64);
    EXPECT_GE(n, 0) << kvdec_error(d.get());
    spots.resize(static_cast<size_t>(n > 0 ? n : 0));
    return spots;
}

bool same(const kvdec_spot& a, const kvdec_spot& b)
{
    return std::strcmp(a.call, b.call) == 0 && std::strcmp(a.locator, b.locator) == 0 &&
           a.protocol == b.protocol && a.deep == b.deep && a.start == b.start && a.end == b.end &&
           a.freq == b.freq && a.snr == b.snr && a.drift == b.drift && a.contrast == b.contrast;
}

TEST(ProtocolTable, OneObjectFindsWhatTheDeliverablesFindApart)
{
    std::vector<kvdec_spot> apart;
    for (const auto& [table, mask] : {std::pair{kv_table_opera(), KV_PROTO_OPERA},
                                      std::pair{kv_table_kavro(), KV_PROTO_KVS | KV_PROTO_KVL},
                                      std::pair{kv_table_pi4(), KV_PROTO_PI4}}) {
        const std::vector<kvdec_spot> got = decode(table, mask);
        apart.insert(apart.end(), got.begin(), got.end());
    }
    ASSERT_EQ(apart.size(), 4u);
    const std::vector<kvdec_spot> together = decode(kv_table_all(), 15);
    ASSERT_EQ(together.size(), apart.size());
    for (const kvdec_spot& s : apart) {
        SCOPED_TRACE(s.call);
        int found = 0;
        for (const kvdec_spot& t : together)
            found += same(s, t);
        EXPECT_EQ(found, 1);
    }
    for (size_t k = 1; k < together.size(); ++k)
        EXPECT_LE(together[k - 1].start, together[k].start);  // in start order
}

TEST(ProtocolTable, OnlyTheBitsATableDecodesRun)
{
    struct Case {
        const kv_protocol_table* table;
        int mask;
        int protocols;  // of the spots
    };
    const Case cases[] = {
        {kv_table_opera(), 15, KV_PROTO_OPERA},
        {kv_table_kavro(), 15, KV_PROTO_KVS | KV_PROTO_KVL},
        {kv_table_pi4(), 15, KV_PROTO_PI4},
        {kv_table_all(), KV_PROTO_KVL | KV_PROTO_PI4, KV_PROTO_KVL | KV_PROTO_PI4},
    };
    for (const Case& c : cases) {
        int seen = 0;
        for (const kvdec_spot& s : decode(c.table, c.mask))
            seen |= s.protocol;
        EXPECT_EQ(seen, c.protocols) << "table decoding " << c.table->decode << ", mask " << c.mask;
    }
}

TEST(ProtocolTable, KnownCallsignsInTheFormOfTheObjectsProtocol)
{
    // The OPERA frame carries six characters; KAVRO and PI4 keep the text.
    struct Case {
        const kv_protocol_table* table;
        int mask;
        int kept;
    };
    const Case cases[] = {
        {kv_table_opera(), KV_PROTO_OPERA, 1},
        {kv_table_kavro(), KV_PROTO_KVS | KV_PROTO_KVL, 2},
        {kv_table_pi4(), KV_PROTO_PI4, 2},
    };
    for (const Case& c : cases) {
        decoder_ptr d(kvdec_create(c.mask, c.table));
        ASSERT_TRUE(d);
        EXPECT_EQ(kvdec_set_known(d.get(), "dl1abc PA3FXB/P12"), c.kept) << c.table->decode;
    }
    EXPECT_EQ(kvdec_create(1, nullptr), nullptr);
}

TEST(ProtocolTable, AListedCallsignIsFoundByTheDeepSearchOfAnyObjectThatDecodesOpera)
{
    // The names reach the OPERA pass as text and are encoded there.
    for (const auto& [table, mask] :
         {std::pair{kv_table_opera(), KV_PROTO_OPERA}, std::pair{kv_table_all(), 15}}) {
        EXPECT_TRUE(decode(table, mask, nullptr, true).empty());
        const std::vector<kvdec_spot> got = decode(table, mask, "k1abc", true);
        ASSERT_EQ(got.size(), 1u) << table->decode;
        EXPECT_STREQ(got[0].call, "K1ABC");
        EXPECT_EQ(got[0].protocol, KV_PROTO_OPERA);
        EXPECT_EQ(got[0].deep, 1);
    }
}

TEST(ProtocolTable, ARefusedListLeavesTheEarlierOneInForce)
{
    std::string many;  // 300 callsigns, K1ABC not among them
    for (int i = 0; i < 300; ++i)
        many +=
            "K" + std::to_string(i % 10) + "A" + char('A' + i / 26 % 26) + char('A' + i % 26) + ",";
    for (const auto& [table, mask] :
         {std::pair{kv_table_opera(), KV_PROTO_OPERA}, std::pair{kv_table_all(), 15}}) {
        const std::vector<kvdec_spot> got = decode(table, mask, "K1ABC", true, many.c_str());
        ASSERT_EQ(got.size(), 1u) << table->decode;
        EXPECT_STREQ(got[0].call, "K1ABC");
    }
}

// What each object gives alone and what the shared call gives, for the same
// block and settings: the same counts, spots in the same order and errors.
// Returns the number of spots of all objects.
int expect_shared_as_alone(std::vector<decoder_ptr>& objects, const std::vector<float>& x,
                           const kvdec_settings& s, double window, bool side_by_side)
{
    const int n = static_cast<int>(objects.size());
    const int count = static_cast<int>(x.size());
    std::vector<std::vector<kvdec_spot>> alone(n, std::vector<kvdec_spot>(64));
    std::vector<std::vector<kvdec_spot>> shared(n, std::vector<kvdec_spot>(64));
    std::vector<int> alone_n(n);
    std::vector<std::string> alone_error(n);
    std::vector<kvdec_decoder*> ptrs;
    std::vector<kvdec_spot*> out;
    for (int k = 0; k < n; ++k) {
        alone_n[k] = kvdec_decode_recent(objects[k].get(), x.data(), count, 12000, &s,
                                         alone[k].data(), window, 64);
        alone_error[k] = kvdec_error(objects[k].get());
        ptrs.push_back(objects[k].get());
        out.push_back(shared[k].data());
    }
    const std::vector<int> room(n, 64);
    std::vector<int> got(n, -2);
    kvdec_decode_recent_shared(ptrs.data(), n, x.data(), count, 12000, &s, window, side_by_side,
                               out.data(), room.data(), got.data());
    int total = 0;
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k], alone_n[k]);
        EXPECT_EQ(kvdec_error(objects[k].get()), alone_error[k]);
        for (int i = 0; i < std::min(got[k], alone_n[k]); ++i)
            EXPECT_TRUE(same(shared[k][i], alone[k][i])) << i << " " << alone[k][i].call;
        total += std::max(got[k], 0);
    }
    return total;
}

TEST(ProtocolTable, OneSpectrogramForSeveralObjectsGivesWhatEachGivesAlone)
{
    struct Case {
        bool deep;          // the recording with the weak listed frame
        double window;      // s
        bool side_by_side;  // the shared decodes in threads of their own
        int threads;        // each object's worker threads
        const char* known;  // null: none
        int known_only;
        int spots;  // of the three objects
    };
    const Case cases[] = {
        {false, 60, false, 1, nullptr, 0, 4},      {false, 60, true, 1, nullptr, 0, 4},
        {false, 40, true, 4, nullptr, 0, 4},       {false, 15, false, 1, nullptr, 0, 1},
        {true, 60, false, 1, "K1ABC,G4JNT", 0, 1}, {true, 60, true, 4, "K1ABC G4JNT", 0, 1},
        {false, 60, false, 1, "G4JNT", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "deep " << c.deep << " window " << c.window << " side "
                                        << c.side_by_side << " threads " << c.threads);
        std::vector<decoder_ptr> objects;
        objects.emplace_back(kvdec_create(KV_PROTO_OPERA, kv_table_opera()));
        objects.emplace_back(kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro()));
        objects.emplace_back(kvdec_create(KV_PROTO_PI4, kv_table_pi4()));
        for (decoder_ptr& d : objects) {
            ASSERT_EQ(kvdec_set_threads(d.get(), c.threads), 0);
            if (c.known) {
                ASSERT_GE(kvdec_set_known(d.get(), c.known), 0);
            }
        }
        kvdec_settings s;
        kvdec_settings_default(&s);
        s.protocols = 15;
        s.known_only = c.known_only;
        const kvsim::Recording& rec = station(c.deep);
        EXPECT_EQ(expect_shared_as_alone(objects, std::vector<float>(rec.x.begin(), rec.x.end()), s,
                                         c.window, c.side_by_side),
                  c.spots);
    }
}

TEST(ProtocolTable, TheSharedCallFailsWhereEachObjectFailsAlone)
{
    // A block too short for a spectrogram, an object without the known list
    // that known_only needs beside one that has it, no protocol at all.
    std::vector<decoder_ptr> objects;
    objects.emplace_back(kvdec_create(KV_PROTO_OPERA, kv_table_opera()));
    objects.emplace_back(kvdec_create(KV_PROTO_KVS | KV_PROTO_KVL, kv_table_kavro()));
    ASSERT_GE(kvdec_set_known(objects[1].get(), "G4JNT"), 0);
    const kvsim::Recording& rec = station(false);
    const std::vector<float> x(rec.x.begin(), rec.x.end());
    kvdec_settings s;
    kvdec_settings_default(&s);
    expect_shared_as_alone(objects, std::vector<float>(x.begin(), x.begin() + 100), s, 60, false);
    s.known_only = 1;
    expect_shared_as_alone(objects, x, s, 60, true);
    s.known_only = 0;
    s.protocols = 0;
    expect_shared_as_alone(objects, x, s, 60, false);
    expect_shared_as_alone(objects, x, s, 0, false);  // no window
}

TEST(ProtocolTable, TheSharedDecodeWithDiagnosticsPrintsWhatTheDecodesPrintInTurn)
{
    // With -D each decode is its own call: its lines and spots, in decode order.
    const kvsim::Recording& rec = station(false);
    const std::vector<double> x(rec.x.begin(), rec.x.end());
    kv_params opera, kavro;
    kv_params_default(&opera);
    opera.protocols = KV_PROTO_OPERA;
    kavro = opera;
    kavro.protocols = KV_PROTO_KVS | KV_PROTO_KVL;
    for (const int diag : {1, 0}) {
        SCOPED_TRACE(diag);
        opera.diag = kavro.diag = diag;
        std::string apart_lines, shared_lines;
        kv_spot apart[2][16], shared[2][16];
        int apart_n[2];
        {
            kv_diag_capture capture(&apart_lines);
            apart_n[0] = kv_decode_real(kv_table_opera(), x.data(), static_cast<int64_t>(x.size()),
                                        rec.rate, &opera, apart[0], 16);
            apart_n[1] = kv_decode_real(kv_table_kavro(), x.data(), static_cast<int64_t>(x.size()),
                                        rec.rate, &kavro, apart[1], 16);
        }
        kv_shared_decode decodes[2] = {{kv_table_opera(), &opera, shared[0], 16, -2},
                                       {kv_table_kavro(), &kavro, shared[1], 16, -2}};
        {
            kv_diag_capture capture(&shared_lines);
            kv_decode_real_shared(x.data(), static_cast<int64_t>(x.size()), rec.rate, decodes, 2,
                                  false);
        }
        EXPECT_EQ(shared_lines, apart_lines);
        EXPECT_EQ(apart_lines.empty(), diag == 0);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(decodes[k].count, apart_n[k]);
            EXPECT_GT(apart_n[k], 0);
            for (int i = 0; i < apart_n[k]; ++i) {
                EXPECT_STREQ(shared[k][i].call, apart[k][i].call);
                EXPECT_EQ(shared[k][i].dt, apart[k][i].dt);
                EXPECT_EQ(shared[k][i].snr, apart[k][i].snr);
            }
        }
    }
}

}  // namespace
