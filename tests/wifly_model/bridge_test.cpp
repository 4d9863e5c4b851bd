// The bridge to a real SMTP server (aiosmtpd on loopback): the module's TCP client
// talks to it, and virtual time waits for every reply.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/real_relay.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "tests/fixtures/scripted_server.h"
#include "tests/fixtures/smtp_server.h"

namespace {

using sim::RealRelayBridge;
using wifly_test::FakeLine;

constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }

// The settings hold the login in base64, as the dialogue sends it, whereas the server fixture is
// built with the decoded user name and password.
std::string plain(const char* b64)
{
    std::string out;
    sim::smtp::base64_decode(b64, out);
    return out;
}

// True once `text` holds a complete SMTP reply: its last line is "ddd ..." or "ddd".
bool complete_reply(const std::string& text)
{
    // Continuation lines such as "250-relay" are stepped over until a line with a space after its
    // code turns up. Empty text is not a reply.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        // With a line of "250\r\n" nl - pos is 4, so the code stands alone and the fourth
        // character, the CR, is not examined. Longer lines need the space there. The cast matters
        // because isdigit is undefined for negative char values, which bytes above 0x7f can give.
        if (nl - pos >= 3 && isdigit(static_cast<unsigned char>(text[pos])) && (nl - pos < 5 || text[pos + 3] == ' '))
            return true;
        pos = nl + 1;
    }
    return false;
}

using Link = wifly_test::RecordingLink;

// Each test gets its own server process or thread state through a fresh fixture, and a bridge to
// that server's port.
class Bridge : public testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use `bridge`
        // without checking it for null.
        ASSERT_TRUE(server.ok()) << server.error();
        bridge = std::make_unique<RealRelayBridge>(server.port());
    }

    // Declared before the bridge, so it exists when SetUp asks for its port and is destroyed only
    // after the bridge is gone.
    fixtures::SmtpServer server{plain(SMTP_USER_B64_TEXT), plain(SMTP_PWD_B64_TEXT)};
    std::unique_ptr<RealRelayBridge> bridge;
};

// Takes the module from its start through command mode, the settings and "open" to a complete
// mail, then compares what the server stored. Each stage needs the one before it, so the stages
// end in ASSERTs where going on would be pointless.
TEST_F(Bridge, FullDialogueThroughTheModuleIsDelivered)
{
    FakeLine line;
    sim::WiflyModule module(line, bridge.get());
    sim::run_until(ms(600));
    line.type("$$$");
    ASSERT_TRUE(line.wait_for("CMD\r\n", ms(400)));
    // The join and the relay's name and port have to be in place before "open" below, which
    // connects with them.
    for (const char* c : {"set wlan phrase " WLAN_PWD_TEXT, "join " WLAN_SSID_TEXT, "set ip proto 2",
                          "set dns name " SMTP_HOST_TEXT, "set ip host 0", "set ip remote " SMTP_PORT_TEXT,
                          "set com remote 0"}) {
        line.type(std::string(c) + "\r\n");
        // Gives each command a further second after its last typed character, so that its answer
        // is over before the next one starts.
        sim::run_until(line.typed_until() + ms(1000));
    }
    ASSERT_TRUE(module.associated());
    // Searches start from this position, so that text received earlier, during the settings,
    // cannot satisfy them.
    size_t mark = line.received().size();
    line.type("open\r\n");
    ASSERT_TRUE(line.wait_for("*OPEN*", ms(200), mark));
    ASSERT_TRUE(line.wait_for("220 relay.test", ms(100), mark));
    // The greeting comes the bridge's fixed delay after the connect, whatever the wall time.
    EXPECT_EQ(line.arrival_of("220 ", mark) - line.arrival_of("*OPEN*", mark), RealRelayBridge::kReplyDelay);

    // Sends one line and advances virtual time in 1 ms steps until a complete reply is there, at
    // most 2 s after the line was typed. On a timeout it returns whatever came, so the failure
    // shows in the caller's comparison.
    auto exchange = [&](const std::string& text) {
        const size_t at = line.received().size();
        line.type(text + "\r\n");
        const uint64_t end = line.typed_until() + ms(2000);
        while (!complete_reply(line.received_since(at)) && sim::now() < end)
            sim::run_for(ms(1));
        return line.received_since(at);
    };
    // The EHLO reply has several lines and is judged by its last one. The other replies are judged
    // by four characters, since the space after the code also shows that the line is not a
    // continuation.
    EXPECT_TRUE(exchange("EHLO " SMTP_HELO_DOMAIN_TEXT).ends_with("250 HELP\r\n"));
    EXPECT_EQ(exchange("AUTH LOGIN").substr(0, 4), "334 ");
    EXPECT_EQ(exchange(SMTP_USER_B64_TEXT).substr(0, 4), "334 ");
    EXPECT_EQ(exchange(SMTP_PWD_B64_TEXT).substr(0, 4), "235 ");
    EXPECT_EQ(exchange("MAIL FROM:<" MAIL_SENDER_TEXT ">").substr(0, 4), "250 ");
    EXPECT_EQ(exchange("RCPT TO:<" MAIL_RECEIVER_TEXT ">").substr(0, 4), "250 ");
    EXPECT_EQ(exchange("DATA").substr(0, 4), "354 ");
    // No reply is awaited here, because the server answers a message only after the final dot. The
    // line "..punto" carries SMTP's doubled leading dot, which the server removes: the stored data
    // below has ".punto".
    line.type("From: " MAIL_SENDER_TEXT "\r\nSubject: =?UTF-8?B?QWxhcm1hIEFjdGl2YWRh?=\r\n\r\n"
              "Detecci\xC3\xB3n Magn\xC3\xA9tico\r\n..punto\r\n");
    EXPECT_EQ(exchange(".").substr(0, 4), "250 ");
    mark = line.received().size();
    line.type("QUIT\r\n");
    ASSERT_TRUE(line.wait_for("*CLOS*", ms(200), mark));
    EXPECT_EQ(line.received_since(mark).substr(0, 4), "221 ");
    EXPECT_TRUE(line.received_since(mark).ends_with("\r\n*CLOS*"));
    EXPECT_FALSE(module.connected());
    // The count rises when a reply never completes, as BridgeSilence shows; here every reply had
    // its final line.
    EXPECT_EQ(bridge->silent_replies(), 0u);

    // The server is stopped before its messages are read, so the list can no longer change.
    server.stop();
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, MAIL_SENDER_TEXT);
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{MAIL_RECEIVER_TEXT});
    EXPECT_EQ(messages[0].data, "From: " MAIL_SENDER_TEXT "\r\nSubject: =?UTF-8?B?QWxhcm1hIEFjdGl2YWRh?=\r\n\r\n"
                                "Detecci\xC3\xB3n Magn\xC3\xA9tico\r\n.punto\r\n");
}

