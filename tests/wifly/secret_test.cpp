// No secret reaches the console. The module echoes everything it receives in command
// mode, so the pass phrase's echo is on UART3; neither it, nor the relay password, nor
// any 4-character piece of either may appear among the console's bytes, whatever the
// relay does. The test secrets share no such piece with any other text.
#include <gtest/gtest.h>

#include <string>

#include "module_fixture.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "wifly.h"

namespace {

using namespace wiflytest;
using Condition = sim::SmtpRelay::Condition;

struct Scenario {
    const char* name;
    bool email;
    Condition condition;
    uint64_t slow_cycles;
    uint8_t result;
    bool login_sent;  // whether the dialogue got as far as sending the login
};

class Secrets : public ::testing::TestWithParam<Scenario> {};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

TEST_P(Secrets, NeverReachTheConsole)
{
    const Scenario& s = GetParam();
    start_joined();
    if (s.email) {
        sim::smtp::relay().set_condition(s.condition);
        sim::smtp::relay().set_slow_delay(s.slow_cycles);
        EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "Detección Magnético\r"), s.result);
    }
    sim::run_for(sim::cycles_from_s(15));  // late answers, if any, have come by now

    const std::string console = console_text();
    EXPECT_EQ(leaked_piece(console, kPhrase), "") << console;
    EXPECT_EQ(leaked_piece(console, SMTP_PWD_B64_TEXT), "") << console;
    EXPECT_EQ(leaked_piece(console, SMTP_USER_B64_TEXT), "") << console;
    EXPECT_EQ(reply_log_lines(console), s.email ? 4 : 2) << "two for the join, two per e-mail";

    // The module did echo the pass phrase: the secret was on the line and was kept off the log.
    EXPECT_NE(uart3_text(false).find(kPhrase), std::string::npos);
    // The login went out only on the connection, where nothing echoes it.
    const std::string to_relay = uart3_text(true);
    EXPECT_EQ(to_relay.find(SMTP_PWD_B64_TEXT) != std::string::npos, s.login_sent);
    EXPECT_EQ(leaked_piece(uart3_text(false), SMTP_PWD_B64_TEXT), "");
}

INSTANTIATE_TEST_SUITE_P(
    Wifly, Secrets,
    ::testing::Values(Scenario{"StartUpAndJoin", false, Condition::Accept, 0, 0, false},
                      Scenario{"Email", true, Condition::Accept, 0, WIFLY_EMAIL_SENT, true},
                      Scenario{"FailedOpen", true, Condition::Unreachable, 0, WIFLY_EMAIL_NO_CONNECTION, false},
                      Scenario{"RefusedLogin", true, Condition::RefuseLogin, 0, WIFLY_EMAIL_LOGIN_REFUSED, true},
                      Scenario{"SilentRelay", true, Condition::Slow, sim::cycles_from_s(11),
                               WIFLY_EMAIL_NO_GREETING, false},
                      Scenario{"RefusedRecipient", true, Condition::RefuseRecipient, 0,
                               WIFLY_EMAIL_RECIPIENT_REFUSED, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// After a refused login the second logged reply is an empty capture: the relay's answer
// to a credential line is never kept.
TEST(SecretsLog, ARefusedLoginLogsAnEmptyCaptureAsTheSecondReply)
{
    start_joined();
    sim::smtp::relay().set_condition(Condition::RefuseLogin);
    settle();
    const size_t before = console_text().size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_LOGIN_REFUSED);
    settle();
    const std::string added = console_text().substr(before);
    EXPECT_EQ(reply_log_lines(added), 2);
    EXPECT_NE(added.find("\nLOG_INFO: LOG WiFly: Hemos recibido 0 chars con:  \r"), std::string::npos) << added;
    EXPECT_EQ(added.find("535"), std::string::npos);
}

}  // namespace
