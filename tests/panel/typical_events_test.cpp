// The panel's typical day end to end: the door opens while armed, then an accepted card
// disarms that alarm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "tests/panel/panel_support.h"

using Lines = std::vector<std::string>;

TEST(TypicalEvents, DoorAlarmThenCardDisarm)
{
    constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};
    const uint32_t card = kAccepted[0];
    const std::string id_line = "ID: " + std::to_string(card) + "\r";
    panel::start();
    const size_t from = panel::line_count();
    const uint64_t opened = sim::now();

    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma enviado\r", sim::cycles_from_s(30), from));
    const uint64_t card_at = sim::now();
    sim::devices::wiegand_card(card);
    ASSERT_TRUE(panel::run_until([] { return sim::smtp::relay().messages().size() >= 3; }, sim::cycles_from_s(60)));
    sim::run_for(sim::cycles_from_ms(500));

    EXPECT_EQ(panel::app_lines(from),
              (Lines{"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma enviado\r", "ACCEPTED ID\r", id_line,
                     "Alarma restablecida\r", "E-mail de restableciemiento de alarma enviado\r"}));
    // Each mail logs two module replies: the one to "$$$" and the relay's to ".".
    EXPECT_EQ(panel::console_lines().size() - from, panel::app_lines(from).size() + 3 * 2);

    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 3u);
    // The card's notice is posted as the card disarms, the restore at the supervision task's
    // next turn, a few milliseconds later.
    EXPECT_EQ(mails[0].subject, "ALARMA");
    EXPECT_EQ(panel::trimmed(mails[0].body), "Se ha producido una intrusión por contacto magnético");
    EXPECT_EQ(mails[1].subject, "INTRUSIÓN MODO DESARMADO");
    EXPECT_EQ(panel::trimmed(mails[1].body),
              "El sistema de intrusión ha sido desarmado por el usuario " + std::to_string(card));
    EXPECT_EQ(mails[2].subject, "ALARMA RESTABLECIDA");
    EXPECT_EQ(panel::trimmed(mails[2].body), "Se ha restablecido la alarma");
    for (const auto& m : mails) {
        ASSERT_EQ(m.recipients.size(), 1u);
        EXPECT_EQ(m.recipients[0], MAIL_RECEIVER_TEXT);
    }

    // Outputs: on before the first mail, off once the card disarmed; the strike pulses.
    const auto p7 = panel::pin_changes("P0.7", opened);
    ASSERT_EQ(p7.size(), 2u);
    EXPECT_LT(p7[0].cycle, panel::first_uart3_tx(opened));
    EXPECT_GT(p7[1].cycle, card_at);
    EXPECT_EQ(p7[1].level, 0);
    EXPECT_EQ(sim::pins::level(0, 8), 0);
    const auto strike = panel::pin_changes("P0.9", card_at);
    ASSERT_EQ(strike.size(), 2u);
    EXPECT_GE(strike[1].cycle - strike[0].cycle, sim::cycles_from_ms(2000));
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(sim::pins::level(0, 6), 1);
}
