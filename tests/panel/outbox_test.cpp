// The outbox on the whole panel, with the example settings' retry spacing (60 s): e-mails
// that the relay could not take are delivered, in order, once it is back; a permanent
// refusal (5xx) is not tried again, a deferral (4xx) is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "outbox.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "tests/panel/panel_support.h"

using Lines = std::vector<std::string>;
using Condition = sim::SmtpRelay::Condition;

namespace {

// Cycle of the console line `text` (the first at index `from` or later).
uint64_t line_cycle(const std::string& text, size_t from = 0)
{
    const auto lines = panel::console_lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].text == text)
            return lines[i].cycle;
    return UINT64_MAX;
}

}  // namespace

TEST(Outbox, RelayDownForFiveMinutesAcrossAnAlarmAndItsRestore)
{
    static_assert(MAIL_RETRY_S == 60, "the example settings' retry spacing");
    panel::start();
    const size_t from = panel::line_count();
    sim::smtp::relay().set_condition(Condition::Unreachable);
    const uint64_t down = sim::now();

    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", sim::cycles_from_s(30), from));
    sim::devices::button_press();  // disarm: the restore, tried at once behind the alarm
    ASSERT_TRUE(panel::wait_line("E-mail de restableciemiento de alarma no enviado\r", sim::cycles_from_s(30), from));
    sim::devices::door(false);  // closed once disarmed: no armed turn sees the door at rest
    EXPECT_EQ(outboxWaiting(), 2u);

    ASSERT_TRUE(panel::run_until([&] { return sim::now() - down >= sim::cycles_from_s(300); },
                                 sim::cycles_from_s(400), sim::cycles_from_s(1)));
    EXPECT_TRUE(sim::smtp::relay().messages().empty());
    sim::smtp::relay().set_condition(Condition::Accept);
    const uint64_t back = sim::now();
    ASSERT_TRUE(panel::run_until([] { return sim::smtp::relay().messages().size() >= 2; }, sim::cycles_from_s(300)));
    sim::run_for(sim::cycles_from_ms(500));

    EXPECT_EQ(panel::app_lines(from),
              (Lines{"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma no enviado\r",
                     "Alarma restablecida\r", "E-mail de alarma no enviado en el reintento 1\r",
                     "E-mail de restableciemiento de alarma no enviado\r",
                     "E-mail de alarma no enviado en el reintento 2\r", "E-mail de alarma enviado en el reintento 3\r",
                     "E-mail de restableciemiento de alarma enviado\r"}));
    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].subject, "ALARMA");
    EXPECT_EQ(mails[1].subject, "ALARMA RESTABLECIDA");
    EXPECT_GT(mails[0].cycle, back);
    EXPECT_EQ(outboxWaiting(), 0u);

    // Each retry starts the spacing after the failure before it (120 s, then 240 s: the
    // restore's attempt at once was the second failure), plus the module's 0.3 s guard
    // before "$$$".
    const uint64_t spacings[] = {sim::cycles_from_s(120), sim::cycles_from_s(240)};
    const std::string failures[] = {"E-mail de restableciemiento de alarma no enviado\r",
                                    "E-mail de alarma no enviado en el reintento 2\r"};
    for (int i = 0; i < 2; ++i) {
        const uint64_t failed = line_cycle(failures[i], from);
        const uint64_t next = panel::first_uart3_tx(failed);
        EXPECT_GE(next - failed, spacings[i]) << i;
        EXPECT_LE(next - failed, spacings[i] + sim::cycles_from_ms(400)) << i;
    }
}

TEST(Outbox, A550IsNotTriedAgainAndA451Is)
{
    panel::start();
    const size_t from = panel::line_count();
    sim::smtp::relay().set_condition(Condition::RefuseRecipient);
    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", sim::cycles_from_s(30), from));
    EXPECT_EQ(outboxWaiting(), 0u);
    sim::smtp::relay().set_condition(Condition::Accept);
    const uint64_t refused = sim::now();
    sim::run_for(sim::cycles_from_s(70));  // past the first retry's spacing
    EXPECT_EQ(panel::first_uart3_tx(refused), UINT64_MAX) << "no retry after the 550";

    // A 451 after the message: kept, and delivered by the retry 60 s later.
    sim::smtp::relay().set_condition(Condition::DeferMessage);
    sim::devices::door(false);
    sim::devices::button_press();
    const std::string deferred = "E-mail de restableciemiento de alarma no enviado\r";
    ASSERT_TRUE(panel::wait_line(deferred, sim::cycles_from_s(30), from));
    EXPECT_EQ(outboxWaiting(), 1u);
    sim::smtp::relay().set_condition(Condition::Accept);
    ASSERT_TRUE(panel::wait_line("E-mail de restableciemiento de alarma enviado en el reintento 1\r",
                                 sim::cycles_from_s(90), from));
    const uint64_t failed = line_cycle(deferred, from);
    const uint64_t retried = panel::first_uart3_tx(failed);
    EXPECT_GE(retried - failed, sim::cycles_from_s(60));
    EXPECT_LE(retried - failed, sim::cycles_from_s(60) + sim::cycles_from_ms(400));
    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "ALARMA RESTABLECIDA");
    EXPECT_EQ(outboxWaiting(), 0u);
}
