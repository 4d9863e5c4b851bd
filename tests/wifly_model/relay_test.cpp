// The built-in SMTP relay, driven directly through its endpoint interface.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"

namespace {

using sim::SmtpRelay;

// Turns milliseconds into cycles of the simulated clock, the unit that run_for, run_until and the
// recorded times are counted in.
constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }

using FakeLink = wifly_test::RecordingLink;

// Plays the SMTP client against one relay. Lines go in through send(), and replies reach link only
// while the test moves the simulated clock, so a check made without a run_for() or run_until() in
// between sees nothing new.
class Relay : public testing::Test {
protected:
    // gtest builds the fixture, and with it relay and link, before it calls this, so both objects
    // already exist when the machine powers up.
    void SetUp() override { sim::power_up(); }

    // Opens the connection and waits for the greeting, because a client that talks earlier is
    // refused with 554. A condition has to be set before this call to apply to the session.
    void connect()
    {
        ASSERT_TRUE(relay.connect(SmtpRelay::kAddress, SMTP_PORT, link));
        sim::run_for(ms(100));
        ASSERT_TRUE(link.got.starts_with("220 ")) << link.got;
    }

    // Sends one line and returns the reply that comes within 100 ms.
    std::string say(const std::string& line)
    {
        // link.got collects the whole session, so the length before sending marks where this
        // line's reply will start. If no reply comes, substr returns an empty string.
        const size_t mark = link.got.size();
        // Only the last line end is added here. A caller may pass inner line breaks to send
        // several lines at once, as FinalDot does.
        relay.send(line + "\r\n");
        sim::run_for(ms(100));
        return link.got.substr(mark);
    }

    // Takes the session to the state in which MAIL is accepted. The order is fixed: AUTH before
    // EHLO gets 503, and the user name must precede the password. It can't be used under NoAuth,
    // where AUTH is refused.
    void login()
    {
        say("EHLO " SMTP_HELO_DOMAIN_TEXT);
        say("AUTH LOGIN");
        say(SMTP_USER_B64_TEXT);
        // Only the last reply is checked, since 235 comes only after the earlier steps went
        // through. ASSERT_EQ needs a function returning void and on failure leaves this helper,
        // not the calling test.
        ASSERT_EQ(say(SMTP_PWD_B64_TEXT).substr(0, 4), "235 ");
    }

    SmtpRelay relay;
    // Handed to the relay at connect() and written to for as long as the connection lives. A test
    // that reconnects clears it in place.
    FakeLink link;
};

