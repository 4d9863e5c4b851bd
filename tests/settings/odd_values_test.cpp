// The whole firmware built from settings whose network name and pass phrase hold spaces,
// @NAME@, quotes and backslashes (odd_values.settings): the values reach the firmware
// byte for byte, go to the module with '$' for each space, and the panel joins and mails;
// the trace keeps the pass phrase out in its '$' form too.
#include <gtest/gtest.h>

#include <string>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "tests/panel/panel_support.h"

namespace {

// The values as the settings file holds them after "NAME = ".
const std::string kSsid = " Our \"lab\" @HOME@ \\net ";
const std::string kPhrase = "p@ss@word @WLAN_SSID@ \"q\" \\b\\ ";

// The module's line as it is on the wire, still recorded in the trace as the board does.
class WireTap final : public sim::LineMonitor {
public:
    void sent_by_chip(uint8_t byte) override
    {
        sent += static_cast<char>(byte);
        sim::trace::uart3(true, std::string(1, static_cast<char>(byte)));
    }
    void received_by_chip(uint8_t byte) override { sim::trace::uart3(false, std::string(1, static_cast<char>(byte))); }

    std::string sent;
};

WireTap g_wire;  // outlives the run: the line keeps it until the next power-up

std::string uart3_trace(const char* direction)
{
    std::string text;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == direction)
            text += r.text;
    return text;
}

}  // namespace

TEST(OddSettings, ReachTheFirmwareByteForByte)
{
    EXPECT_EQ(std::string(WLAN_SSID_TEXT), kSsid);
    EXPECT_EQ(std::string(WLAN_PWD_TEXT), kPhrase);
}

TEST(OddSettings, ThePanelJoinsTheNetworkAndSendsAnEmail)
{
    sim::power_up();
    sim::serial_line(3).monitor(&g_wire);
    sim::wifly::module().set_network({kSsid, kPhrase});
    sim::smtp::relay().set_address(SMTP_HOST_TEXT, SMTP_PORT);
    sim::smtp::relay().set_login({SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT});
    panel::start();
    EXPECT_TRUE(sim::wifly::module().associated());
    EXPECT_EQ(sim::wifly::module().wlan_phrase(), kPhrase);
    EXPECT_EQ(sim::wifly::module().wlan_ssid(), kSsid);
    const std::string join_line = "join $Our$\"lab\"$@HOME@$\\net$\r\n";
    EXPECT_NE(g_wire.sent.find("set wlan phrase p@ss@word$@WLAN_SSID@$\"q\"$\\b\\$\r\n"), std::string::npos);
    EXPECT_NE(g_wire.sent.find(join_line), std::string::npos);
    const std::string tx = uart3_trace("tx");
    const std::string rx = uart3_trace("rx");
    EXPECT_NE(tx.find("set wlan phrase ***\r\n"), std::string::npos) << tx;
    EXPECT_NE(rx.find("set wlan phrase ***\r"), std::string::npos) << rx;
    for (const char* piece : {"p@ss", "ss@word", "WLAN_SSID@"})
        EXPECT_EQ((tx + rx).find(piece), std::string::npos) << piece;
    EXPECT_NE(tx.find(join_line), std::string::npos) << "the network name is no secret";

    sim::devices::door(true);
    ASSERT_TRUE(panel::run_until([] { return !sim::smtp::relay().messages().empty(); }, sim::cycles_from_s(30)));
    EXPECT_EQ(sim::smtp::relay().messages()[0].subject, "ALARMA");
}