// Drives the bridge directly, without a module or a serial line, so the recorded times are those
// of the bridge's own deliveries.
TEST_F(Bridge, WrongPasswordIsRefusedAtTheFixedDelay)
{
    Link link;
    ASSERT_TRUE(bridge->connect(RealRelayBridge::kAddress, SMTP_PORT, link));
    // The 10 ms waits in these tests must stay longer than kReplyDelay, or a reply would not yet
    // have been delivered when it is checked.
    sim::run_for(ms(10));
    ASSERT_TRUE(link.got.starts_with("220 "));
    for (const char* c : {"EHLO " SMTP_HELO_DOMAIN_TEXT, "AUTH LOGIN", SMTP_USER_B64_TEXT}) {
        bridge->send(std::string(c) + "\r\n");
        sim::run_for(ms(10));
    }
    const size_t mark = link.got.size();
    const uint64_t sent = sim::now();
    // Sent where the dialogue expects SMTP_PWD_B64_TEXT.
    bridge->send("d3JvbmctcGFzcw==\r\n");
    sim::run_for(ms(10));
    EXPECT_EQ(link.got.substr(mark, 4), "535 ");
    EXPECT_EQ(link.times.back(), sent + RealRelayBridge::kReplyDelay);

    // A refused login does not end the connection: the server still answers the next command, with
    // 530, and the link sees no close.
    bridge->send("MAIL FROM:<" MAIL_SENDER_TEXT ">\r\n");
    sim::run_for(ms(10));
    EXPECT_TRUE(link.got.ends_with("530 5.7.0 Authentication required\r\n"));
    EXPECT_FALSE(link.closed);
    bridge->close();
    server.stop();
    EXPECT_TRUE(server.messages().empty());
}

// An unknown name resolves to an empty string, and the right address with the wrong port is
// refused. This relies on SMTP_PORT not being 25 in the test settings.
TEST_F(Bridge, OnlyTheRelayNameAndPortConnect)
{
    Link link;
    EXPECT_EQ(bridge->resolve(SMTP_HOST_TEXT), RealRelayBridge::kAddress);
    EXPECT_EQ(bridge->resolve("smtp.nowhere.test"), "");
    EXPECT_FALSE(bridge->connect(RealRelayBridge::kAddress, 25, link));
    EXPECT_FALSE(bridge->connection_open());
}

// ---- a misbehaving server, scripted ----

using fixtures::ScriptedServer;
using Close = ScriptedServer::Close;

