// The card reader on the running panel and on the bare board: pulses on the two lines,
// frames, verdicts, and the resynchronisation after a lost pulse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "mifare.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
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

// On the bare board, polled from the test: each line holds one pending pulse, and a poll
// takes DATA0 before DATA1 whatever order they came in.
TEST(ReaderLines, EachLineHoldsOnePulseAndDataZeroIsTakenFirst)
{
    sim::power_up();
    mifareInit();
    sim::devices::wiegand_pulse(1);
    sim::run_for(sim::cycles_from_us(100));
    sim::devices::wiegand_pulse(1);
    sim::run_for(sim::cycles_from_us(100));
    EXPECT_EQ(DataMifare1, 1);
    EXPECT_EQ(DataMifare0, 0);
    sim::devices::wiegand_pulse(0);
    sim::run_for(sim::cycles_from_us(100));
    EXPECT_EQ(DataMifare0, 1);

    cardReader();
    EXPECT_EQ(DataMifare0, 0) << "DATA0 first";
    EXPECT_EQ(DataMifare1, 1);
    cardReader();
    EXPECT_EQ(DataMifare1, 0);
    cardReader();

    // Two bits so far (0 then 1, the second DATA1 pulse lost): 24 zeros complete the frame.
    for (int i = 0; i < 24; ++i) {
        sim::devices::wiegand_pulse(0);
        sim::run_for(sim::cycles_from_us(100));
        cardReader();
    }
    EXPECT_EQ(getCardCode(), is_accepted(1u << 24) ? (1u << 24) : 0u);
    EXPECT_EQ(DataMifare0, 0);
}
