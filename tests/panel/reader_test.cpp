// The card reader on the running panel and on the bare board: pulses on the two lines,
// frames, verdicts, and the resynchronisation after a lost pulse.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "corvane_settings.h"
#include "log.h"
#include "mifare.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "system_LPC17xx.h"
#include "tests/panel/panel_support.h"

using Lines = std::vector<std::string>;

namespace {

constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};

bool is_accepted(uint32_t frame)
{
    for (uint32_t id : kAccepted)
        if (id == frame)
            return true;
    return false;
}

Lines verdict(const char* word, uint32_t code) { return {std::string(word) + " ID\r", "ID: " + std::to_string(code) + "\r"}; }

// A card's time on the lines, with room for the poll.
uint64_t card_time() { return 26 * sim::devices::wiegand_timing().interval_cycles + sim::cycles_from_ms(5); }

}  // namespace

TEST(Reader, FramesAreReadFirstBitAsBit25)
{
    panel::start();
    const uint32_t frames[] = {1u << 25, 1u, 0u, 0x1555555u};
    for (uint32_t frame : frames) {
        if (is_accepted(frame))
            continue;
        const size_t from = panel::line_count();
        sim::devices::wiegand_card(frame);
        sim::run_for(card_time());
        EXPECT_EQ(panel::app_lines(from), verdict("DENIED", frame)) << frame;
        sim::run_for(sim::cycles_from_ms(100));
    }
    EXPECT_EQ(armed, 1);
}

TEST(Reader, DeniedCardChangesNothingElse)
{
    panel::start();
    const uint32_t frame = is_accepted(0x2AAAAAAu) ? 0x2AAAAABu : 0x2AAAAAAu;
    const uint64_t t0 = sim::now();
    sim::devices::wiegand_card(frame);
    sim::run_for(card_time() + sim::cycles_from_s(3));
    EXPECT_EQ(armed, 1);
    EXPECT_TRUE(panel::pin_changes("P0.9", t0).empty());
    EXPECT_TRUE(sim::smtp::relay().messages().empty());
}

// 25 of a card's 26 pulses arrive; after the reader's quiet gap the next card is read
// whole instead of being combined with the tail of the broken one.
TEST(Reader, ALostPulseCostsOnlyItsCard)
{
    panel::start();
    const uint32_t card = kAccepted[1];
    const uint64_t interval = sim::devices::wiegand_timing().interval_cycles;
    const size_t from = panel::line_count();
    for (int i = 0, slot = 0; i < 26; ++i) {
        if (i == 7)
            continue;  // lost on the wire
        const int bit = static_cast<int>((card >> (25 - i)) & 1u);
        sim::schedule_in(static_cast<uint64_t>(slot++) * interval, [bit] { sim::devices::wiegand_pulse(bit); });
    }
    sim::run_for(card_time() + sim::cycles_from_ms(WIEGAND_FRAME_GAP_MS + 10));
    EXPECT_EQ(panel::line_count(), from) << "the partial frame goes silently";

    sim::devices::wiegand_card(card);
    sim::run_for(card_time());
    EXPECT_EQ(panel::app_lines(from), verdict("ACCEPTED", card));
    EXPECT_EQ(armed, 0);
}

TEST(Reader, FastCardsAtTheirOwnTimingAreRead)
{
    panel::start();
    sim::devices::set_wiegand_timing({sim::cycles_from_us(40), sim::cycles_from_us(300)});
    const size_t from = panel::line_count();
    sim::devices::wiegand_card(kAccepted[2]);
    sim::run_for(card_time());
    EXPECT_EQ(panel::app_lines(from), verdict("ACCEPTED", kAccepted[2]));
}

// On the bare board, polled from the test: the handlers record every pulse in arrival
// order, and one poll takes two bits that came on the two lines in turn.
TEST(ReaderLines, TwoBitsOnTheTwoLinesInOnePollKeepTheirOrder)
{
    sim::power_up();
    SystemInit();
    Log_start(SERIAL_PORT1, BAUD_115200);
    mifareInit();
    sim::devices::wiegand_pulse(1);
    sim::run_for(sim::cycles_from_us(100));
    sim::devices::wiegand_pulse(0);
    sim::run_for(sim::cycles_from_us(100));
    EXPECT_EQ(wiegandHead, 2u);
    EXPECT_EQ(wiegandRing[0] & 1u, 1u);
    EXPECT_EQ(wiegandRing[1] & 1u, 0u);

    cardReader();
    EXPECT_EQ(wiegandTail, 2u) << "one poll takes both";
    for (int i = 0; i < 24; ++i) {
        sim::devices::wiegand_pulse(0);
        sim::run_for(sim::cycles_from_us(100));
    }
    cardReader();
    sim::run_for(sim::cycles_from_ms(10));
    EXPECT_EQ(panel::app_lines(), verdict(is_accepted(1u << 25) ? "ACCEPTED" : "DENIED", 1u << 25));
}

