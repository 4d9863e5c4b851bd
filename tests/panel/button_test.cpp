// The arm/disarm button: its handler and its debounce on the running panel, and the
// handler on the bare board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LPC17xx.h"
#include "alarm.h"
#include "mifare.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "ticks.h"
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

namespace {

// One press of the button. It starts `quiet_before_ms` after the previous press's line
// settled high (the first one: after the panel's start), bounces `bounce` times and its
// release falls back `release_bounce` times.
struct Press {
    uint32_t quiet_before_ms;
    int bounce;
    int release_bounce;
};

struct EdgePattern {
    const char* name;
    // Ticks left before the tick hook's count wraps at the first press; 0: as started.
    uint32_t ticks_before_wrap;
    std::vector<Press> presses;
    int toggles;
};

uint64_t press_cycles(const Press& p)
{
    return sim::devices::button_press_cycles(static_cast<uint32_t>(p.bounce), static_cast<uint32_t>(p.release_bounce));
}

// Presses presses[i] now and schedules the next one once this one settled, after its
// release's event: a press at the instant of that release is a falling edge of its own.
void press_in_turn(const std::vector<Press>* presses, size_t i)
{
    const Press& p = (*presses)[i];
    sim::devices::button_press(p.bounce, p.release_bounce);
    if (i + 1 < presses->size())
        sim::schedule_in(press_cycles(p) + sim::cycles_from_ms((*presses)[i + 1].quiet_before_ms),
                         [presses, i] { press_in_turn(presses, i + 1); });
}

// Plays the presses and counts the toggles of `armed`, sampled every 100 us (a toggle
// takes a falling edge, and edges come at least 1 ms apart), until 200 ms after the last
// press settled.
int toggles_of(const std::vector<Press>& presses)
{
    uint64_t end = sim::now() + sim::cycles_from_ms(200);
    for (const Press& p : presses)
        end += sim::cycles_from_ms(p.quiet_before_ms) + press_cycles(p);
    sim::schedule_in(sim::cycles_from_ms(presses[0].quiet_before_ms), [&presses] { press_in_turn(&presses, 0); });
    int toggles = 0;
    int last = armed;
    while (sim::now() < end) {
        sim::run_for(sim::cycles_from_us(100));
        toggles += armed != last;
        last = armed;
    }
    return toggles;
}

class ButtonEdges : public ::testing::TestWithParam<EdgePattern> {};

const EdgePattern kEdgePatterns[] = {
    {"OneCleanPress", 0, {{0, 0, 0}}, 1},
    {"ABounceOf52ms", 0, {{0, 52, 0}}, 1},
    {"ABounceOf80ms", 0, {{0, 80, 0}}, 1},
    {"AReleaseThatChatters", 0, {{0, 0, 5}}, 1},
    {"ABounceOf80msAndARelease60msLong", 0, {{0, 80, 60}}, 1},
    // The button is never quiet in between: it is held until the instant of the press.
    {"APressAtTheInstantOfTheLastRelease", 0, {{0, 0, 0}, {0, 0, 0}}, 1},
    {"APress50msAfterTheLastRelease", 0, {{0, 0, 0}, {50, 0, 0}}, 1},
    {"APress52msAfterTheLastRelease", 0, {{0, 0, 0}, {52, 0, 0}}, 2},
    {"APress50msAfterAChatteringReleaseSettled", 0, {{0, 0, 20}, {50, 0, 0}}, 1},
    {"APress52msAfterAChatteringReleaseSettled", 0, {{0, 0, 20}, {52, 0, 0}}, 2},
    {"FourBouncingPresses60msApart", 0, {{0, 10, 10}, {60, 10, 10}, {60, 10, 10}, {60, 10, 10}}, 4},
    // 49.7 days of ticks after the start: the count wraps at 2^32 during the presses.
    {"APressJustBeforeTheTickCountWraps", 30, {{0, 0, 0}}, 1},
    {"PressesAcrossTheTickCountsWrap", 60, {{0, 0, 0}, {52, 0, 0}}, 2},
    {"ABounceOf80msAcrossTheTickCountsWrap", 20, {{0, 80, 0}}, 1},
};

}  // namespace

// A falling edge toggles only once the button has been up, with no edge of any kind, for
// 50 ms; every edge still reaches the handler.
TEST_P(ButtonEdges, TogglesOncePerPressThatFollowsAQuiet)
{
    const EdgePattern& pattern = GetParam();
    panel::start();
    if (pattern.ticks_before_wrap != 0)
        tickCount = 0u - pattern.ticks_before_wrap;
    const int entries = panel::handler_entries[2];
    const int armed_before = armed;
    int edges = 0;
    for (const Press& p : pattern.presses)
        edges += 1 + p.bounce + p.release_bounce;

    EXPECT_EQ(toggles_of(pattern.presses), pattern.toggles);
    EXPECT_EQ(panel::handler_entries[2] - entries, edges);
    const int expected = pattern.toggles % 2 == 1 ? 1 - armed_before : armed_before;
    EXPECT_EQ(armed, expected);
    EXPECT_EQ(sim::pins::level(0, 0), expected) << "the armed indicator follows";
}

INSTANTIATE_TEST_SUITE_P(Patterns, ButtonEdges, ::testing::ValuesIn(kEdgePatterns),
                         [](const ::testing::TestParamInfo<EdgePattern>& info) { return std::string(info.param.name); });

// The simulated button's waveform: a press's bounce springs up half-way between its extra
// falling edges, and a release that chatters falls back the same way before it settles.
TEST(ButtonDevice, ABounceAndAChatteringReleaseAreEdges1msApart)
{
    sim::power_up();
    const uint64_t start = sim::now();
    sim::devices::button_press(2, 3);
    sim::run_for(sim::devices::button_press_cycles(2, 3) + sim::cycles_from_ms(10));
    std::vector<std::pair<uint64_t, int>> seen;  // (us after the press, level)
    for (const auto& r : panel::pin_changes("P2.12", start))
        seen.emplace_back((r.cycle - start) / sim::cycles_from_us(1), r.level);
    const std::vector<std::pair<uint64_t, int>> expected = {
        {0, 0},      {500, 1},    {1000, 0},   {1500, 1},   {2000, 0},  // the press and its bounce
        {102000, 1}, {102500, 0}, {103000, 1}, {103500, 0}, {104000, 1},
        {104500, 0}, {105000, 1},                                       // the release and its chatter
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sim::devices::button_press_cycles(2, 3), sim::cycles_from_us(105000));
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

// The tick hook reads the button on FIOPIN while P2.12 is in its EINT2 function, as the
// chip allows for any function but an analog one.
TEST(Button, ThePinReadsItsLevelInItsEint2Function)
{
    sim::power_up();
    alarmInit();
    ASSERT_EQ(LPC_PINCON->PINSEL4 & 0x03000000u, 0x01000000u) << "P2.12 as EINT2";
    const auto level = [] { return (LPC_GPIO2->FIOPIN >> 12) & 1u; };
    EXPECT_EQ(level(), 1u) << "released";
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_ms(50));
    EXPECT_EQ(level(), 0u) << "held";
    sim::run_for(sim::cycles_from_ms(100));
    EXPECT_EQ(level(), 1u) << "released again";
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
    sim::run_for(sim::cycles_from_ms(60));  // the quiet a press needs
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
