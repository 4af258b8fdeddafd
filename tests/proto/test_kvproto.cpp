// The protocol seam: decoder objects over protocol tables. One object that
// decodes every protocol finds in one call what the three deliverables'
// objects find apart (one baseband and spectrogram for the keyed passes, the
// raw PI4 pass beside them); a table runs only the passes of the bits it
// decodes; known callsigns are kept in the form of the object's protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kvdec.h"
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

}  // namespace
