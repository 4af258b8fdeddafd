// The rig through Hamlib: the dummy rig in this process (model 1) and the
// same rig behind a rigctld on loopback (model 2), keyed, released and its
// dial read; the texts of the failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rig/dummy_rig.h"
#include "rig/radio.h"
#include "rig/rigctld.h"

namespace {

class RadioTest : public kvrigtest::DummyRig {};

TEST_P(RadioTest, PttFollowsKeyAndUnkey)
{
    EXPECT_EQ(radio_->get_ptt(), false);
    ASSERT_TRUE(radio_->set_ptt(true)) << radio_->last_error();
    EXPECT_EQ(radio_->get_ptt(), true);
    ASSERT_TRUE(radio_->set_ptt(false)) << radio_->last_error();
    EXPECT_EQ(radio_->get_ptt(), false);
}

TEST_P(RadioTest, DialSetOnTheRigIsReadBack)
{
    for (double hz : {14095600.0, 10138700.0, 474200.0}) {
        ASSERT_TRUE(radio_->set_freq(hz)) << radio_->last_error();
        EXPECT_EQ(radio_->get_freq(), hz);
    }
}

INSTANTIATE_TEST_SUITE_P(Rig, RadioTest, kvrigtest::both_places(), kvrigtest::place_name);

TEST(Radio, FailuresAreTexts)
{
    std::string error;
    EXPECT_FALSE(kvrig::open(999999, "", 0, &error));
    EXPECT_EQ(error, "rig: unknown Hamlib model 999999");

    // Nothing listens on a port just released by a server that stopped.
    kvrigtest::rigctld server;
    if (!server.start())
        GTEST_SKIP() << server.why_not();
    const std::string gone = server.address();
    server.stop();
    error.clear();
    EXPECT_FALSE(kvrig::open(kvrig::kModelNetRigctl, gone, 0, &error));
    EXPECT_EQ(error, "rig: open: IO error (" + gone + ")");
}

TEST(Radio, SpotFrequencyIsDialPlusAudio)
{
    EXPECT_EQ(kvrig::rf_hz(14095600.0, 1500.0), 14097100.0);
    EXPECT_EQ(kvrig::rf_hz(0.0, 1500.0), 1500.0);
}

}  // namespace