// What reached the module: each delivery's bytes, or the close, with its virtual time.
struct Delivery {
    // DeliveryLink stores the absolute time; play() later makes it relative to the connect.
    uint64_t at;
    std::string bytes;
    bool close;
    // Comparing time, bytes and close flag together lets one comparison of two vectors check
    // content, order and timing.
    bool operator==(const Delivery&) const = default;
};

// Shows only the first 60 bytes, as one case delivers 100 000, but gives the full size so that a
// difference in length stays visible.
void PrintTo(const Delivery& d, std::ostream* os)
{
    *os << "{" << d.at << ", " << (d.close ? "close" : testing::PrintToString(d.bytes.substr(0, 60))) << " ("
        << d.bytes.size() << " bytes)}";
}

// Each call becomes an entry of its own, so a reply handed over in two pieces would not equal the
// single delivery a case expects. The bytes are copied out of the view, and a close is an entry
// without bytes.
struct DeliveryLink final : sim::RelayLink {
    void relay_bytes(std::string_view bytes) override { got.push_back({sim::now(), std::string(bytes), false}); }
    void relay_closed() override { got.push_back({sim::now(), "", true}); }
    std::vector<Delivery> got;
};

// Times count from the connect.
struct Played {
    std::vector<Delivery> got;
    // Entry i belongs to lines[i]; Expected::after is an index into it.
    std::vector<uint64_t> sent_at;  // when each of the module's lines went out
    unsigned silent = 0;
};

