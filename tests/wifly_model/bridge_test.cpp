// The bridge to a real SMTP server (aiosmtpd on loopback): the module's TCP client
// talks to it, and virtual time waits for every reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/real_relay.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "tests/fixtures/smtp_server.h"

namespace {

using sim::RealRelayBridge;
using wifly_test::FakeLine;

constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }

std::string plain(const char* b64)
{
    std::string out;
    sim::smtp::base64_decode(b64, out);
    return out;
}

// True once `text` holds a complete SMTP reply: its last line is "ddd ..." or "ddd".
bool complete_reply(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        if (nl - pos >= 3 && isdigit(static_cast<unsigned char>(text[pos])) && (nl - pos < 5 || text[pos + 3] == ' '))
            return true;
        pos = nl + 1;
    }
    return false;
}

using Link = wifly_test::RecordingLink;

class Bridge : public testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        ASSERT_TRUE(server.ok()) << server.error();
        bridge = std::make_unique<RealRelayBridge>(server.port());
    }

    fixtures::SmtpServer server{plain(SMTP_USER_B64_TEXT), plain(SMTP_PWD_B64_TEXT)};
    std::unique_ptr<RealRelayBridge> bridge;
};

TEST_F(Bridge, FullDialogueThroughTheModuleIsDelivered)
{
    FakeLine line;
    sim::WiflyModule module(line, bridge.get());
    sim::run_until(ms(600));
    line.type("$$$");
    ASSERT_TRUE(line.wait_for("CMD\r\n", ms(400)));
    for (const char* c : {"set wlan phrase " WLAN_PWD_TEXT, "join " WLAN_SSID_TEXT, "set ip proto 2",
                          "set dns name " SMTP_HOST_TEXT, "set ip host 0", "set ip remote " SMTP_PORT_TEXT,
                          "set com remote 0"}) {
        line.type(std::string(c) + "\r\n");
        sim::run_until(line.typed_until() + ms(1000));
    }
    ASSERT_TRUE(module.associated());
    size_t mark = line.received().size();
    line.type("open\r\n");
    ASSERT_TRUE(line.wait_for("*OPEN*", ms(200), mark));
    ASSERT_TRUE(line.wait_for("220 relay.test", ms(100), mark));
    // The greeting comes the bridge's fixed delay after the connect, whatever the wall time.
    EXPECT_EQ(line.arrival_of("220 ", mark) - line.arrival_of("*OPEN*", mark), RealRelayBridge::kReplyDelay);

    auto exchange = [&](const std::string& text) {
        const size_t at = line.received().size();
        line.type(text + "\r\n");
        const uint64_t end = line.typed_until() + ms(2000);
        while (!complete_reply(line.received_since(at)) && sim::now() < end)
            sim::run_for(ms(1));
        return line.received_since(at);
    };
    EXPECT_TRUE(exchange("EHLO " SMTP_HELO_DOMAIN_TEXT).ends_with("250 HELP\r\n"));
    EXPECT_EQ(exchange("AUTH LOGIN").substr(0, 4), "334 ");
    EXPECT_EQ(exchange(SMTP_USER_B64_TEXT).substr(0, 4), "334 ");
    EXPECT_EQ(exchange(SMTP_PWD_B64_TEXT).substr(0, 4), "235 ");
    EXPECT_EQ(exchange("MAIL FROM:<" MAIL_SENDER_TEXT ">").substr(0, 4), "250 ");
    EXPECT_EQ(exchange("RCPT TO:<" MAIL_RECEIVER_TEXT ">").substr(0, 4), "250 ");
    EXPECT_EQ(exchange("DATA").substr(0, 4), "354 ");
    line.type("From: " MAIL_SENDER_TEXT "\r\nSubject: =?UTF-8?B?QWxhcm1hIEFjdGl2YWRh?=\r\n\r\n"
              "Detecci\xC3\xB3n Magn\xC3\xA9tico\r\n..punto\r\n");
    EXPECT_EQ(exchange(".").substr(0, 4), "250 ");
    mark = line.received().size();
    line.type("QUIT\r\n");
    ASSERT_TRUE(line.wait_for("*CLOS*", ms(200), mark));
    EXPECT_EQ(line.received_since(mark).substr(0, 4), "221 ");
    EXPECT_TRUE(line.received_since(mark).ends_with("\r\n*CLOS*"));
    EXPECT_FALSE(module.connected());
    EXPECT_EQ(bridge->silent_replies(), 0u);

    server.stop();
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, MAIL_SENDER_TEXT);
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{MAIL_RECEIVER_TEXT});
    EXPECT_EQ(messages[0].data, "From: " MAIL_SENDER_TEXT "\r\nSubject: =?UTF-8?B?QWxhcm1hIEFjdGl2YWRh?=\r\n\r\n"
                                "Detecci\xC3\xB3n Magn\xC3\xA9tico\r\n.punto\r\n");
}

TEST_F(Bridge, WrongPasswordIsRefusedAtTheFixedDelay)
{
    Link link;
    ASSERT_TRUE(bridge->connect(RealRelayBridge::kAddress, SMTP_PORT, link));
    sim::run_for(ms(10));
    ASSERT_TRUE(link.got.starts_with("220 "));
    for (const char* c : {"EHLO " SMTP_HELO_DOMAIN_TEXT, "AUTH LOGIN", SMTP_USER_B64_TEXT}) {
        bridge->send(std::string(c) + "\r\n");
        sim::run_for(ms(10));
    }
    const size_t mark = link.got.size();
    const uint64_t sent = sim::now();
    bridge->send("d3JvbmctcGFzcw==\r\n");
    sim::run_for(ms(10));
    EXPECT_EQ(link.got.substr(mark, 4), "535 ");
    EXPECT_EQ(link.times.back(), sent + RealRelayBridge::kReplyDelay);

    bridge->send("MAIL FROM:<" MAIL_SENDER_TEXT ">\r\n");
    sim::run_for(ms(10));
    EXPECT_TRUE(link.got.ends_with("530 5.7.0 Authentication required\r\n"));
    EXPECT_FALSE(link.closed);
    bridge->close();
    server.stop();
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(Bridge, OnlyTheRelayNameAndPortConnect)
{
    Link link;
    EXPECT_EQ(bridge->resolve(SMTP_HOST_TEXT), RealRelayBridge::kAddress);
    EXPECT_EQ(bridge->resolve("smtp.nowhere.test"), "");
    EXPECT_FALSE(bridge->connect(RealRelayBridge::kAddress, 25, link));
    EXPECT_FALSE(bridge->connection_open());
}

}  // namespace
