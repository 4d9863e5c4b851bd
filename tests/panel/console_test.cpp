// The console on the running panel: every log message reaches the line whole, whatever
// the other task is logging at the same moment, at the console's nominal rate.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "tests/panel/panel_support.h"

namespace {

// A card whose verdict lines are written while the restore e-mail's last line is: the
// supervision task logs "E-mail de restableciemiento ..." as the access task logs the ID.
std::string restore_and_card(unsigned card_us)
{
    char card[64];
    snprintf(card, sizeof card, "%u.%06us card 12345\n", card_us / 1000000, card_us % 1000000);
    return std::string("15s door open\n16s door close\n20s button\n") + card + "23s end\n";
}

// Each message is the prefix and one text ending in CR, and both lines of both tasks are there.
void expect_whole_lines(unsigned card_us)
{
    const uint64_t stop = panel::play(restore_and_card(card_us));
    sim::run_until(stop);
    // From the first supervision turn on: the module's start-up text before it is logged as it came.
    const auto lines = panel::console_lines();
    const size_t from = panel::index_of("Reposo\r");
    ASSERT_LT(from, lines.size());
    for (size_t i = from; i < lines.size(); ++i) {
        const panel::Line& line = lines[i];
        ASSERT_FALSE(line.text.empty()) << "a prefix without its text, card at " << card_us << " us";
        EXPECT_EQ(line.text.back(), '\r') << card_us << ": " << line.text;
    }
    for (const std::string& text : panel::app_lines(from))
        EXPECT_EQ(text.find('\r'), text.size() - 1) << "two texts in one message, card at " << card_us
                                                     << " ms: " << text;
    EXPECT_EQ(panel::count_line("ID: 12345\r"), 1u) << card_us;
    EXPECT_EQ(panel::count_line("E-mail de restableciemiento de alarma enviado\r"), 1u) << card_us;
}

}  // namespace

TEST(ConsoleLines, ACardReadAsTheRestoreMailEndsKeepsBothLinesWhole) { expect_whole_lines(21618500); }

class ConsoleLineSweep : public testing::TestWithParam<unsigned> {};

TEST_P(ConsoleLineSweep, NoMessageIsSplitByTheOtherTasks) { expect_whole_lines(GetParam()); }

// The card's start, in us from power-up, across the window where the two tasks log together.
INSTANTIATE_TEST_SUITE_P(CardStart, ConsoleLineSweep, testing::Range(21596000u, 21644000u, 2000u));

// The console's nominal 115 200 baud, as a terminal's receiver needs it: the fractional
// divider brings the 25 MHz peripheral clock within 0.1 % of it, and the bytes on the line
// take the time of that rate.
TEST(ConsoleRate, TheConsoleRunsWithinATenthOfAPercentOfItsNominalRate)
{
    sim::run_until(panel::play("12s door open\n14s end\n"));
    const uint64_t byte_cycles = sim::serial_line(1).character_cycles();
    const double baud = 10.0 * sim::kCoreHz / static_cast<double>(byte_cycles);
    EXPECT_NEAR(baud, 115200.0, 115.2);

    // Two messages back to back: the second starts once the 27 bytes of the first have gone.
    const auto lines = panel::console_lines();
    const size_t at = panel::index_of("Alarma Activada\r");
    ASSERT_LT(at + 1, lines.size());
    ASSERT_EQ(lines[at + 1].text, "Detección Magnético\r");
    const uint64_t gap = lines[at + 1].cycle - lines[at].cycle;
    EXPECT_GE(gap, 27 * byte_cycles);
    EXPECT_LE(gap, 27 * byte_cycles + sim::cycles_from_us(5));
}
