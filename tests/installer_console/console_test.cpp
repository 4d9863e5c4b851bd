// The installer's console on the UART models and the log, called from the harness as the
// mail task calls it: what a line typed at the terminal asks for, and the replies it gets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "installer_console.h"
#include "log.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "system_LPC17xx.h"
#include "tests/serial_log/console.h"

namespace {

using namespace std::string_literals;

// Tests compare the console's whole text with copies of this, so the leading newline and the
// closing carriage return have to match as well.
const std::string kReply = "\nLOG_INFO: Orden desconocida\r";

// With n = 0 this is the empty string, which is how a case states that nothing at all was printed.
std::string replies(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += kReply;
    return text;
}

// Types `text` on the console's receive line and lets every byte reach the chip.
void type(const std::string& text)
{
    sim::SerialLine& line = sim::serial_line(1);
    line.send_to_chip(text);
    // The count is taken after queuing, so the wait grows with the text: five bytes in flight get
    // seven character times, two of them as margin.
    sim::run_for((line.bytes_in_flight() + 2) * line.character_cycles());
}

// Lets the replies leave the console's line.
void settle() { sim::run_for(sim::cycles_from_ms(50)); }

class InstallerConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        SystemInit();
        // The port matches the line type() sends on. A failure ends SetUp here, and GoogleTest
        // then skips the test body.
        ASSERT_EQ(Log_start(1, BAUD_115200), 1u);
        installerConsoleStart();
    }
};

// Both expectations describe one installerConsoleTakeLogRequest() call made after all of `typed`
// has arrived, however many lines it holds.
struct LineCase {
    const char* name;
    std::string typed;
    bool asks_for_log;
    size_t replies;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Defined ahead of the table because objects in one file are initialised in order, and the table's
// rows copy it.
const std::string k32 = std::string(32, 'x');

// The limit of 32 counts blanks before they are trimmed: 12 + 8 + 12 = 32 is still the command,
// while 25 + 8 = 33 is refused. In "burst", "help" and "foo bar" cost a reply each, the two
// commands merge into one request, and the empty lines cost nothing. "nul" needs the s suffix,
// since a plain literal would end at its first byte.
const LineCase kLineCases[] = {
    {"command", "registro\r", true, 0},
    {"blanks_around", "  registro   \r", true, 0},
    {"tabs_around", "\tregistro \t\r", true, 0},
    {"other_case", "Registro\r", false, 1},
    {"blank_inside", "regis tro\r", false, 1},
    {"longer_word", "registros\r", false, 1},
    {"unknown", "help\r", false, 1},
    {"empty", "\r", false, 0},
    {"blanks_alone", "   \t \r", false, 0},
    {"thirty_two_characters", k32 + "\r", false, 1},
    {"command_in_thirty_two", std::string(12, ' ') + "registro" + std::string(12, ' ') + "\r", true, 0},
    {"too_long", k32 + "y\r", false, 1},
    {"command_made_too_long", std::string(25, ' ') + "registro\r", false, 1},
    {"far_too_long_one_reply", std::string(300, 'z') + "\r", false, 1},
    {"control_byte", "regis\x01tro\r", false, 1},
    {"backspace_mended", "registrx\bo\r", false, 1},
    {"nul", "\0registro\r"s, false, 1},
    {"delete", "registro\x7f\r", false, 1},
    {"escape_sequence", "\x1b[A\r", false, 1},
    {"non_ascii", "registr\xc3\xb3\r", false, 1},
    {"high_byte", "\xffregistro\r", false, 1},
    {"cr_lf", "registro\r\n", true, 0},
    {"lf_alone", "registro\n", true, 0},
    {"lf_cr", "help\n\r", false, 1},
    {"burst", "help\rregistro\r\nfoo bar\nregistro\n\n", true, 2},
    {"too_long_then_command", std::string(40, 'a') + "\rregistro\r", true, 1},
    {"no_end_yet", "registro", false, 0},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class InstallerConsoleLine : public InstallerConsole, public ::testing::WithParamInterface<LineCase> {};

TEST_P(InstallerConsoleLine, AsksForTheLogOrGetsItsReply)
{
    const LineCase& c = GetParam();
    type(c.typed);
    EXPECT_EQ(installerConsoleTakeLogRequest(), c.asks_for_log);
    // The replies need time on the line before the text can be compared.
    settle();
    EXPECT_EQ(console_text(), replies(c.replies));
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, InstallerConsoleLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerConsole, ARequestIsTakenOnce)
{
    // Both commands are waiting at the first take, which leaves nothing for the second: requests
    // are not counted.
    type("registro\rregistro\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest());
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    type("registro\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest());
}

TEST_F(InstallerConsole, ALineTypedAcrossTurnsIsOneLine)
{
    // The pieces join to "  registro ", so the unfinished text has to survive the takes that
    // return false.
    type("  regis");
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    type("tro ");
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    type("\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest());
    settle();
    EXPECT_EQ(console_text(), "");
}

TEST_F(InstallerConsole, WhatCameBeforeTheStartIsNotRead)
{
    type("registro\rhelp\r");
    installerConsoleStart();
    type("regis");
    // False here shows the earlier "registro" was dropped; the empty console at the end shows the
    // same for "help".
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    type("tro\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest());
    settle();
    EXPECT_EQ(console_text(), "") << "neither line typed before the start is read";
}

TEST_F(InstallerConsole, ABurstOfRefusedLinesGetsAFewReplies)
{
    std::string burst;
    // Ten refusals show a cap only while INSTALLER_REPLIES_PER_TURN is below ten.
    for (int i = 0; i < 10; ++i)
        burst += "x\r";
    type(burst + "registro\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest()) << "the command after the burst is still taken";
    settle();
    EXPECT_EQ(console_text(), replies(INSTALLER_REPLIES_PER_TURN));
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    settle();
    EXPECT_EQ(console_text(), replies(INSTALLER_REPLIES_PER_TURN)) << "the rest are not owed";
}

TEST_F(InstallerConsole, ALineThatLostBytesIsRefusedAndTheNextOneIsRead)
{
    type("regis");
    // This take moves "regis" out of the ring, so the flood cannot overwrite it and the console
    // holds half a line.
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    // More than the ring holds before the next turn: the ring keeps the newest 1000 bytes,
    // which begin with "tro\r". Joined to "regis" they would read as the command, but bytes
    // went missing between the two, so the line is refused.
    const size_t overwritten = 234;
    // 234 + 4 + 996 = 1234 bytes, so exactly the q's are lost. The 996 carriage returns end empty
    // lines, which get no reply, leaving the one reply to the broken line.
    type(std::string(overwritten, 'q') + "tro\r" + std::string(UART_RX_BUFFER - 4, '\r'));
    EXPECT_FALSE(installerConsoleTakeLogRequest());
    settle();
    EXPECT_EQ(console_text(), replies(1));
    type("registro\r");
    EXPECT_TRUE(installerConsoleTakeLogRequest());
}

}  // namespace
