// No secret reaches the console or a trace file. The module echoes everything it receives
// in command mode, so the pass phrase's echo is on UART3; neither it, nor the relay login,
// nor any 4-character piece of them may appear among the console's bytes or in the trace
// as corvane-sim --trace writes it, whatever the relay does. The test secrets share no
// such piece with any other text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "module_fixture.h"
#include "sim/board/real_relay.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "tests/fixtures/scripted_server.h"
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

// The trace written to a file as corvane-sim --trace writes it, and read back.
std::string trace_file()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-trace-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return "";
    close(fd);
    const char* path = pattern.c_str();
    {
        std::ofstream out(path, std::ios::binary);
        for (const sim::trace::Record& r : sim::trace::records())
            out << sim::trace::to_json_line(r) << "\n";
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

class Secrets : public ::testing::TestWithParam<Scenario> {};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

TEST_P(Secrets, NeverReachTheConsoleNorTheTrace)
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

    const std::string trace = trace_file();
    ASSERT_NE(trace.find("\"kind\":\"uart3\""), std::string::npos);
    EXPECT_EQ(leaked_piece(trace, kPhrase), "") << trace;
    EXPECT_EQ(leaked_piece(trace, SMTP_PWD_B64_TEXT), "") << trace;
    EXPECT_EQ(leaked_piece(trace, SMTP_USER_B64_TEXT), "") << trace;

    // The secrets were on the line all the same, and the trace shows where: the module
    // took the pass phrase and echoed it; the relay checked the login.
    EXPECT_EQ(sim::wifly::module().wlan_phrase(), kPhrase);
    EXPECT_NE(uart3_text(true).find("set wlan phrase ***\r\n"), std::string::npos);
    EXPECT_NE(uart3_text(false).find("set wlan phrase ***\r"), std::string::npos);
    bool login_checked = false;
    for (const std::string& reply : sim::smtp::relay().replies())
        login_checked = login_checked || reply.starts_with("235 ") || reply.starts_with("535 ");
    EXPECT_EQ(login_checked, s.login_sent);
    EXPECT_EQ(count(uart3_text(true), "\r\n***\r\n") == 2, s.login_sent) << "user name and password";
}

INSTANTIATE_TEST_SUITE_P(
    Wifly, Secrets,
    ::testing::Values(Scenario{"StartUpAndJoin", false, Condition::Accept, 0, 0, false},
                      Scenario{"Email", true, Condition::Accept, 0, WIFLY_EMAIL_SENT, true},
                      Scenario{"FailedOpen", true, Condition::Unreachable, 0, WIFLY_EMAIL_NO_CONNECTION, false},
                      Scenario{"RefusedLogin", true, Condition::RefuseLogin, 0, WIFLY_EMAIL_LOGIN_REFUSED, true},
                      Scenario{"SilentRelay", true, Condition::Slow, sim::cycles_from_s(31),
                               WIFLY_EMAIL_NO_GREETING, false},
                      Scenario{"RefusedRecipient", true, Condition::RefuseRecipient, 0,
                               WIFLY_EMAIL_RECIPIENT_REFUSED, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// After a refused login the second logged reply is the relay's answer, as for any other
// refusal: it came over the connection, where nothing echoes the credential.
TEST(SecretsLog, ARefusedLoginLogsTheRelaysAnswerAsTheSecondReply)
{
    start_joined();
    sim::smtp::relay().set_condition(Condition::RefuseLogin);
    settle();
    const size_t before = console_text().size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_LOGIN_REFUSED);
    settle();
    const std::string added = console_text().substr(before);
    EXPECT_EQ(reply_log_lines(added), 2);
    const std::string reply = "535 5.7.8 Error: authentication failed: authentication failure\r\n";
    EXPECT_NE(added.find("\nLOG_INFO: LOG WiFly: Hemos recibido " + std::to_string(reply.size()) + " chars con: " +
                         reply + " \r"),
              std::string::npos)
        << added;
    EXPECT_EQ(leaked_piece(added, SMTP_PWD_B64_TEXT), "");
    EXPECT_EQ(leaked_piece(added, SMTP_USER_B64_TEXT), "");
}

// A relay that quotes the login back, plain and in base64, puts the secrets on the line
// from its side: a trace file shows none of them, whoever sent them.
TEST(SecretsTrace, ARelayThatQuotesTheLoginBackLeavesNoneOfItInATraceFile)
{
    using fixtures::ScriptedServer;
    std::string user, password;
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_USER_B64_TEXT, user));
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_PWD_B64_TEXT, password));
    ScriptedServer server({{"", "220 relay.test ESMTP\r\n"},
                           {"EHLO " SMTP_HELO_DOMAIN_TEXT, "250-relay.test\r\n250 AUTH LOGIN\r\n"},
                           {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                           {SMTP_USER_B64_TEXT, "334 Password of " + user + " (" SMTP_USER_B64_TEXT ")?\r\n"},
                           {SMTP_PWD_B64_TEXT, "535 5.7.8 " + password + " (" SMTP_PWD_B64_TEXT ") is not " + user +
                                                   "'s password; your network's is " + kPhrase + "\r\n"},
                           {"QUIT", "221 2.0.0 Bye\r\n", ScriptedServer::Close::HalfClose}},
                          false);
    sim::RealRelayBridge bridge(server.port());
    bridge.set_address(SMTP_HOST_TEXT, SMTP_PORT);
    start_joined();
    sim::wifly::module().set_endpoint(&bridge);
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_LOGIN_REFUSED);
    settle();
    sim::wifly::module().set_endpoint(nullptr);
    ASSERT_NE(uart3_text(false).find(password), std::string::npos) << "the relay did quote the password";

    const std::string trace = trace_file();
    for (const std::string& secret : {user, password, std::string(kPhrase)})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
    EXPECT_EQ(leaked_piece(trace, SMTP_PWD_B64_TEXT), "") << trace;
    EXPECT_EQ(leaked_piece(trace, SMTP_USER_B64_TEXT), "") << trace;
    EXPECT_NE(trace.find("535 5.7.8 *** (***) is not ***'s password; your network's is ***\\r\\n"),
              std::string::npos)
        << trace;
}

}  // namespace