namespace {

struct ReaderLoad {
    const char* name;
    const char* lines;  // the scenario before the card
    const char* card_at;
};

// What the panel is doing when the card comes: nothing; the supervision task's alarm
// e-mail; the same e-mail with every reply of the relay 4 s late.
const ReaderLoad kLoads[] = {
    {"Idle", "", "12s"},
    {"AlarmMail", "15s door open\n", "15.5s"},
    {"SlowRelayMail", "14s relay slow\n15s door open\n", "16s"},
};

const char* const kIntervals[] = {"250us", "500us", "1ms", "2ms"};

using SpeedCase = std::tuple<ReaderLoad, const char*>;

}  // namespace

class ReaderSpeed : public testing::TestWithParam<SpeedCase> {};

// Readers send their bits 200 us to 20 ms apart. Every bit is recorded as it comes and the
// poll takes all that have arrived, so a card is read whole however busy the other task is.
TEST_P(ReaderSpeed, ACardAtAnyReaderIntervalIsAcceptedWhileTheOtherTaskIsBusy)
{
    const auto& [load, interval] = GetParam();
    const uint32_t card = kAccepted[0];
    const std::string scenario = std::string("set wiegand-interval ") + interval + "\n" + load.lines + load.card_at +
                                 " card " + std::to_string(card) + "\n25s end\n";
    sim::run_until(panel::play(scenario));

    const auto lines = panel::console_lines();
    size_t verdict_at = 0;
    while (verdict_at < lines.size() && lines[verdict_at].text != "ACCEPTED ID\r")
        ++verdict_at;
    ASSERT_LT(verdict_at + 1, lines.size()) << "the card was not accepted";
    EXPECT_EQ(lines[verdict_at + 1].text, "ID: " + std::to_string(card) + "\r");
    EXPECT_EQ(panel::count_line("DENIED ID\r"), 0u);
    EXPECT_EQ(armed, 0) << "the card disarmed the panel";
    // Read while the alarm e-mail was still under way: its closing line comes later, if at all.
    for (const panel::Line& line : lines) {
        if (line.text.rfind("E-mail de alarma", 0) == 0) {
            EXPECT_GT(line.cycle, lines[verdict_at].cycle);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, ReaderSpeed, testing::Combine(testing::ValuesIn(kLoads), testing::ValuesIn(kIntervals)),
                         [](const testing::TestParamInfo<SpeedCase>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// A stray pulse and then a card while the access task is busy with the door strike of the
// card before: all of it waits in the ring, and the arrival times still tell the stray
// pulse from the card, so the card is read.
TEST(Reader, AStrayPulseBeforeACardWhileTheTaskIsBusyCostsNothing)
{
    const uint32_t first = kAccepted[0];
    const uint32_t second = kAccepted[1];
    const std::string scenario = "12s card " + std::to_string(first) + "\n12.5s wiegand 1\n13s card " +
                                 std::to_string(second) + "\n30s end\n";
    sim::run_until(panel::play(scenario));
    EXPECT_EQ(panel::app_lines(panel::index_of("Reposo\r")), (Lines{"Reposo\r", "ACCEPTED ID\r", "ID: " + std::to_string(first) + "\r",
                                         "ACCEPTED ID\r", "ID: " + std::to_string(second) + "\r"}));
    EXPECT_EQ(armed, 1) << "disarmed by the first card, armed by the second";
}

// A stray pulse just before a card costs that card alone: the next one, after a pause, is read.
TEST(Reader, AStrayPulseCostsAtMostOneCard)
{
    const uint32_t card = kAccepted[2];
    const std::string scenario =
        "12s wiegand 1\n12.002s card " + std::to_string(card) + "\n13s card " + std::to_string(card) + "\n20s end\n";
    sim::run_until(panel::play(scenario));
    const uint32_t shifted = (1u << 25) | (card >> 1);
    EXPECT_EQ(panel::app_lines(panel::index_of("Reposo\r")), (Lines{"Reposo\r", "DENIED ID\r", "ID: " + std::to_string(shifted) + "\r",
                                         "ACCEPTED ID\r", "ID: " + std::to_string(card) + "\r"}));
}
