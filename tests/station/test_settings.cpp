// station.conf: the strict key = value reader, the default path and the
// merge with the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "station/settings.h"

namespace {

std::string write_conf(const std::string& name, const std::string& text)
{
    std::ofstream(name) << text;
    return name;
}

TEST(StationSettings, ReadsEveryKeyWithCommentsAndBlanks)
{
    const std::string path = write_conf("settings_all.conf",
                                        "# my station\n"
                                        "\n"
                                        "my-call = dl1abc   # lower case is upper-cased\n"
                                        "my-locator=jo62qm\n"
                                        "  dial = 10138700\n"
                                        "log = /var/log/kavro.log\n"
                                        "db = station.db\n"
                                        "report = default\n"
                                        "udp = 127.0.0.1:2238\n"
                                        "spool = spool.db\n");
    station::Settings s;
    std::string err;
    ASSERT_TRUE(station::load_settings(path, s, err)) << err;
    EXPECT_EQ(*s.my_call, "DL1ABC");
    EXPECT_EQ(*s.my_locator, "JO62qm");
    EXPECT_DOUBLE_EQ(*s.dial_hz, 10138700.0);
    EXPECT_EQ(*s.log, "/var/log/kavro.log");
    EXPECT_EQ(*s.db, "station.db");
    EXPECT_EQ(*s.report, "");  // the network's own collector
    EXPECT_EQ(*s.udp, "127.0.0.1:2238");
    EXPECT_EQ(*s.spool, "spool.db");
}

struct BadCase {
    const char* text;
    const char* error;  // after "FILE:"
};

class StationSettingsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(StationSettingsBad, NamesFileAndLine)
{
    // One file per case: CTest runs the cases side by side.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string path =
        write_conf("settings_bad_" + name.substr(name.rfind('/') + 1) + ".conf", GetParam().text);
    station::Settings s;
    s.db = "kept.db";
    std::string err;
    EXPECT_FALSE(station::load_settings(path, s, err));
    EXPECT_EQ(err, path + ":" + GetParam().error);
    EXPECT_EQ(*s.db, "kept.db") << "a failed read changes nothing";
    EXPECT_FALSE(s.my_call);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, StationSettingsBad, ::testing::Values(
    BadCase{"my-call = DL1ABC\nlocator = JO62\n", "2: unknown key 'locator'"},
    BadCase{"my-call DL1ABC\n", "1: expected 'key = value'"},
    BadCase{"= DL1ABC\n", "1: no key before '='"},
    BadCase{"my-call = DL1ABC\n\nmy-call = G4JNT\n", "3: 'my-call' given twice"},
    BadCase{"my-call = DL-1ABC\n", "1: 'DL-1ABC' is not a callsign"},
    BadCase{"my-call = ABCDEF\n", "1: 'ABCDEF' is not a callsign"},
    BadCase{"my-locator = JO6\n", "1: 'JO6' is not a Maidenhead locator (4, 6 or 8 characters)"},
    BadCase{"my-locator = ZZ62\n", "1: 'ZZ62' is not a Maidenhead locator (4, 6 or 8 characters)"},
    BadCase{"dial = 10.1 MHz\n", "1: '10.1 MHz' is not a frequency in Hz"},
    BadCase{"dial = -5\n", "1: '-5' is not a frequency in Hz"},
    BadCase{"report = report.pskreporter.info\n",
            "1: 'report.pskreporter.info' is not HOST:PORT"},
    BadCase{"udp = 127.0.0.1:70000\n", "1: '127.0.0.1:70000' is not HOST[:PORT]"},
    BadCase{"log =\n", "1: no file name"}));
// clang-format on

TEST(StationSettings, MissingFileIsAnErrorUnlessOptional)
{
    station::Settings s;
    std::string err;
    EXPECT_TRUE(station::load_settings("no_such_station.conf", s, err, true));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(station::load_settings("no_such_station.conf", s, err, false));
    EXPECT_EQ(err, "no_such_station.conf: No such file or directory");
}

TEST(StationSettings, DefaultPathFollowsXdgThenHome)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = xdg ? xdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(station::default_config_path(), "/tmp/xdg/kavro/station.conf");
    setenv("XDG_CONFIG_HOME", "", 1);
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(station::default_config_path(), "/home/op/.config/kavro/station.conf");
    if (xdg)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(StationSettings, CommandLineWins)
{
    station::Settings file, cli;
    file.my_call = "DL1ABC";
    file.my_locator = "JO62";
    file.dial_hz = 10138700;
    file.db = "file.db";
    cli.dial_hz = 7038600;
    cli.db = "cli.db";
    cli.udp = "127.0.0.1";
    const station::Settings m = station::merge(file, cli);
    EXPECT_EQ(*m.my_call, "DL1ABC");
    EXPECT_EQ(*m.my_locator, "JO62");
    EXPECT_DOUBLE_EQ(*m.dial_hz, 7038600);
    EXPECT_EQ(*m.db, "cli.db");
    EXPECT_EQ(*m.udp, "127.0.0.1");
    EXPECT_FALSE(m.log);
    EXPECT_FALSE(m.report);
}

}  // namespace
