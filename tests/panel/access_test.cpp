// The access control task: accepted cards arm and disarm, with the door strike and the
// mails, and a button press inside its test-and-store of `armed` is not lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LPC17xx.h"
#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "tests/panel/panel_support.h"

using Lines = std::vector<std::string>;

namespace {

constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};

uint64_t card_time() { return 26 * sim::devices::wiegand_timing().interval_cycles + sim::cycles_from_ms(5); }

bool wait_mails(size_t n)
{
    return panel::run_until([n] { return sim::smtp::relay().messages().size() >= n; }, sim::cycles_from_s(40));
}

std::string body(const char* verb, uint32_t code)
{
    return std::string("El sistema de intrusión ha sido ") + verb + " por el usuario " + std::to_string(code);
}

}  // namespace

TEST(AccessControl, CardWhileArmedDisarmsAtOncePulsesTheStrikeThenMails)
{
    panel::start();
    const size_t from = panel::line_count();
    const uint64_t t0 = sim::now();
    const uint32_t card = kAccepted[0];
    sim::devices::wiegand_card(card);
    ASSERT_TRUE(panel::wait_line("ID: " + std::to_string(card) + "\r", card_time(), from));
    EXPECT_EQ(armed, 0) << "disarmed before the pulse";
    sim::run_for(sim::cycles_from_ms(10));
    EXPECT_EQ(sim::pins::level(0, 9), 1);
    EXPECT_EQ(sim::pins::level(0, 6), 1) << "the supervision task follows during the pulse";

    ASSERT_TRUE(wait_mails(1));
    sim::run_for(sim::cycles_from_ms(2500));
    const auto strike = panel::pin_changes("P0.9", t0);
    ASSERT_EQ(strike.size(), 2u);
    EXPECT_EQ(strike[0].level, 1);
    EXPECT_EQ(strike[1].level, 0);
    EXPECT_GE(strike[1].cycle - strike[0].cycle, sim::cycles_from_ms(2000));
    EXPECT_LE(strike[1].cycle - strike[0].cycle, sim::cycles_from_ms(2010));
    EXPECT_LT(panel::first_uart3_tx(strike[0].cycle), strike[1].cycle) << "the mail does not wait for the pulse";
    const auto& mail = sim::smtp::relay().messages()[0];
    EXPECT_EQ(mail.subject, "INTRUSIÓN MODO DESARMADO");
    EXPECT_EQ(panel::trimmed(mail.body), body("desarmado", card));
    ASSERT_EQ(mail.recipients.size(), 1u);
    EXPECT_EQ(mail.recipients[0], MAIL_RECEIVER_TEXT);
    EXPECT_EQ(panel::app_lines(from), (Lines{"ACCEPTED ID\r", "ID: " + std::to_string(card) + "\r"}));
}

// Two cards: the first arms the disarmed panel without touching the strike, the second
// disarms it again; each sends its own mail.
TEST(AccessControl, CardsWhileDisarmedArmAndTheNextOneDisarms)
{
    panel::start();
    sim::devices::button_press();
    sim::run_for(sim::cycles_from_ms(300));
    ASSERT_EQ(armed, 0);
    const uint64_t t0 = sim::now();

    sim::devices::wiegand_card(kAccepted[1]);
    sim::run_for(card_time());
    EXPECT_EQ(armed, 1);
    ASSERT_TRUE(wait_mails(1));
    EXPECT_TRUE(panel::pin_changes("P0.9", t0).empty()) << "arming leaves the strike alone";
    EXPECT_EQ(sim::smtp::relay().messages()[0].subject, "INTRUSIÓN MODO ARMADO");
    EXPECT_EQ(panel::trimmed(sim::smtp::relay().messages()[0].body), body("armado", kAccepted[1]));

    sim::run_for(sim::cycles_from_ms(500));
    sim::devices::wiegand_card(kAccepted[2]);
    sim::run_for(card_time());
    EXPECT_EQ(armed, 0);
    ASSERT_TRUE(wait_mails(2));
    EXPECT_EQ(sim::smtp::relay().messages()[1].subject, "INTRUSIÓN MODO DESARMADO");
    EXPECT_EQ(panel::trimmed(sim::smtp::relay().messages()[1].body), body("desarmado", kAccepted[2]));
    sim::run_for(sim::cycles_from_ms(2500));
    EXPECT_EQ(panel::pin_changes("P0.9", t0).size(), 2u);
}

