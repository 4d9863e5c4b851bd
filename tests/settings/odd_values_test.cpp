// The whole firmware built from settings whose network name and pass phrase hold spaces,
// @NAME@, quotes and backslashes (odd_values.settings): the values reach the firmware
// byte for byte, go to the module with '$' for each space, and the panel joins and mails;
// the trace keeps the pass phrase out in its '$' form too. Without a retry spacing an
// e-mail is tried once; the hourly test e-mail goes out at the hour. Cards written in
// decimal and in hex are the frames meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "outbox.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/serial_peer.h"
#include "tests/panel/panel_support.h"
#include "ticks.h"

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

// A card's time on the lines, with room for the poll.
uint64_t card_time() { return 26 * sim::devices::wiegand_timing().interval_cycles + sim::cycles_from_ms(5); }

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

// The board knows the odd network and the relay of these settings; the panel starts.
void start_panel()
{
    sim::power_up();
    sim::serial_line(3).monitor(&g_wire);
    sim::wifly::module().set_network({kSsid, kPhrase});
    sim::smtp::relay().set_address(SMTP_HOST_TEXT, SMTP_PORT);
    sim::smtp::relay().set_login({SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT});
    panel::start();
}

TEST(OddSettings, ThePanelJoinsTheNetworkAndSendsAnEmail)
{
    start_panel();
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

// Without MAIL_RETRY_S a failed e-mail is not kept; MAIL_TEST_HOURS = 1 sends the test
// e-mail when the uptime reaches the hour. The tick hook's count is moved forward to a few
// seconds before it, so the run does not have to last an hour.
TEST(OddSettings, NoRetryWithoutTheSpacingAndTheTestEMailAtTheHour)
{
    static_assert(MAIL_RETRY_S == 0 && MAIL_TEST_HOURS == 1, "odd_values.settings");
    start_panel();
    const size_t from = panel::line_count();
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::Unreachable);
    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", sim::cycles_from_s(30), from));
    EXPECT_EQ(outboxWaiting(), 0u);
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::Accept);

    tickCount = TICKS_COVERING_MS(3'600'000u) - TICKS_COVERING_MS(5'000u);
    const uint64_t moved = sim::now();
    ASSERT_TRUE(panel::wait_line("E-mail de prueba periódica enviado\r", sim::cycles_from_s(20), from));
    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 1u) << "the failed alarm e-mail was not tried again";
    EXPECT_EQ(mails[0].subject, "PRUEBA PERIÓDICA");
    EXPECT_EQ(panel::trimmed(mails[0].body),
              "Prueba periódica del sistema de intrusión. Estado: armado, alarma activada. E-mails en espera: 0");
    const uint64_t made = panel::first_uart3_tx(moved);
    EXPECT_GE(made - moved, sim::cycles_from_ms(4'900));
    EXPECT_LE(made - moved, sim::cycles_from_ms(5'500));
}

// "2400027, 0x12d6877, 0X098967F": each form is the frame it names, and 655383, which a C
// compiler would have made of "02400027", is no accepted card.
TEST(OddSettings, CardsWrittenInDecimalOrHexAreTheFramesMeant)
{
    constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};
    EXPECT_EQ(std::vector<uint32_t>(std::begin(kAccepted), std::end(kAccepted)),
              (std::vector<uint32_t>{2400027u, 0x12D6877u, 9999999u}));
    struct Card {
        uint32_t frame;
        bool accepted;
    };
    const Card cards[] = {{655383u, false}, {2400027u, true}, {0x12D6877u, true}, {9999999u, true}};
    start_panel();
    int armedNow = 1;
    for (const Card& card : cards) {
        const size_t from = panel::line_count();
        sim::devices::wiegand_card(card.frame);
        const std::string id = "ID: " + std::to_string(card.frame) + "\r";
        ASSERT_TRUE(panel::wait_line(id, card_time() + sim::cycles_from_s(30), from)) << card.frame;
        const std::vector<std::string> lines = panel::app_lines(from);
        const auto at = std::find(lines.begin(), lines.end(), id);
        ASSERT_NE(at, lines.begin()) << card.frame;
        EXPECT_EQ(*(at - 1), card.accepted ? "ACCEPTED ID\r" : "DENIED ID\r") << card.frame;
        armedNow = card.accepted ? 1 - armedNow : armedNow;
        EXPECT_EQ(armed, armedNow) << card.frame;
    }
}