TEST_F(Relay, ConventionalDialogueIsAcceptedAndRecorded)
{
    connect();
    // The order matters, as each reply depends on the state that the lines before it left. Replies
    // are compared whole, including the hyphen that marks every EHLO line but the last.
    const std::vector<std::pair<std::string, std::string>> dialogue = {
        {"EHLO " SMTP_HELO_DOMAIN_TEXT,
         "250-" SMTP_HOST_TEXT "\r\n250-SIZE 10240000\r\n250-8BITMIME\r\n250-AUTH LOGIN\r\n"
         "250-ENHANCEDSTATUSCODES\r\n250 SMTPUTF8\r\n"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {SMTP_USER_B64_TEXT, "334 UGFzc3dvcmQ6\r\n"},
        {SMTP_PWD_B64_TEXT, "235 2.7.0 Authentication successful\r\n"},
        {"MAIL FROM:<" MAIL_SENDER_TEXT "> BODY=8BITMIME", "250 2.1.0 Ok\r\n"},
        {"RCPT TO:<" MAIL_RECEIVER_TEXT ">", "250 2.1.5 Ok\r\n"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
    };
    for (const auto& [line, reply] : dialogue)
        ASSERT_EQ(say(line), reply) << line;

    // Covers two encoded words in the subject, raw UTF-8 bytes in the body, and a body line that
    // starts with a doubled dot. The line holding a single dot ends the message.
    const std::string message =
        "From: " MAIL_SENDER_TEXT "\r\n"
        "To: " MAIL_RECEIVER_TEXT "\r\n"
        "Subject: =?UTF-8?B?SU5UUlVTScOTTg==?= =?UTF-8?Q?_MODO_DESARMADO?=\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Alarma activada por el sensor magn\xC3\xA9tico\r\n"
        "..una l\xC3\xADnea con punto\r\n"
        ".\r\n";
    // Sent directly because the text already ends in a line break; say() would add another one
    // after the final dot, and the relay would get an empty command line.
    relay.send(message);
    sim::run_for(ms(100));
    // The queue id is compared literally, so the relay must give the same one on each run.
    EXPECT_TRUE(link.got.ends_with("\r\n250 2.0.0 Ok: queued as 4F1001C2A\r\n"));
    EXPECT_EQ(say("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(link.closed);
    EXPECT_FALSE(relay.connection_open());

    ASSERT_EQ(relay.messages().size(), 1u);
    const sim::SmtpMessage& m = relay.messages()[0];
    EXPECT_EQ(m.from, MAIL_SENDER_TEXT);
    EXPECT_EQ(m.recipients, std::vector<std::string>{MAIL_RECEIVER_TEXT});
    // The blank between the two encoded words is dropped, and the underscore that opens the second
    // one decodes to a space, which is what separates the words here.
    EXPECT_EQ(m.subject, "INTRUSI\xC3\x93N MODO DESARMADO");
    EXPECT_EQ(m.headers.size(), 6u);
    // The first of the two leading dots is removed, so "..una" becomes ".una". The line that ended
    // the message is not part of the body.
    EXPECT_EQ(m.body, "Alarma activada por el sensor magn\xC3\xA9tico\r\n.una l\xC3\xADnea con punto\r\n");
    EXPECT_TRUE(m.body_8bitmime);

    // The trace holds records of other kinds as well, so the e-mails are picked out first. There
    // must be exactly one, and it must agree with the stored message down to the cycle.
    std::vector<sim::trace::Record> emails;
    for (const auto& record : sim::trace::records())
        if (record.kind == sim::trace::Kind::Email)
            emails.push_back(record);
    ASSERT_EQ(emails.size(), 1u);
    const sim::trace::Record& r = emails[0];
    EXPECT_EQ(r.from, MAIL_SENDER_TEXT);
    EXPECT_EQ(r.to, MAIL_RECEIVER_TEXT);
    EXPECT_EQ(r.subject, m.subject);
    EXPECT_EQ(r.text, m.body);
    EXPECT_EQ(r.cycle, m.cycle);
}

// link.times holds the cycle of each delivery: entry 0 is the greeting and entry 1 the reply to
// NOOP. No simulated time passes between reading the clock and sending, so the delays can be
// compared exactly.
TEST_F(Relay, RepliesComeAfterTheLineTheyAnswer)
{
    const uint64_t t0 = sim::now();
    connect();
    EXPECT_EQ(link.times[0], t0 + SmtpRelay::kGreetingDelay);
    const uint64_t t1 = sim::now();
    say("NOOP");
    EXPECT_EQ(link.times[1], t1 + SmtpRelay::kReplyDelay);
}

// ---- what the relay refuses ----

struct RefusalCase {
    // Also becomes the test's name, so it may hold only letters, digits and underscores and must
    // be unique within the suite.
    const char* what;
    SmtpRelay::Condition condition;
    // When set, login() runs first. It sends EHLO itself, so before then holds only what follows
    // the login.
    bool logged_in;
    // Lines sent to reach the wanted state; their replies are not checked.
    std::vector<std::string> before;
    std::string line;
    // The three digits expected. Some cases expect 250 or 334: they mark where a refusal must not
    // happen.
    std::string code;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Failures then show the case's name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class Refusal : public Relay, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, AnswersWithTheCode)
{
    const RefusalCase& c = GetParam();
    // Must come before connect(), since a connection keeps the condition it was opened with.
    relay.set_condition(c.condition);
    connect();
    if (c.logged_in)
        login();
    for (const std::string& line : c.before)
        say(line);
    const std::string reply = say(c.line);
    // Comparing the code with a space after it also rules out a first line of a longer reply,
    // which would have a hyphen there.
    EXPECT_EQ(reply.substr(0, 4), c.code + " ") << reply;
    // A refused command must leave the session open, unlike a synchronization error, which closes
    // it.
    EXPECT_FALSE(link.closed);
}

// Carries no parameters, so that cases can append their own, such as " BODY=7BIT".
const std::string kFrom = "MAIL FROM:<" MAIL_SENDER_TEXT ">";
const std::string kHelo = "EHLO " SMTP_HELO_DOMAIN_TEXT;
using C = SmtpRelay::Condition;

// The same command gets different codes by state: MAIL gives 503 before EHLO, 530 after EHLO
// without a login, and 250 once logged in or under NoAuth. Likewise a wrong but well-formed
// password gives 535, while "%%%" is not Base64 and gives 501. The sender with a NUL passes its
// length, as the string would otherwise end at the NUL: 11 bytes up to the bracket, 15 of address
// and 1 closing bracket make 27.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"bare_EHLO", C::Accept, false, {}, "EHLO", "501"},
        RefusalCase{"EHLO_blank", C::Accept, false, {}, "EHLO   ", "501"},
        RefusalCase{"MAIL_without_brackets", C::Accept, true, {}, "MAIL FROM: " MAIL_SENDER_TEXT, "501"},
        RefusalCase{"MAIL_lowercase_ok", C::Accept, true, {}, "mail from:<" MAIL_SENDER_TEXT ">", "250"},
        RefusalCase{"RCPT_without_brackets", C::Accept, true, {kFrom}, "rcpt to: " MAIL_RECEIVER_TEXT, "501"},
        RefusalCase{"RCPT_empty_path", C::Accept, true, {kFrom}, "RCPT TO:<>", "501"},
        RefusalCase{"MAIL_before_login", C::Accept, false, {kHelo}, kFrom, "530"},
        RefusalCase{"MAIL_before_EHLO", C::Accept, false, {}, kFrom, "503"},
        RefusalCase{"AUTH_before_EHLO", C::Accept, false, {}, "AUTH LOGIN", "503"},
        RefusalCase{"AUTH_unknown_mechanism", C::Accept, false, {kHelo}, "AUTH CRAM-MD5", "504"},
        RefusalCase{"AUTH_mechanism_any_case", C::Accept, false, {kHelo}, "auth login", "334"},
        RefusalCase{"wrong_password", C::Accept, false, {kHelo, "AUTH LOGIN", SMTP_USER_B64_TEXT}, "d3Jvbmc=",
                    "535"},
        RefusalCase{"wrong_user", C::Accept, false, {kHelo, "AUTH LOGIN", "b3RoZXI="}, SMTP_PWD_B64_TEXT, "535"},
        RefusalCase{"password_not_base64", C::Accept, false, {kHelo, "AUTH LOGIN", SMTP_USER_B64_TEXT}, "%%%",
                    "501"},
        RefusalCase{"login_refused", C::RefuseLogin, false, {kHelo, "AUTH LOGIN", SMTP_USER_B64_TEXT},
                    SMTP_PWD_B64_TEXT, "535"},
        RefusalCase{"recipient_refused", C::RefuseRecipient, true, {kFrom}, "RCPT TO:<" MAIL_RECEIVER_TEXT ">",
                    "550"},
        RefusalCase{"DATA_without_RCPT", C::Accept, true, {kFrom}, "DATA", "503"},
        RefusalCase{"MAIL_unknown_parameter", C::Accept, true, {}, kFrom + " SMTPUTF8", "555"},
        RefusalCase{"MAIL_body_7bit", C::Accept, true, {}, kFrom + " BODY=7BIT", "250"},
        RefusalCase{"hello_refused", C::RefuseHello, false, {}, kHelo, "554"},
        RefusalCase{"sender_refused", C::RefuseSender, true, {}, kFrom, "553"},
        RefusalCase{"DATA_refused", C::RefuseData, true, {kFrom, "RCPT TO:<" MAIL_RECEIVER_TEXT ">"}, "DATA", "554"},
        RefusalCase{"no_auth_refuses_AUTH", C::NoAuth, false, {kHelo}, "AUTH LOGIN", "503"},
        RefusalCase{"no_auth_takes_MAIL", C::NoAuth, false, {kHelo}, kFrom, "250"},
        RefusalCase{"no_LOGIN_mechanism", C::AuthWithoutLogin, false, {kHelo}, "AUTH LOGIN", "504"},
        RefusalCase{"no_LOGIN_still_needs_a_login", C::AuthWithoutLogin, false, {kHelo}, kFrom, "530"},
        RefusalCase{"no_8BITMIME_refuses_BODY", C::No8BitMime, true, {}, kFrom + " BODY=8BITMIME", "555"},
        RefusalCase{"unknown_command", C::Accept, false, {}, "HELLO there", "502"},
        // A control byte in an address is a syntax error: a refusal that quoted the address
        // would carry it into its reply line (an input of the relay's fuzz target).
        RefusalCase{"CR_in_recipient", C::RefuseRecipient, true, {kFrom}, "RCPT TO:<a\rb@example.net>", "501"},
        RefusalCase{"NUL_in_sender", C::Accept, true, {}, std::string("MAIL FROM:<a\0b@example.net>", 27), "501"},
        // The same for the EHLO domain, which the refusal of a hello quotes, and for the MAIL
        // parameters, which the refusal of an option quotes (both found by the relay's fuzz
        // target).
        RefusalCase{"CR_in_EHLO_domain", C::Accept, false, {}, "EHLO panel\rexample.net", "501"},
        RefusalCase{"CR_in_refused_EHLO_domain", C::RefuseHello, false, {}, "EHLO panel\r\x01", "501"},
        RefusalCase{"CR_in_MAIL_parameter", C::Accept, true, {}, kFrom + " \rP", "501"}),
    [](const auto& info) { return std::string(info.param.what); });

// What EHLO offers, by condition.
struct OfferCase {
    SmtpRelay::Condition condition;
    const char* eight_bit;  // the 8BITMIME line, "" when not offered
    const char* auth;       // the AUTH line, "" when not offered
};

class Offers : public Relay, public testing::WithParamInterface<OfferCase> {};

// Compares the whole reply, so a missing, extra or reordered line fails. The two optional lines
// sit in the middle, and the last line, the one with a space after 250, stays the same under each
// condition.
TEST_P(Offers, EhloListsThem)
{
    const OfferCase& c = GetParam();
    relay.set_condition(c.condition);
    connect();
    const std::string reply = say(kHelo);
    EXPECT_EQ(reply, std::string("250-" SMTP_HOST_TEXT "\r\n250-SIZE 10240000\r\n") + c.eight_bit + c.auth +
                         "250-ENHANCEDSTATUSCODES\r\n250 SMTPUTF8\r\n");
}

// AuthWithoutLogin still offers AUTH, only with other mechanisms, which is why such a session
// answers MAIL with 530 while NoAuth takes it. No name function is given, so gtest numbers these
// cases from 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Offers,
    testing::Values(OfferCase{C::Accept, "250-8BITMIME\r\n", "250-AUTH LOGIN\r\n"},
                    OfferCase{C::NoAuth, "250-8BITMIME\r\n", ""},
                    OfferCase{C::AuthWithoutLogin, "250-8BITMIME\r\n", "250-AUTH PLAIN CRAM-MD5\r\n"},
                    OfferCase{C::No8BitMime, "", "250-AUTH LOGIN\r\n"}));

// The reply to the message's final dot, by condition and by what the message holds.
struct DotCase {
    const char* what;
    SmtpRelay::Condition condition;
    // The complete MAIL line, because whether it declares BODY=8BITMIME decides some of the cases.
    std::string mail_from;
    // The message without its final dot, which the test adds.
    std::string message;
    std::string reply;
};

void PrintTo(const DotCase& c, std::ostream* os) { *os << c.what; }

class FinalDot : public Relay, public testing::WithParamInterface<DotCase> {};

TEST_P(FinalDot, DecidesWhetherTheMessageIsTaken)
{
    const DotCase& c = GetParam();
    relay.set_condition(c.condition);
    connect();
    login();
    say(c.mail_from);
    say("RCPT TO:<" MAIL_RECEIVER_TEXT ">");
    say("DATA");
    // The text gets a line break and a dot here, and say() adds the closing line break. A message
    // ending in "x" thus goes out as "x", CRLF, dot, CRLF.
    const std::string reply = say(c.message + "\r\n.");
    EXPECT_EQ(reply.substr(0, 4), c.reply + " ") << reply;
    // A message is stored only when it was answered with 250; both a permanent refusal (554) and a
    // deferral (451) leave nothing behind.
    EXPECT_EQ(relay.messages().size(), c.reply == "250" ? 1u : 0u);
}

// The first three cases differ in one thing at a time: the accented letter with BODY=8BITMIME is
// taken, the same bytes without the declaration get 554, and the plain "e" needs no declaration.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalDot,
    testing::Values(
        DotCase{"eight_bit_declared", C::Accept, kFrom + " BODY=8BITMIME", "Subject: s\r\n\r\nmagn\xC3\xA9tico", "250"},
        DotCase{"eight_bit_undeclared", C::Accept, kFrom, "Subject: s\r\n\r\nmagn\xC3\xA9tico", "554"},
        DotCase{"seven_bit_undeclared", C::Accept, kFrom, "Subject: s\r\n\r\nmagnetico", "250"},
        DotCase{"eight_bit_without_8BITMIME", C::No8BitMime, kFrom, "Subject: s\r\n\r\nmagn\xC3\xA9tico", "554"},
        DotCase{"message_refused", C::RefuseMessage, kFrom, "Subject: s\r\n\r\nx", "554"},
        DotCase{"message_deferred", C::DeferMessage, kFrom, "Subject: s\r\n\r\nx", "451"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Relay, QuotedPrintableBodiesAreDecoded)
{
    connect();
    login();
    say(kFrom);
    say("RCPT TO:<" MAIL_RECEIVER_TEXT ">");
    say("DATA");
    // An equals sign at a line's end joins it to the next line, so "contacto " runs on into
    // "magn". The "=20" keeps a space at a line end, and "=3D" stands for the equals sign itself.
    say("Content-Transfer-Encoding: quoted-printable\r\n\r\nIntrusi=C3=B3n por contacto =\r\nmagn=C3=A9tico=20\r\n=3D fin\r\n.");
    ASSERT_EQ(relay.messages().size(), 1u);
    EXPECT_EQ(relay.messages()[0].body, "Intrusi\xC3\xB3n por contacto magn\xC3\xA9tico \r\n= fin\r\n");
}

// The login and MAIL still work under this condition; the connection goes only when RCPT arrives.
TEST_F(Relay, DropClosesAtTheRecipientWithoutAReply)
{
    relay.set_condition(C::DropConnection);
    connect();
    login();
    say(kFrom);
    EXPECT_EQ(say("RCPT TO:<" MAIL_RECEIVER_TEXT ">"), "");
    EXPECT_TRUE(link.closed);
    EXPECT_FALSE(relay.connection_open());
}

TEST_F(Relay, SilentAfterDataNeverAnswersAgain)
{
    relay.set_condition(C::SilentAfterData);
    connect();
    login();
    say(kFrom);
    say("RCPT TO:<" MAIL_RECEIVER_TEXT ">");
    // Taken before DATA is sent, so the final comparison also proves that the 354 never came.
    const size_t mark = link.got.size();
    relay.send("DATA\r\n");
    sim::run_for(sim::cycles_from_s(60));
    // Message and QUIT go out together, which in an accepting session gives a synchronization
    // error. Here even that must not appear, and the connection must stay open.
    relay.send("Subject: s\r\n\r\nx\r\n.\r\nQUIT\r\n");
    sim::run_for(sim::cycles_from_s(60));
    EXPECT_EQ(link.got.substr(mark), "");
    EXPECT_FALSE(link.closed);
    EXPECT_TRUE(relay.messages().empty());
}

// A condition set while a connection is open holds from the next connection on: a
// refusing session stays refusing.
TEST_F(Relay, TheConditionOfAConnectionHoldsUntilItCloses)
{
    relay.set_condition(C::RefuseRecipient);
    connect();
    login();
    say(kFrom);
    // This condition makes connect() fail, yet the open session must go on refusing the recipient
    // with 550.
    relay.set_condition(C::Unreachable);
    EXPECT_EQ(say("RCPT TO:<" MAIL_RECEIVER_TEXT ">").substr(0, 4), "550 ");
    relay.set_condition(C::Accept);
    EXPECT_EQ(say("RCPT TO:<" MAIL_RECEIVER_TEXT ">").substr(0, 4), "550 ");
    say("QUIT");
    // Empties the record in place. Without this connect() would find the old session's greeting at
    // the start and pass without a new one.
    link = FakeLink{};
    connect();
    login();
    say(kFrom);
    EXPECT_EQ(say("RCPT TO:<" MAIL_RECEIVER_TEXT ">").substr(0, 4), "250 ");
}

// ---- pipelining: Postfix's synchronization check ----

TEST_F(Relay, CommandBeforeTheReplyIsRefusedAndClosed)
{
    connect();
    // Both lines arrive in one send, so AUTH is there before the reply to EHLO has gone out.
    relay.send("EHLO " SMTP_HELO_DOMAIN_TEXT "\r\nAUTH LOGIN\r\n");
    sim::run_for(ms(100));
    // Skips the greeting, which ends at the first line break. What is left must be the error
    // alone, so the pending reply to EHLO is never delivered.
    EXPECT_EQ(link.got.substr(link.got.find("\r\n") + 2), "554 5.5.0 Error: SMTP protocol synchronization\r\n");
    EXPECT_TRUE(link.closed);
    EXPECT_FALSE(relay.connection_open());
}

TEST_F(Relay, TalkingBeforeTheGreetingIsRefused)
{
    // Connects directly because the fixture's connect() would wait for the greeting. The whole
    // record must then be the error, with no 220 before it.
    ASSERT_TRUE(relay.connect(SmtpRelay::kAddress, SMTP_PORT, link));
    relay.send("EHLO " SMTP_HELO_DOMAIN_TEXT "\r\n");
    sim::run_for(ms(100));
    EXPECT_EQ(link.got, "554 5.5.0 Error: SMTP protocol synchronization\r\n");
    EXPECT_TRUE(link.closed);
}

// The final dot arrives before QUIT, but its 250 has not been sent yet. The error takes the place
// of that reply, and the message must not be kept, as the client was never told it was accepted.
TEST_F(Relay, QuitOvertakingTheQueuedReplyVoidsTheMessage)
{
    connect();
    login();
    say(kFrom);
    say("RCPT TO:<" MAIL_RECEIVER_TEXT ">");
    say("DATA");
    relay.send("Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    sim::run_for(ms(100));
    EXPECT_TRUE(link.got.ends_with("354 End data with <CR><LF>.<CR><LF>\r\n554 5.5.0 Error: SMTP protocol synchronization\r\n"));
    EXPECT_TRUE(relay.messages().empty());
}

// ---- conditions ----

TEST_F(Relay, SlowRelayAnswersAfterTheSetDelay)
{
    relay.set_condition(C::Slow);
    // Applies to the greeting and to each reply alike. Both are checked one cycle before they are
    // due and again on the due cycle.
    relay.set_slow_delay(sim::cycles_from_s(4));
    const uint64_t t0 = sim::now();
    ASSERT_TRUE(relay.connect(SmtpRelay::kAddress, SMTP_PORT, link));
    sim::run_until(t0 + sim::cycles_from_s(4) - 1);
    EXPECT_EQ(link.got, "");
    sim::run_until(t0 + sim::cycles_from_s(4));
    EXPECT_TRUE(link.got.starts_with("220 "));
    relay.send("NOOP\r\n");
    // The clock stands at t0 plus 4 s when NOOP is sent, so the reply is due at t0 plus 8 s, and
    // this stops one cycle short of it.
    sim::run_for(sim::cycles_from_s(4) - 1);
    EXPECT_FALSE(link.got.ends_with("250 2.0.0 Ok\r\n"));
    sim::run_for(1);
    EXPECT_TRUE(link.got.ends_with("250 2.0.0 Ok\r\n"));
}

// Host names match in any letter case, and an unknown one resolves to an empty string. Port 25 is
// refused even in the accepting state, so the test needs SMTP_PORT to be another port.
TEST_F(Relay, AddressingAndUnreachable)
{
    EXPECT_EQ(relay.resolve(SMTP_HOST_TEXT), SmtpRelay::kAddress);
    EXPECT_EQ(relay.resolve("MAIL.EXAMPLE.NET"), relay.resolve("mail.example.net"));
    EXPECT_EQ(relay.resolve("smtp.nowhere.test"), "");
    EXPECT_FALSE(relay.connect(SmtpRelay::kAddress, 25, link));
    relay.set_condition(C::Unreachable);
    EXPECT_FALSE(relay.connect(SmtpRelay::kAddress, SMTP_PORT, link));
}

// ---- how the message is read ----

struct MessageCase {
    const char* what;
    std::string data;  // sent after DATA's 354, ending in the dot line
    std::string subject;
    std::string body;
    // Counts fields, not lines: a folded header is one.
    size_t headers;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.what; }

class MessageParse : public Relay, public testing::WithParamInterface<MessageCase> {};

TEST_P(MessageParse, HeadersSubjectAndBody)
{
    const MessageCase& c = GetParam();
    connect();
    login();
    say(kFrom);
    say("RCPT TO:<" MAIL_RECEIVER_TEXT ">");
    say("DATA");
    // The data already ends in the dot line, so it is sent without the line break that say() would
    // add.
    relay.send(c.data);
    sim::run_for(ms(100));
    ASSERT_EQ(relay.messages().size(), 1u) << link.got;
    const sim::SmtpMessage& m = relay.messages()[0];
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.body, c.body);
    EXPECT_EQ(m.headers.size(), c.headers);
}

// Unfolding drops the line break and keeps the blank after it. Without an empty line, the body
// starts at the first line that is no header, and its stray CR is kept. In the last case ".." is
// read as a line with one dot, not as the end, and "...x" loses one dot.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageParse,
    testing::Values(
        MessageCase{"folded_subject", "Subject: Alarma\r\n Activada\r\n\r\nx\r\n.\r\n", "Alarma Activada", "x\r\n", 1},
        MessageCase{"no_blank_line", "From: Central de intrusion\r\nSubject: Aviso\r\nAlarma Activada\r\r\n.\r\n",
                    "Aviso", "Alarma Activada\r\r\n", 2},
        MessageCase{"empty_body", "Subject: \r\n\r\n.\r\n", "", "", 1},
        MessageCase{"bare_dot_stuffed", "Subject: s\r\n\r\n..\r\n...x\r\n.\r\n", "s", ".\r\n..x\r\n", 1}),
    [](const auto& info) { return std::string(info.param.what); });

struct WordsCase {
    const char* encoded;
    const char* decoded;
};

// The quotes make blanks at either end visible in a failure.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << '"' << c.encoded << '"'; }

class HeaderWords : public testing::TestWithParam<WordsCase> {};

TEST_P(HeaderWords, DecodeToUtf8)
{
    EXPECT_EQ(sim::smtp::decode_header_words(GetParam().encoded), GetParam().decoded);
}

// Blanks between two encoded words vanish, but those next to plain text stay. Latin-1 byte F3
// comes out as the UTF-8 pair C3 B3, a word with an unknown encoding letter is returned unchanged,
// and "QQ" decodes without its padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderWords,
    testing::Values(WordsCase{"=?UTF-8?B?QWxhcm1hIEFjdGl2YWRh?=", "Alarma Activada"},
                    WordsCase{"=?utf-8?q?Intrusi=C3=B3n_modo_desarmado?=", "Intrusi\xC3\xB3n modo desarmado"},
                    WordsCase{"=?UTF-8?B?SW50cnVzacOzbg==?= \t =?UTF-8?B?IG1vZG8=?=", "Intrusi\xC3\xB3n modo"},
                    WordsCase{"Aviso =?ISO-8859-1?Q?Detecci=F3n?= final", "Aviso Detecci\xC3\xB3n final"},
                    WordsCase{"plain  text", "plain  text"},
                    WordsCase{"=?UTF-8?X?bad?=", "=?UTF-8?X?bad?="},
                    WordsCase{"=?UTF-8?B?QQ?=x", "Ax"}));

TEST(Base64, DecodesAndRejects)
{
    std::string out;
    EXPECT_TRUE(sim::smtp::base64_decode(SMTP_USER_B64_TEXT, out));
    EXPECT_EQ(sim::smtp::base64_encode(out), SMTP_USER_B64_TEXT);
    EXPECT_TRUE(sim::smtp::base64_decode("UGFzc3dvcmQ6", out));
    // out still held the user name, so this also shows that decoding replaces the old content and
    // does not append to it.
    EXPECT_EQ(out, "Password:");
    EXPECT_FALSE(sim::smtp::base64_decode("UGFz c3dv", out));
    // One Base64 digit carries 6 bits, too few for a byte, so it is rejected; two digits, as in
    // "QQ", are enough.
    EXPECT_FALSE(sim::smtp::base64_decode("Q", out));
}

}  // namespace
