// The e-mail end to end: the firmware's SMTP client through the module model to the
// built-in relay, to a real SMTP server (Debian's aiosmtpd) and to a relay that cannot
// be reached; the message as it arrives, the results, and the module left usable.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "sim/board/real_relay.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "tests/fixtures/scripted_server.h"
#include "tests/fixtures/smtp_server.h"
#include "wifly.h"

namespace {

using namespace wiflytest;
using Condition = sim::SmtpRelay::Condition;

const std::string kSender = MAIL_SENDER_TEXT;
const std::string kSubject = "INTRUSIÓN MODO DESARMADO";
const std::string kBody = "Detección Magnético\r";

// The login of the test settings, as a real server checks it (plain text).
std::string plain(const char* b64)
{
    std::string out;
    EXPECT_TRUE(sim::smtp::base64_decode(b64, out));
    return out;
}

TEST(Email, TheBuiltInRelayReceivesEnvelopeHeadersAndBody)
{
    start_joined();
    EXPECT_EQ(wiflyEmail(kReceiver, kSubject.c_str(), kBody.c_str()), WIFLY_EMAIL_SENT);
    const auto& messages = sim::smtp::relay().messages();
    ASSERT_EQ(messages.size(), 1u);
    const sim::SmtpMessage& m = messages[0];
    EXPECT_EQ(m.from, kSender);
    EXPECT_EQ(m.recipients, std::vector<std::string>{kReceiver});
    std::vector<std::string> names;
    for (const auto& h : m.headers)
        names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Message-ID", "MIME-Version",
                                               "Content-Type", "Content-Transfer-Encoding"}))
        << "no Date: the module's clock was never synchronised";
    EXPECT_EQ(header(m, "From"), "Central de intrusion <" + kSender + ">");
    EXPECT_EQ(header(m, "To"), std::string("<") + kReceiver + ">");
    EXPECT_EQ(m.subject, kSubject);
    EXPECT_EQ(header(m, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(header(m, "Content-Transfer-Encoding"), "8bit");
    EXPECT_TRUE(m.body_8bitmime) << "the relay offers 8BITMIME: MAIL FROM declares it";
    EXPECT_EQ(m.body, "Detección Magnético\r\n") << "the trailing CR ends the line; no bare CR";
}

// ---- the body's transfer encoding: 8-bit where the relay offers 8BITMIME ----

struct TransferCase {
    const char* name;
    Condition condition;
    bool eight_bit;
};

class EmailTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(EmailTransfer, TheBodyArrivesAsTheCallersText)
{
    const TransferCase& c = GetParam();
    // Lines that quoted-printable must fold, escape or keep: long UTF-8 text with "=",
    // blanks at a line end, a leading dot, an empty line.
    const std::string longest = "Intrusión = detección " + std::string(60, 'x') + " ñandú " + std::string(40, '=');
    const std::string data = "Detección Magnético\r\n" + longest + "\r\n.punto final  \r\n\r\n\tfin\t";
    const std::string text = "Detección Magnético\r\n" + longest + "\r\n.punto final  \r\n\r\n\tfin\t\r\n";
    start_joined();
    sim::smtp::relay().set_condition(c.condition);
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", data.c_str()), WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    const sim::SmtpMessage& m = sim::smtp::relay().messages()[0];
    EXPECT_EQ(m.body, text);
    EXPECT_EQ(m.body_8bitmime, c.eight_bit);
    EXPECT_EQ(header(m, "Content-Transfer-Encoding"), c.eight_bit ? "8bit" : "quoted-printable");
    EXPECT_EQ(header(m, "Content-Type"), "text/plain; charset=UTF-8");
    if (c.eight_bit)
        return;
    // Seven-bit lines, none over 76 characters.
    for (size_t at = 0; at < m.data.size();) {
        const size_t eol = m.data.find("\r\n", at);
        EXPECT_LE(eol - at, 76u) << m.data.substr(at, eol - at);
        for (size_t i = at; i < eol; ++i)
            EXPECT_LT(static_cast<unsigned char>(m.data[i]), 0x80u) << m.data.substr(at, eol - at);
        at = eol + 2;
    }
}

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Wifly, EmailTransfer,
                         ::testing::Values(TransferCase{"EightBitMimeOffered", Condition::Accept, true},
                                           TransferCase{"EightBitMimeNotOffered", Condition::No8BitMime, false}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// ---- the login: only where the relay offers AUTH LOGIN ----

struct LoginCase {
    const char* name;
    Condition condition;
    uint8_t result;
    bool login_sent;
};

class EmailLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(EmailLogin, GoesOutOnlyWhereOffered)
{
    const LoginCase& c = GetParam();
    start_joined();
    sim::smtp::relay().set_condition(c.condition);
    settle();
    const size_t mark = uart3_text(true).size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), c.result);
    const std::string sent = uart3_text(true).substr(mark);
    EXPECT_EQ(sent.find("AUTH") != std::string::npos, c.login_sent) << sent;
    EXPECT_EQ(sent.find("\r\n***\r\n") != std::string::npos, c.login_sent) << sent;
    EXPECT_EQ(sim::smtp::relay().messages().size(), c.result == WIFLY_EMAIL_SENT ? 1u : 0u);
    EXPECT_NE(sent.find("QUIT\r\n"), std::string::npos) << "no reply was pending: the dialogue ends with QUIT";
    EXPECT_FALSE(sim::wifly::module().connected());
}

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Wifly, EmailLogin,
    ::testing::Values(LoginCase{"AuthLoginOffered", Condition::Accept, WIFLY_EMAIL_SENT, true},
                      LoginCase{"NoAuthOffered", Condition::NoAuth, WIFLY_EMAIL_SENT, false},
                      LoginCase{"AuthWithoutLogin", Condition::AuthWithoutLogin, WIFLY_EMAIL_NO_LOGIN_MECHANISM, false}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// ---- Date and Message-ID ----

// The Date header that a clock reading of `seconds` since 1970 gives, by the C library.
std::string date_header(time_t seconds)
{
    tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &t);
    return text;
}

