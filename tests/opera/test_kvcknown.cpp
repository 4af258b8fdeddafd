// The OPERA record of a known callsign for the deep search.
#include <gtest/gtest.h>

#include <cstring>

#include "opera/kvcdeep.h"
#include "opera/kvcenc.h"

namespace {

TEST(KnownInit, HoldsCallsignChipsAndTemplate)
{
    kvk_known k;
    ASSERT_EQ(kvc_known_init("q6abc", &k), 0);
    EXPECT_STREQ(k.call, " Q6ABC");
    EXPECT_STREQ(k.bare, "Q6ABC");
    uint8_t chips[KVC_CHIPS];
    ASSERT_EQ(kvc_encode("Q6ABC", chips, nullptr), 0);
    EXPECT_EQ(std::memcmp(k.chips, chips, KVC_CHIPS), 0);
    for (int i = 0; i < KVC_CODED; ++i)
        EXPECT_EQ(k.tmpl[i], chips[2 * i + 2] ? 1 : -1) << i;

    ASSERT_EQ(kvc_known_init("K1JT", &k), 0);
    EXPECT_STREQ(k.call, " K1JT ");
    EXPECT_STREQ(k.bare, "K1JT");

    std::memset(&k, 0x55, sizeof k);
    EXPECT_EQ(kvc_known_init("K/1ABC", &k), -1);
    const kvk_known zero{};
    EXPECT_EQ(std::memcmp(&k, &zero, sizeof k), 0);
    EXPECT_EQ(kvc_known_init(nullptr, &k), -1);
}

}  // namespace
