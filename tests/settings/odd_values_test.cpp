// The whole firmware built from settings whose network name and pass phrase hold spaces,
// @NAME@, quotes and backslashes (odd_values.settings): the values reach the firmware
// byte for byte, go to the module with '$' for each space, and the panel joins and mails.
#include <gtest/gtest.h>

#include <string>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "tests/panel/panel_support.h"

namespace {

// The values as the settings file holds them after "NAME = ".
const std::string kSsid = " Our \"lab\" @HOME@ \\net ";
const std::string kPhrase = "p@ss@word @WLAN_SSID@ \"q\" \\b\\ ";

std::string uart3_from_chip()
{
    std::string text;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "tx")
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
    sim::wifly::module().set_network({kSsid, kPhrase});
    sim::smtp::relay().set_address(SMTP_HOST_TEXT, SMTP_PORT);
    sim::smtp::relay().set_login({SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT});
    panel::start();
    EXPECT_TRUE(sim::wifly::module().associated());
    EXPECT_EQ(sim::wifly::module().wlan_phrase(), kPhrase);
    EXPECT_EQ(sim::wifly::module().wlan_ssid(), kSsid);
    const std::string sent = uart3_from_chip();
    EXPECT_NE(sent.find("set wlan phrase p@ss@word$@WLAN_SSID@$\"q\"$\\b\\$\r\n"), std::string::npos);
    EXPECT_NE(sent.find("join $Our$\"lab\"$@HOME@$\\net$\r\n"), std::string::npos);

    sim::devices::door(true);
    ASSERT_TRUE(panel::run_until([] { return !sim::smtp::relay().messages().empty(); }, sim::cycles_from_s(30)));
    EXPECT_EQ(sim::smtp::relay().messages()[0].subject, "ALARMA");
}