// The module's side: connects, then sends each line 10 ms after the one before, whatever came.
Played play(const std::vector<ScriptedServer::Step>& script, const std::vector<std::string>& lines, bool byte_by_byte,
            int wall_limit_ms = 30'000)
{
    // One test calls play() several times, so each run starts from a fresh power-up with its own
    // server and bridge.
    sim::power_up();
    ScriptedServer server(script, byte_by_byte);
    RealRelayBridge bridge(server.port());
    // This limit is in real milliseconds, unlike the virtual waits below. A run reaches it only
    // when the server leaves a reply unfinished without closing.
    bridge.set_wall_limit_ms(wall_limit_ms);
    DeliveryLink link;
    Played played;
    const uint64_t start = sim::now();
    EXPECT_TRUE(bridge.connect(RealRelayBridge::kAddress, SMTP_PORT, link));
    // Lets the greeting, or a close in its place, arrive before the first line goes out.
    sim::run_for(ms(10));
    for (const std::string& line : lines) {
        // Taken just before the send, as a reply's expected time is this value plus kReplyDelay.
        // The first line goes out about 10 ms after the connect, the second at about 20 ms.
        played.sent_at.push_back(sim::now() - start);
        bridge.send(line + "\r\n");
        sim::run_for(ms(10));
    }
    // Ends the connection while the link still exists; locals are destroyed in reverse order, so
    // the link goes before the bridge.
    bridge.close();
    played.got = link.got;
    for (Delivery& d : played.got)
        d.at -= start;
    played.silent = bridge.silent_replies();
    return played;
}

struct Expected {
    // With -1 the expected time is kReplyDelay alone; with 0 it is sent_at[0] + kReplyDelay.
    int after;  // the module's line that the delivery answers; -1: the connect
    std::string bytes;
    bool close;
};

// `script` is the server's side and `lines` the module's. `expected` lists every delivery, so an
// extra one fails the case as well.
struct MisbehaviourCase {
    const char* name;
    std::vector<ScriptedServer::Step> script;
    std::vector<std::string> lines;
    std::vector<Expected> expected;
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

const std::string kGreeting = "220 relay.test ESMTP\r\n";
// Parentheses select the constructor that repeats a character; braces would be taken as a list of
// characters. With no LF in it this never becomes a complete line, and only the server's close
// ends the reply.
const std::string kLongLine(100'000, 'x');
// Garbage, NUL bytes and a line without a code, then a final line that is the code alone.
const std::string kGarbageReply = std::string("\x00\x01\xff garbage %s%n\x00\r\nno code here\r\n", 33) +
                                  "250-AUTH LOGIN\r\n250\r\n";

std::vector<std::string> message_lines(int count)
{
    std::vector<std::string> lines = {"DATA"};
    for (int i = 0; i < count; ++i)
        lines.push_back("message line " + std::to_string(i));
    lines.push_back(".");
    lines.push_back("QUIT");
    return lines;
}

class BridgeMisbehaviour : public testing::TestWithParam<MisbehaviourCase> {};

// Each delivery comes whole, in the server's order, the fixed delay after the line it
// answers; however the server's bytes were split, the run is the same.
TEST_P(BridgeMisbehaviour, IsDeliveredInOrderAtTheSameVirtualTimes)
{
    const MisbehaviourCase& c = GetParam();
    const Played whole = play(c.script, c.lines, false);
    std::vector<Delivery> expected;
    // The times come from the run's own sent_at, so the cases name only the line that is answered.
    for (const Expected& e : c.expected)
        expected.push_back({(e.after < 0 ? 0 : whole.sent_at[static_cast<size_t>(e.after)]) +
                                RealRelayBridge::kReplyDelay,
                            e.bytes, e.close});
    EXPECT_EQ(whole.got, expected);
    // Even a reply that was cut short counts as ended here, because the server closed after it and
    // the wall limit was not needed.
    EXPECT_EQ(whole.silent, 0u);
    const Played split = play(c.script, c.lines, true);
    EXPECT_EQ(split.got, whole.got) << "the same, the server's bytes written one by one";
    const Played again = play(c.script, c.lines, false);
    EXPECT_EQ(again.got, whole.got) << "the same, run after run";
}

// Bytes left over after a final line are held for the next line that expects an answer. In
// BytesAfterTheFinalLineWaitForTheNextReply "junk" follows the greeting and arrives with the reply
// to EHLO; "251 early" is already complete and answers MAIL by itself; "more junk" is then joined
// by "250 late" and answers RCPT, for which the script has no step. Message lines expect no
// answer, so a 421 or a close during them shows only at the dot.
INSTANTIATE_TEST_SUITE_P(
    Server, BridgeMisbehaviour,
    testing::Values(
        MisbehaviourCase{"GarbageAndNulBeforeTheFinalLine",
                         {{"", kGreeting}, {"EHLO x", kGarbageReply}},
                         {"EHLO x"},
                         {{-1, kGreeting, false}, {0, kGarbageReply, false}}},
        MisbehaviourCase{"CutReplyThenClose",
                         {{"", kGreeting}, {"EHLO x", "250-relay.test\r\n250 AU", Close::HalfClose}},
                         {"EHLO x", "MAIL FROM:<a@b>"},
                         {{-1, kGreeting, false}, {0, "250-relay.test\r\n250 AU", false}, {0, "", true}}},
        MisbehaviourCase{"CloseBeforeTheGreeting",
                         {{"", "", Close::Close}},
                         {"EHLO x"},
                         {{-1, "", true}}},
        MisbehaviourCase{"LongLineWithoutLineEndThenClose",
                         {{"", kGreeting}, {"EHLO x", kLongLine, Close::Close}},
                         {"EHLO x"},
                         {{-1, kGreeting, false}, {0, kLongLine, false}, {0, "", true}}},
        MisbehaviourCase{"BytesAfterTheFinalLineWaitForTheNextReply",
                         {{"", kGreeting + "junk\r\n"},
                          {"EHLO x", "250 relay.test\r\n251 early\r\nmore junk"},
                          {"MAIL FROM:<a@b>", "\r\n250 late\r\n"}},
                         {"EHLO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>"},
                         {{-1, kGreeting, false},
                          {0, "junk\r\n250 relay.test\r\n", false},
                          {1, "251 early\r\n", false},
                          {2, "more junk\r\n250 late\r\n", false}}},
        MisbehaviourCase{"CloseDuringMessageLinesIsReadAtTheDot",
                         {{"", kGreeting},
                          {"DATA", "354 go ahead\r\n"},
                          {"message line 0", "421 closing\r\n", Close::Close}},
                         message_lines(40),
                         {{-1, kGreeting, false}, {0, "354 go ahead\r\n", false}, {41, "421 closing\r\n", false},
                          {41, "", true}}},
        MisbehaviourCase{"HalfCloseDuringMessageLinesIsReadAtTheDot",
                         {{"", kGreeting}, {"DATA", "354 go ahead\r\n"}, {"message line 3", "", Close::HalfClose}},
                         message_lines(10),
                         {{-1, kGreeting, false}, {0, "354 go ahead\r\n", false}, {11, "", true}}}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

// The server sends a continuation line and then nothing, without closing, so the reply can end
// only through the wall limit.
TEST(BridgeSilence, WhatCameIsDeliveredAndTheServerStaysOpen)
{
    const std::vector<ScriptedServer::Step> script = {{"", kGreeting}, {"EHLO x", "250-relay.test\r\n"}};
    // The limit is cut to 50 real milliseconds because this run has to wait it out.
    const Played played = play(script, {"EHLO x"}, false, 50);
    // The unfinished reply still carries the usual virtual time, however long the real wait was,
    // and no close entry follows it.
    const std::vector<Delivery> expected = {{RealRelayBridge::kReplyDelay, kGreeting, false},
                                            {played.sent_at[0] + RealRelayBridge::kReplyDelay, "250-relay.test\r\n", false}};
    EXPECT_EQ(played.got, expected);
    EXPECT_EQ(played.silent, 1u);
}

}  // namespace
