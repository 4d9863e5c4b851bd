// The outbox against the recording doubles: what is retried and when, the order in which
// e-mails leave, what a full outbox drops, the periodic test e-mail at its hours, and that
// every attempt of an e-mail is the same message. The tests play both sides: a panel task's
// post, and the mail task's turns. Time is the tick hook's count, moved by the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm.h"
#include "fakes.h"
#include "outbox.h"
#include "reset_cause.h"
#include "ticks.h"
#include "wifly.h"

namespace {

const std::string kAlarmMail = "mail:ALARMA|Se ha producido una intrusión por contacto magnético|status=0";
const std::string kRestoreMail = "mail:ALARMA RESTABLECIDA|Se ha restablecido la alarma|status=0";

uint32_t ticks_at_ms(uint64_t ms) { return static_cast<uint32_t>(TICKS_COVERING_MS(ms)); }

std::vector<std::string> mails()
{
    std::vector<std::string> out;
    for (const std::string& e : fakes::events)
        if (e.rfind("mail:", 0) == 0)
            out.push_back(e);
    return out;
}

// Lets the mail task turn every `step` ticks until `ticks`; returns the tick of each
// e-mail tried on the way.
std::vector<uint32_t> turn_until(uint32_t ticks, uint32_t step = 1)
{
    std::vector<uint32_t> attempts;
    while (tickCount < ticks) {
        tickCount = tickCount + step;
        const size_t before = fakes::mail_sequences.size();
        outboxTurn(1);
        for (size_t i = before; i < fakes::mail_sequences.size(); ++i)
            attempts.push_back(static_cast<uint32_t>(tickCount));
    }
    return attempts;
}

// A panel task's post, then the mail task's next turn; 1 when the e-mail joined the outbox.
uint8_t post(uint8_t kind, uint32_t card)
{
    const uint8_t joined = outboxPost(kind, card);
    outboxTurn(1);
    return joined;
}

void fail_for_now(bool temporary = true)
{
    fakes::email_result = WIFLY_EMAIL_NO_CONNECTION;
    fakes::email_temporary = temporary;
}

void relay_back() { fakes::email_result = WIFLY_EMAIL_SENT; }

TEST(Outbox, WithoutARetrySpacingEveryEMailIsTriedOnce)
{
    outboxInit(0, 0);
    fail_for_now();
    EXPECT_EQ(post(MAIL_ALARM_DOOR, 0), 1);
    EXPECT_EQ(outboxWaiting(), 0u);
    relay_back();
    (void)turn_until(ticks_at_ms(3'600'000), 1000);
    EXPECT_EQ(mails(), std::vector<std::string>{kAlarmMail});
    EXPECT_EQ(fakes::log_lines(), std::vector<std::string>{"E-mail de alarma no enviado\r"});
}

TEST(Outbox, AFailedAlarmAndItsRestoreLeaveInOrderOnceTheRelayIsBack)
{
    outboxInit(60, 0);
    fail_for_now();
    EXPECT_EQ(post(MAIL_ALARM_DOOR, 0), 1);
    tickCount = ticks_at_ms(10'000);
    // The restore has the outbox tried at once, the alarm before it first: the alarm fails
    // again and the restore is not tried, so it can never arrive first.
    EXPECT_EQ(post(MAIL_RESTORE, 0), 1);
    EXPECT_EQ(mails(), (std::vector<std::string>{kAlarmMail, kAlarmMail}));
    EXPECT_EQ(outboxWaiting(), 2u);
    // The relay is down for five minutes.
    const std::vector<uint32_t> during = turn_until(ticks_at_ms(310'000));
    relay_back();
    const std::vector<uint32_t> after = turn_until(ticks_at_ms(1'000'000));
    // Failures at 0 s and 10 s; retries 120 s and 240 s later (the spacing doubles).
    const uint32_t second = ticks_at_ms(10'000) + ticks_at_ms(120'000);
    EXPECT_EQ(during, (std::vector<uint32_t>{second}));
    const uint32_t third = second + ticks_at_ms(240'000);
    EXPECT_EQ(after, (std::vector<uint32_t>{third, third}));
    EXPECT_EQ(mails(), (std::vector<std::string>{kAlarmMail, kAlarmMail, kAlarmMail, kAlarmMail, kRestoreMail}));
    EXPECT_EQ(fakes::mail_sequences, (std::vector<uint32_t>{1, 1, 1, 1, 2})) << "every attempt is the same message";
    EXPECT_EQ(outboxWaiting(), 0u);
    EXPECT_EQ(fakes::log_lines(), (std::vector<std::string>{
                                      "E-mail de alarma no enviado\r",
                                      "E-mail de alarma no enviado en el reintento 1\r",
                                      "E-mail de restableciemiento de alarma no enviado\r",
                                      "E-mail de alarma no enviado en el reintento 2\r",
                                      "E-mail de alarma enviado en el reintento 3\r",
                                      // Its first real attempt: no retry, though it waited.
                                      "E-mail de restableciemiento de alarma enviado\r",
                                  }));
}

TEST(Outbox, RetriesAreSpacedByTheSettingDoublingUpToFifteenMinutes)
{
    outboxInit(45, 0);
    fail_for_now();
    (void)post(MAIL_ARMED, 2400027);
    const std::vector<uint32_t> attempts = turn_until(ticks_at_ms(4'000'000));
    std::vector<uint32_t> gaps_s;
    uint32_t last = 0;
    for (uint32_t t : attempts) {
        gaps_s.push_back(static_cast<uint32_t>((t - last) * 99ull / 100'000));
        last = t;
    }
    EXPECT_EQ(gaps_s, (std::vector<uint32_t>{45, 90, 180, 360, 720, 900, 900}));
    // A success starts the spacing again from the setting.
    relay_back();
    (void)turn_until(ticks_at_ms(5'500'000));
    EXPECT_EQ(outboxWaiting(), 0u);
    fail_for_now();
    (void)post(MAIL_DISARMED, 2400027);
    const uint32_t failed = static_cast<uint32_t>(tickCount);
    const std::vector<uint32_t> next = turn_until(failed + ticks_at_ms(60'000));
    EXPECT_EQ(next, (std::vector<uint32_t>{failed + ticks_at_ms(45'000)}));
}

TEST(Outbox, APermanentRefusalIsNotRetriedAndTheNextEMailGoesOn)
{
    outboxInit(60, 0);
    fail_for_now(false);  // a 550 to the recipient
    EXPECT_EQ(post(MAIL_ALARM_DOOR, 0), 1);
    EXPECT_EQ(outboxWaiting(), 0u);
    relay_back();
    (void)turn_until(ticks_at_ms(1'000'000), 1000);
    EXPECT_EQ(mails(), std::vector<std::string>{kAlarmMail});

    // Refused on a retry: dropped with its own line, and the e-mail behind it goes.
    fail_for_now(true);
    (void)post(MAIL_ALARM_DOOR, 0);
    (void)post(MAIL_RESTORE, 0);
    fail_for_now(false);
    (void)turn_until(tickCount + ticks_at_ms(130'000));
    EXPECT_EQ(fakes::log_lines().back(), "E-mail de restableciemiento de alarma rechazado\r")
        << "its first real attempt, after waiting behind the alarm";
    relay_back();
    fakes::events.clear();
    EXPECT_EQ(post(MAIL_RESTORE, 0), 1);
    EXPECT_EQ(mails(), std::vector<std::string>{kRestoreMail});
    EXPECT_EQ(fakes::log_lines(), std::vector<std::string>{"E-mail de restableciemiento de alarma enviado\r"});
}

TEST(Outbox, AFullOutboxDropsTheOldestNoticeAndNeverAnAlarmOrARestoreForANotice)
{
    outboxInit(60, 0);
    fail_for_now();
    (void)post(MAIL_ALARM_DOOR, 0);
    (void)post(MAIL_ARMED, 1);
    (void)post(MAIL_DISARMED, 2);
    for (int i = 3; i < OUTBOX_CAPACITY; ++i)
        (void)post(i % 2 == 0 ? MAIL_ALARM_MOTION : MAIL_RESTORE, 0);
    EXPECT_EQ(outboxWaiting(), static_cast<uint32_t>(OUTBOX_CAPACITY));
    fakes::events.clear();

    (void)post(MAIL_RESTORE, 0);
    EXPECT_EQ(fakes::log_lines().front(), "E-mail de armado descartado: bandeja de salida llena\r");
    (void)post(MAIL_ALARM_BOTH, 0);
    EXPECT_EQ(fakes::log_lines()[3], "E-mail de desarmado descartado: bandeja de salida llena\r");
    // Only alarms and restores left: the oldest goes.
    (void)post(MAIL_RESTORE, 0);
    EXPECT_EQ(fakes::log_lines()[6], "E-mail de alarma descartado: bandeja de salida llena\r");
    EXPECT_EQ(outboxWaiting(), static_cast<uint32_t>(OUTBOX_CAPACITY));
    // A notice never costs an alarm or a restore its place: it is dropped itself.
    fakes::events.clear();
    EXPECT_EQ(post(MAIL_ARMED, 3), 0);
    EXPECT_EQ(post(MAIL_TEST, 0), 0);
    EXPECT_EQ(fakes::log_lines(), (std::vector<std::string>{"E-mail de armado descartado: bandeja de salida llena\r",
                                                            "E-mail de prueba periódica descartado: bandeja de salida llena\r"}));

    // What is left leaves in the order it was made.
    relay_back();
    fakes::events.clear();
    (void)turn_until(tickCount + ticks_at_ms(1'000'000));
    std::vector<std::string> expected;
    for (int i = 3; i < OUTBOX_CAPACITY; ++i)
        expected.push_back(i % 2 == 0 ? "mail:ALARMA|Se ha producido una intrusión por volumétrico|status=0"
                                      : kRestoreMail);
    expected.push_back(kRestoreMail);
    expected.push_back("mail:ALARMA|Se ha producido una intrusión por contacto magnético y volumétrico|status=0");
    expected.push_back(kRestoreMail);
    EXPECT_EQ(mails(), expected);
}

TEST(Outbox, TheRestartEMailNamesItsCause)
{
    outboxInit(0, 0);
    for (const ResetCause cause : {RESET_WATCHDOG, RESET_PIN}) {
        fakes::events.clear();
        EXPECT_EQ(post(MAIL_RESTART, cause), 1);
        EXPECT_EQ(mails(), std::vector<std::string>{std::string("mail:REINICIO|La central se ha reiniciado: ") +
                                                    resetCauseName(cause) + "|status=0"});
        EXPECT_EQ(fakes::log_lines(), std::vector<std::string>{"E-mail de reinicio enviado\r"});
    }
}

TEST(Outbox, AFullOutboxTreatsTheRestartEMailAsANotice)
{
    outboxInit(60, 0);
    fail_for_now();
    (void)post(MAIL_RESTART, RESET_WATCHDOG);
    for (int i = 1; i < OUTBOX_CAPACITY; ++i)
        (void)post(MAIL_ALARM_DOOR, 0);
    fakes::events.clear();
    EXPECT_EQ(post(MAIL_RESTORE, 0), 1) << "a restore takes the oldest notice's place";
    EXPECT_EQ(post(MAIL_RESTART, RESET_PIN), 0) << "a notice never takes an alarm's";
    EXPECT_EQ(fakes::log_lines(), (std::vector<std::string>{"E-mail de reinicio descartado: bandeja de salida llena\r",
                                                            "E-mail de restableciemiento de alarma no enviado\r",
                                                            "E-mail de reinicio descartado: bandeja de salida llena\r"}));
}

TEST(Outbox, TheTestEMailGoesAtItsHoursWithThePanelsStateAndTheWaitingCount)
{
    outboxInit(60, 2);
    tickCount = ticks_at_ms(1'000);
    (void)turn_until(ticks_at_ms(3'600'000 * 2 - 1'000), 100);
    EXPECT_TRUE(mails().empty());
    const std::vector<uint32_t> first = turn_until(ticks_at_ms(3'600'000 * 4 - 1'000), 100);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0] * 99.0 / 100'000, 2 * 3600, 0.1);  // two hours after the start
    EXPECT_EQ(mails().back(), "mail:PRUEBA PERIÓDICA|Prueba periódica del sistema de intrusión. Estado: armado, "
                              "sin alarma. E-mails en espera: 0|status=0");
    EXPECT_EQ(fakes::log_lines().back(), "E-mail de prueba periódica enviado\r");

    // Two e-mails wait for the relay when the next test is made; it waits behind them.
    fail_for_now();
    (void)post(MAIL_ALARM_DOOR, 0);
    (void)post(MAIL_RESTORE, 0);
    alarmStatus = ON;
    fakes::events.clear();
    (void)turn_until(ticks_at_ms(3'600'000 * 4 + 2'000), 100);
    EXPECT_EQ(mails().back(), kAlarmMail.substr(0, kAlarmMail.size() - 1) + "1");
    EXPECT_EQ(fakes::log_lines().back(), "E-mail de prueba periódica no enviado\r");
    relay_back();
    (void)turn_until(ticks_at_ms(3'600'000 * 5), 1000);
    EXPECT_EQ(mails().back(), "mail:PRUEBA PERIÓDICA|Prueba periódica del sistema de intrusión. Estado: armado, "
                              "alarma activada. E-mails en espera: 2|status=1");
    EXPECT_EQ(outboxWaiting(), 0u);
}

TEST(Outbox, APostWhileAnEMailIsUnderWayJoinsAtOnceAndNeverCostsThatEMailItsPlace)
{
    outboxInit(60, 0);
    fail_for_now();
    for (int i = 0; i < OUTBOX_CAPACITY; ++i)
        (void)post(MAIL_ALARM_MOTION, 0);
    ASSERT_EQ(outboxWaiting(), static_cast<uint32_t>(OUTBOX_CAPACITY));
    relay_back();
    fakes::events.clear();
    fakes::mail_sequences.clear();
    // The retry of the oldest alarm is under way when the restore comes: the full outbox
    // gives up the oldest alarm that is not being tried.
    uint8_t joined = 0;
    fakes::during_email = [&] { joined = outboxPost(MAIL_RESTORE, 0); };
    (void)turn_until(tickCount + ticks_at_ms(2'000'000), 100);
    EXPECT_EQ(joined, 1);
    ASSERT_GE(fakes::log_lines().size(), 2u);
    EXPECT_EQ(fakes::log_lines()[0], "E-mail de alarma descartado: bandeja de salida llena\r");
    EXPECT_EQ(fakes::log_lines()[1].rfind("E-mail de alarma enviado en el reintento ", 0), 0u)
        << "the e-mail under way was not the one dropped";
    EXPECT_EQ(outboxWaiting(), 0u);
    // The one under way went, then alarms 3 to 16 (alarm 2 was dropped), then the restore.
    std::vector<uint32_t> expected = {1};
    for (uint32_t n = 3; n <= OUTBOX_CAPACITY + 1; ++n)
        expected.push_back(n);
    EXPECT_EQ(fakes::mail_sequences, expected);
}

}  // namespace