namespace {

// Samples the board at every sim point while active, and presses the button at the
// first one where the running task has EINT2 masked: the window around the access
// task's test and store of `armed`.
struct Spy {
    bool active = false;
    bool pressed = false;
    struct Sample {
        int armed;
        bool masked;
        bool thread;
    };
    std::vector<Sample> samples;
};

Spy g_spy;

void spy_point()
{
    if (!g_spy.active)
        return;
    const bool masked = !sim::cpu::is_enabled_irq(EINT2_IRQn);
    const bool thread = sim::cpu::current_exception() == 0;
    g_spy.samples.push_back({armed, masked, thread});
    if (!g_spy.pressed && masked && thread) {
        g_spy.pressed = true;
        sim::devices::button_press();
    }
    sim::schedule_in(1, spy_point);
}

}  // namespace

TEST(AccessControl, APressBetweenTheTestAndTheStoreOfArmedIsNotLost)
{
    panel::start();
    const uint64_t interval = sim::devices::wiegand_timing().interval_cycles;
    sim::devices::wiegand_card(kAccepted[0]);
    sim::run_for(25 * interval);  // the last pulse starts now
    g_spy.active = true;
    spy_point();
    panel::run_until([] { return g_spy.pressed && armed == 1; }, sim::cycles_from_ms(20), 1000);
    sim::run_for(sim::cycles_from_us(100));
    g_spy.active = false;

    ASSERT_TRUE(g_spy.pressed) << "the access task never masked EINT2";
    size_t changed = 0;
    while (changed < g_spy.samples.size() && g_spy.samples[changed].armed == 1)
        ++changed;
    ASSERT_LT(changed, g_spy.samples.size()) << "the card never disarmed";
    EXPECT_TRUE(g_spy.samples[changed].masked) << "armed was stored with EINT2 open";
    EXPECT_EQ(armed, 1) << "the press after the card's disarm re-armed the panel";

    sim::run_for(sim::cycles_from_ms(300));
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(sim::pins::level(0, 0), 1);
}

// A card disarms while the alarm e-mail waits for the relay: the strike pulses and the
// panel's tasks work on, sharing the CPU with the mail task; the reply's 30 s bound is time
// that passes, not the waiting task's share of it.
TEST(AccessControl, ADisarmDuringAnAlarmEMailLeavesTheRelaysReplyBoundAtThirtySeconds)
{
    panel::start();
    const size_t from = panel::line_count();
    const uint64_t t0 = sim::now();
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::SilentAfterData);
    sim::devices::door(true);
    uint64_t data_sent = UINT64_MAX;
    ASSERT_TRUE(panel::run_until(
        [&] {
            for (const auto& r : sim::trace::records())
                if (r.kind == sim::trace::Kind::Uart3 && r.name == "tx" && r.cycle >= t0 &&
                    r.text.find("DATA\r\n") != std::string::npos)
                    data_sent = r.cycle;
            return data_sent != UINT64_MAX;
        },
        sim::cycles_from_s(20), sim::cycles_from_ms(1)));

    sim::devices::wiegand_card(kAccepted[0]);  // disarms: the strike pulses while the e-mail waits
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", sim::cycles_from_s(40), from));
    uint64_t logged = 0;
    for (const auto& line : panel::console_lines())
        if (line.text == "E-mail de alarma no enviado\r")
            logged = line.cycle;
    const auto strike = panel::pin_changes("P0.9", data_sent);
    ASSERT_EQ(strike.size(), 2u);
    EXPECT_LT(strike[1].cycle, logged) << "the pulse falls inside the wait";
    // 30 s, then the close from command mode (its 0.3 s guard, "$$$" and the module's answer,
    // "close", "exit": about 0.65 s) before the line; the bound counted in the waiting task's
    // own steps came to 32.7 s here.
    EXPECT_GE(logged - data_sent, sim::cycles_from_s(30));
    EXPECT_LT(logged - data_sent, sim::cycles_from_ms(30'700));
}
