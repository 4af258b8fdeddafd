// The PTT lines: the method names, VOX, RTS and DTR of a serial device (on a
// pseudo-terminal, whose missing modem lines are a refusal with a reason, and
// with stand-in modem calls for the line logic), and the choice of line.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "rig/ptt.h"
#include "rig/pty_pair.h"

namespace {

using kvrigtest::fake_modem;
using kvrigtest::pty_pair;

TEST(PttMethod, NamesParseBothWays)
{
    struct Case {
        const char* text;
        bool ok;
        kvrig::ptt_method m;
    };
    const Case cases[] = {
        {"vox", true, kvrig::ptt_method::vox},
        {"cat", true, kvrig::ptt_method::cat},
        {"rts", true, kvrig::ptt_method::rts},
        {"dtr", true, kvrig::ptt_method::dtr},
        {"RTS", false, {}},
        {"", false, {}},
        {"cat ", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : cases) {
        kvrig::ptt_method m = kvrig::ptt_method::vox;
        EXPECT_EQ(kvrig::parse_ptt_method(c.text, &m), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(m, c.m);
            EXPECT_STREQ(kvrig::ptt_method_name(m), c.text);
        }
    }
}

TEST(PttLine, VoxKeysNothing)
{
    auto vox = kvrig::make_vox_ptt();
    EXPECT_TRUE(vox->key());
    EXPECT_TRUE(vox->unkey());
    EXPECT_FALSE(vox->keyed().has_value());
    EXPECT_EQ(vox->identity(), "");
}

TEST(SerialPtt, PseudoTerminalHasNoModemLines)
{
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    // What the kernel does, so that the refusal below is the real one.
    int bits = 0;
    errno = 0;
    EXPECT_NE(ioctl(pty.master(), TIOCMGET, &bits), 0);
    EXPECT_EQ(errno, ENOTTY);

    std::string error;
    EXPECT_FALSE(kvrig::make_serial_ptt(pty.slave(), kvrig::ptt_method::rts, &error));
    EXPECT_EQ(error,
              "ptt: " + pty.slave() + ": no modem control lines (" + std::strerror(ENOTTY) + ")");
}

TEST(SerialPtt, RefusesWhatIsNotASerialDevice)
{
    struct Case {
        const char* path;
        const char* why;
    };
    const Case cases[] = {
        {"/dev/null", "not a serial device"},
        {"/nonexistent/ttyUSB9", "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(
            kvrig::make_serial_ptt(c.path, kvrig::ptt_method::dtr, &error, fake_modem::calls()));
        EXPECT_EQ(error, std::string("ptt: ") + c.path + ": " + c.why);
    }
}

struct LineCase {
    const char* name;
    kvrig::ptt_method method;
    int bit, other;
};

class SerialLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, KeysOnlyItsOwnLine)
{
    const LineCase& c = GetParam();
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    fake_modem::fail = false;
    // Opening a real port raises both lines.
    fake_modem::bits = TIOCM_RTS | TIOCM_DTR;
    std::string error;
    auto line = kvrig::make_serial_ptt(pty.slave(), c.method, &error, fake_modem::calls());
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(fake_modem::bits.load(), c.other) << "the PTT line is dropped at the open";
    EXPECT_EQ(line->identity(), std::string(c.name) + " " + pty.slave());

    ASSERT_TRUE(line->key()) << line->last_error();
    EXPECT_EQ(fake_modem::bits.load(), c.bit | c.other);
    EXPECT_EQ(line->keyed(), true);
    ASSERT_TRUE(line->unkey());
    EXPECT_EQ(fake_modem::bits.load(), c.other);
    EXPECT_EQ(line->keyed(), false);

    ASSERT_TRUE(line->key());
    EXPECT_TRUE(line->unkey_from_signal());
    EXPECT_EQ(fake_modem::bits.load(), c.other);

    ASSERT_TRUE(line->key());
    line.reset();
    EXPECT_EQ(fake_modem::bits.load(), c.other) << "closing the line drops it";
}

TEST_P(SerialLine, FailuresSayWhichLine)
{
    const LineCase& c = GetParam();
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    fake_modem::fail = false;
    std::string error;
    auto line = kvrig::make_serial_ptt(pty.slave(), c.method, &error, fake_modem::calls());
    ASSERT_TRUE(line) << error;
    fake_modem::fail = true;
    EXPECT_FALSE(line->key());
    EXPECT_EQ(line->last_error(), "ptt: cannot key " + std::string(c.name) + " of " + pty.slave() +
                                      ": " + std::strerror(EIO));
    EXPECT_FALSE(line->keyed().has_value());
    fake_modem::fail = false;
}

INSTANTIATE_TEST_SUITE_P(
    Ptt, SerialLine,
    ::testing::Values(LineCase{"rts", kvrig::ptt_method::rts, TIOCM_RTS, TIOCM_DTR},
                      LineCase{"dtr", kvrig::ptt_method::dtr, TIOCM_DTR, TIOCM_RTS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakePtt, SaysWhatAMethodNeeds)
{
    struct Case {
        kvrig::ptt_method m;
        const char* error;
    };
    const Case cases[] = {
        {kvrig::ptt_method::cat, "ptt: cat needs a rig (--rig)"},
        {kvrig::ptt_method::rts, "ptt: rts needs a serial device (--ptt-port)"},
        {kvrig::ptt_method::dtr, "ptt: dtr needs a serial device (--ptt-port)"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(kvrig::make_ptt(c.m, nullptr, "", &error));
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_TRUE(kvrig::make_ptt(kvrig::ptt_method::vox, nullptr, "", &error));

    // A rig behind rigctld has no serial line to lend.
    auto dummy = kvrig::open(kvrig::kModelDummy, "", 0, &error);
    ASSERT_TRUE(dummy) << error;
    auto cat = kvrig::make_ptt(kvrig::ptt_method::cat, dummy.get(), "", &error);
    ASSERT_TRUE(cat) << error;
    EXPECT_EQ(cat->identity(), "cat 1");
}

}  // namespace
