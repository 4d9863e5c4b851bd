// The arm/disarm button: its handler on the running panel and on the bare board.
#include <gtest/gtest.h>

#include <string>

#include "LPC17xx.h"
#include "alarm.h"
#include "mifare.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "tests/panel/panel_support.h"
#include "tests/panel/wrapped_handlers.h"

TEST(Button, EachPressTogglesAndTheIndicatorsFollow)
{
    panel::start();
    for (int press = 1; press <= 4; ++press) {
        sim::devices::button_press();
        sim::run_for(sim::cycles_from_ms(300));
        const int expected = press % 2 == 1 ? 0 : 1;
        EXPECT_EQ(armed, expected) << "press " << press;
        EXPECT_EQ(sim::pins::level(0, 0), expected) << "press " << press;
        EXPECT_EQ(sim::pins::level(0, 6), 1 - expected) << "press " << press;
    }
    EXPECT_EQ(panel::handler_entries[2], 4);
}

// A mechanical contact bounces: every edge reaches the handler, and only the first of a
// press toggles, whatever the number of bounces.
TEST(Button, ABouncingPressTogglesOnceWhateverItsBounces)
{
    panel::start();
    int expected = armed;
    for (int bounces = 0; bounces <= 10; ++bounces) {
        const int entries = panel::handler_entries[2];
        sim::devices::button_press(bounces);
        sim::run_for(sim::cycles_from_ms(300));
        expected = 1 - expected;
        EXPECT_EQ(armed, expected) << bounces << " bounces";
        EXPECT_EQ(panel::handler_entries[2] - entries, bounces + 1) << bounces << " bounces";
        EXPECT_EQ(sim::pins::level(0, 0), expected) << bounces << " bounces";
    }
}

TEST(Button, TwoPressesAHundredMillisecondsApartToggleTwice)
{
    panel::start();
    sim::devices::button_press();
    sim::schedule_in(sim::cycles_from_ms(100), [] { sim::devices::button_press(); });
    sim::run_for(sim::cycles_from_ms(50));
    EXPECT_EQ(armed, 0);
    sim::run_for(sim::cycles_from_ms(250));
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(panel::handler_entries[2], 2);
}

// Arming with the door open: the bounce of the press does not disarm again at once, so the
// alarm stays on instead of being restored (and its restore mailed) within milliseconds.
TEST(Button, ABouncingPressThatArmsWithTheDoorOpenLeavesTheAlarmOn)
{
    const uint64_t stop = panel::play("12s button\n13s door open\n14s button bounce 3\n20s end\n");
    sim::run_until(stop);
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(panel::count_line("Alarma Activada\r"), 1u);
    EXPECT_EQ(panel::count_line("Alarma restablecida\r"), 0u);
    EXPECT_EQ(sim::pins::level(0, 7), 1);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_EQ(sim::smtp::relay().messages()[0].subject, "ALARMA");
}

TEST(Button, APressDuringTheNetworkJoinStartsThePanelDisarmed)
{
    sim::boot();
    const auto joining = [] {
        for (const auto& r : sim::trace::records())
            if (r.kind == sim::trace::Kind::Uart3 && r.name == "tx" && r.text.rfind("join ", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(panel::run_until(joining, sim::cycles_from_s(20)));
    const uint64_t pressed = sim::now();
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_ms(10));
    EXPECT_EQ(armed, 0);
    // The first disarmed turn releases the disarmed indicator.
    ASSERT_TRUE(panel::run_until([] { return sim::pins::level(0, 6) == 1; }, sim::cycles_from_s(10)));
    sim::run_for(sim::cycles_from_ms(500));
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(sim::pins::level(0, 0), 0);
    EXPECT_EQ(panel::count_line("Reposo\r"), 0u);
    EXPECT_TRUE(panel::pin_changes("P0.0", pressed).empty() ||
                panel::pin_changes("P0.0", pressed).back().level == 0);
}

// On the bare board: a press while EINT2 is masked in the NVIC waits as a pending flag
// and toggles once the mask drops, while a card pulse in between clears only its own flag.
TEST(Button, APressWhileMaskedIsTakenAtTheUnmaskAndOtherFlagsStay)
{
    sim::power_up();
    alarmInit();
    mifareInit();
    NVIC_DisableIRQ(EINT2_IRQn);
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_us(50));
    EXPECT_EQ(LPC_SC->EXTINT & 0x4u, 0x4u) << "the press waits as a pending flag";
    EXPECT_EQ(armed, 1);

    sim::devices::wiegand_pulse(0);
    sim::run_for(sim::cycles_from_us(100));
    EXPECT_EQ(wiegandHead, 1u) << "the pulse is recorded";
    EXPECT_EQ(LPC_SC->EXTINT & 0x7u, 0x4u) << "EINT0 cleared its flag alone";

    NVIC_EnableIRQ(EINT2_IRQn);
    EXPECT_EQ(armed, 0) << "taken at the unmask";
    EXPECT_EQ(LPC_SC->EXTINT & 0x7u, 0u);
    EXPECT_EQ(panel::handler_entries[2], 1);
}

// A bounce longer than the 100 ms hold: the line is released only after its last edge,
// so the next press still makes a falling edge of its own.
TEST(Button, ALongBounceReleasesAfterItsLastEdgeAndTheNextPressCounts)
{
    panel::start();
    const int entries = panel::handler_entries[2];
    constexpr int kBounce = 150;
    sim::devices::button_press(kBounce);
    sim::run_for(sim::devices::button_press_cycles(kBounce) - sim::cycles_from_ms(1));
    EXPECT_EQ(sim::pins::level(2, 12), 0) << "held until 100 ms after the last edge";
    sim::run_for(sim::cycles_from_ms(2));
    EXPECT_EQ(sim::pins::level(2, 12), 1);
    EXPECT_EQ(panel::handler_entries[2] - entries, kBounce + 1);
    const int armed_before = armed;
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_ms(200));
    EXPECT_EQ(panel::handler_entries[2] - entries, kBounce + 2);
    EXPECT_EQ(armed, 1 - armed_before);
    EXPECT_EQ(sim::pins::level(2, 12), 1);
}

namespace {

struct Stray {
    const char* line;
    int index;
    void (*edge)();
};

const Stray kStrays[] = {
    {"EINT0", 0, [] { sim::devices::wiegand_pulse(0); }},
    {"EINT1", 1, [] { sim::devices::wiegand_pulse(1); }},
    {"EINT2", 2, [] { sim::devices::button_press(); }},
};

}  // namespace

// An edge whose port-2 status bit is not set (its falling-edge status switched off):
// each handler still clears its own flag, so it is taken once and changes nothing.
TEST(Interrupts, AStrayEdgeIsClearedAndNotTakenAgain)
{
    sim::power_up();
    alarmInit();
    mifareInit();
    LPC_GPIOINT->IO2IntEnF &= ~0x1C00u;
    for (const Stray& s : kStrays) {
        const int before = panel::handler_entries[s.index];
        s.edge();
        sim::run_for(sim::cycles_from_ms(1));
        EXPECT_EQ(panel::handler_entries[s.index] - before, 1) << s.line;
        EXPECT_EQ(LPC_SC->EXTINT & 0x7u, 0u) << s.line;
        sim::run_for(sim::cycles_from_ms(200));
    }
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(wiegandHead, 0u) << "no bit recorded";
}