class EmailDate : public ::testing::TestWithParam<uint64_t> {};

// The network's time at power-up is set so that the e-mail goes out a few seconds
// after the date of the case.
TEST_P(EmailDate, ComesFromTheSynchronisedClock)
{
    const uint64_t target = GetParam();
    prepare_board();
    sim::wifly::module().set_network_time(target - 12);
    start_log_and_module();
    WiflyConect(kPhrase, kSsid);
    settle();
    const uint64_t from = target - 12 + sim::now() / sim::kCoreHz;
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_SENT);
    const uint64_t to = target - 12 + sim::now() / sim::kCoreHz;
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    const std::string date = header(sim::smtp::relay().messages()[0], "Date");
    bool matched = false;
    for (uint64_t t = from; t <= to; ++t)
        matched = matched || date == date_header(static_cast<time_t>(t));
    EXPECT_TRUE(matched) << date << " is not between " << date_header(static_cast<time_t>(from)) << " and "
                         << date_header(static_cast<time_t>(to));
}

INSTANTIATE_TEST_SUITE_P(Wifly, EmailDate,
                         ::testing::Values(1766381025u,   // 2025-12-22
                                           1709251199u,   // the last second of 29 February 2024
                                           1798761599u,   // the last second of 2026
                                           4107542400u,   // 1 March 2100, after a 28-day February
                                           4294967290u)); // the last seconds that 32 bits hold

TEST(EmailHeaders, EveryMessageHasItsOwnMessageIdAcrossRestarts)
{
    start_joined();
    std::vector<std::string> ids;
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", "uno"), WIFLY_EMAIL_SENT);
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", "dos"), WIFLY_EMAIL_SENT);
    // The panel restarts: its start-up resets the module, whose restart count goes up.
    Wifly_init(SERIAL_PORT3, BAUD_57600);
    WiflyConect(kPhrase, kSsid);
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", "tres"), WIFLY_EMAIL_SENT);
    const auto& messages = sim::smtp::relay().messages();
    ASSERT_EQ(messages.size(), 3u);
    // <restarts.sequence.clock@domain>
    unsigned long parts[3][3] = {};
    for (size_t i = 0; i < 3; ++i) {
        ids.push_back(header(messages[i], "Message-ID"));
        int domain = 0;
        ASSERT_EQ(sscanf(ids[i].c_str(), "<%lu.%lu.%lu@%n", &parts[i][0], &parts[i][1], &parts[i][2], &domain), 3)
            << ids[i];
        EXPECT_EQ(ids[i].substr(static_cast<size_t>(domain)), SMTP_HELO_DOMAIN_TEXT ">");
        EXPECT_EQ(header(messages[i], "Date"), "<none>") << "no time server answers";
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(parts[1][1], parts[0][1] + 1) << "the sequence number counts the messages";
    EXPECT_EQ(parts[2][0], parts[0][0] + 1) << "the module's restart count";
    EXPECT_EQ(parts[2][0], sim::wifly::module().restarts());
}

// Body texts as the relay receives them: every line end CR LF, dot-stuffing undone.
struct BodyCase {
    const char* name;
    const char* data;
    const char* received;
    const char* on_the_wire;  // a line the chip must have sent, "" for none
};

class EmailBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(EmailBody, ArrivesWithCrLfLineEnds)
{
    const BodyCase& c = GetParam();
    start_joined();
    ASSERT_EQ(wiflyEmail(kReceiver, "Alarma", c.data), WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_EQ(sim::smtp::relay().messages()[0].body, c.received);
    EXPECT_NE(uart3_text(true).find(std::string("\r\n") + c.on_the_wire), std::string::npos);
}

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Wifly, EmailBody,
    ::testing::Values(BodyCase{"Empty", "", "\r\n", "\r\n\r\n.\r\n"},
                      BodyCase{"TrailingCr", "Alarma restablecida\r", "Alarma restablecida\r\n",
                               "Alarma restablecida\r\n.\r\n"},
                      BodyCase{"LoneLf", "uno\ndos", "uno\r\ndos\r\n", "uno\r\ndos\r\n"},
                      BodyCase{"LoneCrAndCrLf", "uno\rdos\r\ntres\r\n", "uno\r\ndos\r\ntres\r\n",
                               "uno\r\ndos\r\ntres\r\n.\r\n"},
                      BodyCase{"EmptyLines", "a\r\n\r\n\nb", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
                      BodyCase{"DotStuffing", ".uno\r\n..dos\r\n.", ".uno\r\n..dos\r\n.\r\n",
                               "..uno\r\n...dos\r\n..\r\n.\r\n"},
                      BodyCase{"PercentSigns", "100% %s %d", "100% %s %d\r\n", "100% %s %d\r\n"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// Subjects: plain ASCII as is, anything else RFC 2047 encoded (folded into several
// encoded words when long), decoded back to the same text.
struct SubjectCase {
    const char* name;
    const char* subject;
    const char* first_line;  // the Subject line as sent
};

class EmailSubject : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(EmailSubject, ArrivesDecodedToTheCallersText)
{
    const SubjectCase& c = GetParam();
    start_joined();
    ASSERT_EQ(wiflyEmail(kReceiver, c.subject, "x"), WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_EQ(sim::smtp::relay().messages()[0].subject, c.subject);
    const std::string sent = uart3_text(true);
    EXPECT_NE(sent.find(std::string("\r\n") + c.first_line + "\r\n"), std::string::npos) << sent;
    // Every header line stays within 76 characters.
    const size_t headers = sent.find("DATA\r\n");
    const size_t end = sent.find("\r\n\r\n", headers);
    for (size_t at = headers; at < end;) {
        const size_t eol = sent.find("\r\n", at);
        EXPECT_LE(eol - at, 76u) << sent.substr(at, eol - at);
        at = eol + 2;
    }
}

void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Wifly, EmailSubject,
    ::testing::Values(
        SubjectCase{"Ascii", "Alarma", "Subject: Alarma"}, SubjectCase{"Empty", "", "Subject: "},
        SubjectCase{"Percent", "50% %s", "Subject: 50% %s"},
        SubjectCase{"Utf8", "INTRUSIÓN MODO DESARMADO", "Subject: =?UTF-8?B?SU5UUlVTScOTTiBNT0RPIERFU0FSTUFETw==?="},
        SubjectCase{"LongUtf8", "Intrusión detectada en la puerta principal del almacén número dos, señal magnética",
                    "Subject: =?UTF-8?B?SW50cnVzacOzbiBkZXRlY3RhZGEgZW4gbGEgcHVlcnRhIHByaW5j?="},
        SubjectCase{"LooksEncoded", "=?UTF-8?B?eA==?=", "Subject: =?UTF-8?B?PT9VVEYtOD9CP2VBPT0/PQ==?="}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return std::string(info.param.name); });

// An e-mail that cannot go out whole is refused before anything is sent.
TEST(Email, TextsThatCannotGoOutWholeAreRefusedBeforeAnythingIsSent)
{
    start_joined();
    const std::string longest(WIFLY_MAX_BODY_LINE, 'a');
    struct Case {
        const char* receiver;
        std::string subject;
        std::string data;
    };
    const Case refused[] = {
        {kReceiver, "Alarma", longest + "b"},
        {kReceiver, "Alarma", "ok\r\n." + longest.substr(1) + "b"},
        {kReceiver, std::string(WIFLY_MAX_COMMAND, 's'), "x"},
        {"owner@corvane.test\r\nRCPT TO:<other@corvane.test>", "Alarma", "x"},
        {"", "Alarma", "x"},
        {nullptr, "Alarma", "x"},
    };
    settle();
    const size_t sent = uart3_text(true).size();
    const std::string console = console_text();
    for (const Case& c : refused)
        EXPECT_EQ(wiflyEmail(c.receiver, c.subject.c_str(), c.data.c_str()), WIFLY_EMAIL_UNSENDABLE);
    EXPECT_FALSE(wiflyEmailTemporary(WIFLY_EMAIL_UNSENDABLE)) << "it can never go out";
    settle();
    EXPECT_EQ(uart3_text(true).size(), sent);
    EXPECT_EQ(console_text(), console);

    // The longest line that fits goes out whole.
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", longest.c_str()), WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_EQ(sim::smtp::relay().messages()[0].body, longest + "\r\n");
}

// What the relay does decides the result; each e-mail logs two replies; the module is
// left so that the next e-mail goes through.
struct RelayCase {
    const char* name;
    Condition condition;
    uint64_t slow_cycles;
    bool no_endpoint;
    uint8_t result;
    const char* second_reply;  // in the second logged reply of the failed e-mail
    bool temporary;            // worth trying again: no connection, no answer, a 4xx
};

class EmailResult : public ::testing::TestWithParam<RelayCase> {};

TEST_P(EmailResult, ReportsWhatTheRelayDidAndLeavesTheModuleReady)
{
    const RelayCase& c = GetParam();
    start_joined();
    sim::smtp::relay().set_condition(c.condition);
    sim::smtp::relay().set_slow_delay(c.slow_cycles);
    if (c.no_endpoint)
        sim::wifly::module().set_endpoint(nullptr);
    settle();
    const size_t before = console_text().size();
    const uint64_t start = sim::now();
    const uint8_t result = wiflyEmail(kReceiver, "Alarma", "x");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(wiflyEmailTemporary(result), c.temporary);
    const uint64_t took = sim::now() - start;
    EXPECT_LE(took, sim::cycles_from_ms(2000 + WIFLY_SMTP_DIALOGUE_MS + 3500)) << "bounded";
    for (const std::string& reply : sim::smtp::relay().replies())
        EXPECT_EQ(reply.find("554 5.5.0"), std::string::npos) << "no line went out while a reply was owed";
    settle();
    std::string added = console_text().substr(before);
    EXPECT_EQ(reply_log_lines(added), 2) << added;
    const size_t second = added.rfind("LOG WiFly: Hemos recibido ");
    EXPECT_NE(added.find(c.second_reply, second), std::string::npos) << added;
    EXPECT_TRUE(sim::smtp::relay().messages().empty());

    // The next e-mail finds the module as it expects it.
    sim::smtp::relay().set_condition(Condition::Accept);
    sim::wifly::module().set_endpoint(&sim::smtp::relay());
    sim::run_for(sim::cycles_from_s(35));  // late replies of a slow relay have come and gone
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "y"), WIFLY_EMAIL_SENT);
    EXPECT_FALSE(wiflyEmailTemporary(WIFLY_EMAIL_SENT));
    EXPECT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_FALSE(sim::wifly::module().connected());
}

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Wifly, EmailResult,
    ::testing::Values(
        RelayCase{"Unreachable", Condition::Unreachable, 0, false, WIFLY_EMAIL_NO_CONNECTION, "Connect FAILED", true},
        RelayCase{"NoRelayOnTheNetwork", Condition::Accept, 0, true, WIFLY_EMAIL_NO_CONNECTION, "Connect FAILED", true},
        RelayCase{"RefusedLogin", Condition::RefuseLogin, 0, false, WIFLY_EMAIL_LOGIN_REFUSED, "535 5.7.8 Error", false},
        RelayCase{"RefusedRecipient", Condition::RefuseRecipient, 0, false, WIFLY_EMAIL_RECIPIENT_REFUSED,
                  "550 5.1.1", false},
        RelayCase{"SilentGreeting", Condition::Slow, sim::cycles_from_s(31), false, WIFLY_EMAIL_NO_GREETING,
                  "Hemos recibido 0 chars con:  \r", true},
        // Each reply within its 30 s, but the ninth (to ".") beyond the dialogue's 120 s.
        RelayCase{"SlowBeyondTheDialogueBound", Condition::Slow, sim::cycles_from_s(13), false,
                  WIFLY_EMAIL_MESSAGE_REFUSED, "chars con: ", true},
        RelayCase{"RefusedHello", Condition::RefuseHello, 0, false, WIFLY_EMAIL_HELLO_REFUSED,
                  "554 5.7.1 <" SMTP_HELO_DOMAIN_TEXT ">: Helo command rejected", false},
        RelayCase{"RefusedSender", Condition::RefuseSender, 0, false, WIFLY_EMAIL_SENDER_REFUSED,
                  "553 5.7.1 <" MAIL_SENDER_TEXT ">: Sender address rejected", false},
        RelayCase{"RefusedData", Condition::RefuseData, 0, false, WIFLY_EMAIL_DATA_REFUSED, "554 5.7.1 Error: DATA", false},
        RelayCase{"RefusedMessage", Condition::RefuseMessage, 0, false, WIFLY_EMAIL_MESSAGE_REFUSED,
                  "554 5.7.1 Error: message content rejected", false},
        RelayCase{"DeferredMessage", Condition::DeferMessage, 0, false, WIFLY_EMAIL_MESSAGE_REFUSED, "451 4.3.0", true},
        RelayCase{"DroppedConnection", Condition::DropConnection, 0, false, WIFLY_EMAIL_RECIPIENT_REFUSED, "*CLOS*", true},
        RelayCase{"SilentAfterData", Condition::SilentAfterData, 0, false, WIFLY_EMAIL_DATA_REFUSED,
                  "Hemos recibido 0 chars con:  \r", true},
        RelayCase{"AuthWithoutLogin", Condition::AuthWithoutLogin, 0, false, WIFLY_EMAIL_NO_LOGIN_MECHANISM,
                  "250-AUTH PLAIN CRAM-MD5", false}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

TEST(Email, ASlowRelayWithinTheBoundsStillTakesTheMessage)
{
    start_joined();
    sim::smtp::relay().set_condition(Condition::Slow);
    sim::smtp::relay().set_slow_delay(sim::cycles_from_s(4));  // `relay slow`: 10 replies, 40 s
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_SENT);
    EXPECT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_FALSE(sim::wifly::module().connected());
    const auto& replies = sim::smtp::relay().replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "221 2.0.0 Bye\r\n") << "the dialogue ended with QUIT, in order";
}

// ---- a real SMTP server ----

class RealServer : public ::testing::Test {
protected:
    // `network_time`: the network's time server, seconds since 1970 at power-up.
    void send_through(fixtures::SmtpServer& server, std::optional<uint64_t> network_time = {})
    {
        ASSERT_TRUE(server.ok()) << server.error();
        bridge_ = std::make_unique<sim::RealRelayBridge>(server.port());
        bridge_->set_address(SMTP_HOST_TEXT, SMTP_PORT);
        prepare_board();
        sim::wifly::module().set_network_time(network_time);
        start_log_and_module();
        WiflyConect(kPhrase, kSsid);
        sim::wifly::module().set_endpoint(bridge_.get());
    }
    std::unique_ptr<sim::RealRelayBridge> bridge_;
};

// The header `name` of a message as received, "<none>" if absent.
std::string received_header(const std::string& data, const std::string& name)
{
    const size_t end = data.find("\r\n\r\n");
    const std::string key = "\r\n" + name + ": ";
    const size_t at = ("\r\n" + data.substr(0, end)).find(key);
    if (at == std::string::npos)
        return "<none>";
    const size_t from = at + key.size() - 2;
    return data.substr(from, data.find("\r\n", from) - from);
}

TEST_F(RealServer, AMessageArrivesWithItsEnvelopeHeadersAndBodyBytes)
{
    fixtures::SmtpServer server(plain(SMTP_USER_B64_TEXT), plain(SMTP_PWD_B64_TEXT));
    send_through(server, 1766381025u - 12);
    EXPECT_EQ(wiflyEmail(kReceiver, kSubject.c_str(), ".punto\r\nDetección Magnético\r"), WIFLY_EMAIL_SENT);
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, kSender);
    EXPECT_EQ(messages[0].mail_options, std::vector<std::string>{"BODY=8BITMIME"}) << "aiosmtpd offers 8BITMIME";
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{kReceiver});
    const std::string& data = messages[0].data;
    const size_t split = data.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << data;
    const std::string headers = data.substr(0, split + 2);
    EXPECT_NE(headers.find("From: Central de intrusion <" + kSender + ">\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find(std::string("To: <") + kReceiver + ">\r\n"), std::string::npos) << headers;
    const size_t subject = headers.find("Subject: ");
    ASSERT_NE(subject, std::string::npos);
    EXPECT_EQ(sim::smtp::decode_header_words(headers.substr(subject + 9, headers.find("\r\n", subject) - subject - 9)),
              kSubject);
    EXPECT_EQ(data.substr(split + 4), ".punto\r\nDetección Magnético\r\n");
    EXPECT_NE(headers.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos) << headers;
    // The clock was synchronised: a Date a few seconds after the network's 2025-12-22 05:23:45.
    const std::string date = received_header(data, "Date");
    EXPECT_TRUE(date.starts_with("Mon, 22 Dec 2025 05:23:")) << date;
    const std::string id = received_header(data, "Message-ID");
    EXPECT_TRUE(id.starts_with("<") && id.ends_with("@" SMTP_HELO_DOMAIN_TEXT ">")) << id;
    server.stop();
}

// A server without 8BITMIME gets the body as quoted-printable: 7-bit lines within 76
// characters that decode to the same UTF-8 text; MAIL FROM declares nothing.
TEST_F(RealServer, WithoutEightBitMimeTheBodyArrivesQuotedPrintable)
{
    fixtures::SmtpServer server(plain(SMTP_USER_B64_TEXT), plain(SMTP_PWD_B64_TEXT), {.eight_bit_mime = false});
    send_through(server);
    const std::string body = ".punto\r\nSe ha producido una intrusión por contacto magnético = " + std::string(50, 'x');
    EXPECT_EQ(wiflyEmail(kReceiver, kSubject.c_str(), body.c_str()), WIFLY_EMAIL_SENT);
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].mail_options.empty());
    const std::string& data = messages[0].data;
    EXPECT_EQ(received_header(data, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(received_header(data, "Date"), "<none>") << "no time server answered";
    const std::string encoded = data.substr(data.find("\r\n\r\n") + 4);
    for (size_t at = 0; at < encoded.size();) {
        const size_t eol = encoded.find("\r\n", at);
        EXPECT_LE(eol - at, 76u) << encoded.substr(at, eol - at);
        for (size_t i = at; i < eol; ++i)
            EXPECT_LT(static_cast<unsigned char>(encoded[i]), 0x80u) << encoded.substr(at, eol - at);
        at = eol + 2;
    }
    EXPECT_EQ(sim::smtp::decode_quoted_printable(encoded), body + "\r\n");
    server.stop();
}

// A server that offers no AUTH takes the message without a login, and none is sent.
TEST_F(RealServer, WithoutAuthTheMessageGoesWithoutALogin)
{
    fixtures::SmtpServer server("", "", {.auth = false});
    send_through(server);
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_SENT);
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(uart3_text(true).find("AUTH"), std::string::npos);
    server.stop();
}

TEST_F(RealServer, AWrongPasswordIsReportedAsFailure)
{
    fixtures::SmtpServer server(plain(SMTP_USER_B64_TEXT), "not-the-password");
    send_through(server);
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_LOGIN_REFUSED);
    EXPECT_TRUE(server.messages().empty());
    settle();
    EXPECT_EQ(leaked_piece(console_text(), SMTP_PWD_B64_TEXT), "");
    server.stop();
}

TEST_F(RealServer, AServerThatIsNotListeningIsReportedAsNoConnection)
{
    // A loopback port that was free a moment ago: nothing listens there now.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    close(fd);
    bridge_ = std::make_unique<sim::RealRelayBridge>(ntohs(addr.sin_port));
    bridge_->set_address(SMTP_HOST_TEXT, SMTP_PORT);
    start_joined();
    sim::wifly::module().set_endpoint(bridge_.get());
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_NO_CONNECTION);
}

// ---- a relay whose replies come after noise: its text "*CLOS*", NUL bytes ----

// The relay's text "*CLOS*" is no close: the module's notice ends what it sends. Read as
// one, it ended the dialogue and left the connection open, and the next "open" found the
// module still connected. A NUL byte is a byte like any other: read as the window's end,
// a NUL line before the reply to "." hid the relay's 250, and the panel sent the message
// it had delivered again and again.
struct NoiseCase {
    const char* name;
    int reply;           // the reply that the noise comes before: 0 the greeting, 1 EHLO, ... 8 the dot
    std::string before;  // the noise, as a line before the reply's lines
};

class RelayNoiseBeforeAReply : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(RelayNoiseBeforeAReply, IsNoReplyNorACloseAndTheMessageGoesOut)
{
    using fixtures::ScriptedServer;
    const NoiseCase& c = GetParam();
    const std::string accepted = "250 2.0.0 OK: queued\r\n";
    const std::vector<std::pair<std::string, std::string>> dialogue = {
        {"", "220 relay.test ESMTP\r\n"},
        {"EHLO " SMTP_HELO_DOMAIN_TEXT, "250-relay.test\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {SMTP_USER_B64_TEXT, "334 UGFzc3dvcmQ6\r\n"},
        {SMTP_PWD_B64_TEXT, "235 2.7.0 Authentication successful\r\n"},
        {"MAIL FROM:<" MAIL_SENDER_TEXT "> BODY=8BITMIME", "250 2.1.0 OK\r\n"},
        {std::string("RCPT TO:<") + kReceiver + ">", "250 2.1.5 OK\r\n"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {".", accepted},
    };
    std::vector<ScriptedServer::Step> script;
    for (size_t i = 0; i < dialogue.size(); ++i)
        script.push_back({dialogue[i].first,
                          (static_cast<int>(i) == c.reply ? c.before + "\r\n" : std::string()) + dialogue[i].second});
    script.push_back({"QUIT", "221 2.0.0 Bye\r\n", ScriptedServer::Close::HalfClose});
    ScriptedServer server(script, false);
    sim::RealRelayBridge bridge(server.port());
    bridge.set_address(SMTP_HOST_TEXT, SMTP_PORT);
    start_joined();
    sim::wifly::module().set_endpoint(&bridge);
    settle();
    const size_t before = console_text().size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_SENT);
    EXPECT_FALSE(sim::wifly::module().connected()) << "no connection left open";
    settle();
    sim::wifly::module().set_endpoint(nullptr);
    const std::string& received = server.received();
    EXPECT_NE(received.find("\r\nAUTH LOGIN\r\n"), std::string::npos) << "the EHLO reply's offers were read";
    EXPECT_NE(received.find("\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(count(received, "\r\n.\r\n"), 1) << "the message went out once";

    // The reply to "." is logged with its count of bytes; a NUL is left out of the text.
    std::string reply = (c.reply == 8 ? c.before + "\r\n" : std::string()) + accepted;
    const size_t bytes = reply.size();
    reply.erase(std::remove(reply.begin(), reply.end(), '\0'), reply.end());
    const std::string logged = "LOG WiFly: Hemos recibido " + std::to_string(bytes) + " chars con: " + reply + " \r";
    EXPECT_NE(console_text().find(logged, before), std::string::npos) << console_text().substr(before);
}

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Wifly, RelayNoiseBeforeAReply,
    ::testing::Values(NoiseCase{"NoticeTextBeforeTheGreeting", 0, "*CLOS*"},
                      NoiseCase{"NoticeTextInTheHelloReply", 1, "250-*CLOS*"},
                      NoiseCase{"NoticeTextInTheLoginReply", 2, "334-*CLOS*"},
                      NoiseCase{"NoticeTextBeforeTheMessageAcceptance", 8, "250-*CLOS*"},
                      NoiseCase{"NulLineBeforeTheGreeting", 0, std::string(1, '\0')},
                      NoiseCase{"NulBytesBeforeTheHelloReply", 1, std::string("\0\0x\0y", 5)},
                      NoiseCase{"NulLineBeforeTheMessageAcceptance", 8, std::string(1, '\0')},
                      NoiseCase{"NulBytesBeforeTheMessageAcceptance", 8, std::string("\0%s\0 250", 7)}),
    [](const ::testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

}  // namespace
