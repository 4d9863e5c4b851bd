// The network's access point going down and coming back, as the module sees it: joins
// that find no network, an association the access point forgot, the link monitor that
// gives such an association up, and the joins the module then makes by itself.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"

namespace {

using sim::WiflyModule;
using wifly_test::FakeLine;

constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }
constexpr uint64_t s(uint64_t n) { return sim::cycles_from_s(n); }

const std::string kPrompt = WiflyModule::kPrompt;
const std::string kOk = "\r\nAOK\r\n" + kPrompt;
const std::string kBadArgs = "\r\nERR: Bad Args\r\n" + kPrompt;
const std::string kFailedScan = "Auto-Assoc " WLAN_SSID_TEXT " chan=0 mode=NONE FAILED\r\n";
const std::string kLost = "Disconn from " WLAN_SSID_TEXT " - AP LOST\r\n";
const std::string kUnreachableOpen = "open\r\r\nConnect to 0.0.0.0:" SMTP_PORT_TEXT "\r\n" + kPrompt + "\nConnect FAILED\r\n";

class Network : public testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        module = std::make_unique<WiflyModule>(line, &relay);
        sim::run_until(ms(5000));  // past the banner and the boot's auto-join
        enter_command_mode();
    }

    void enter_command_mode() { ASSERT_TRUE(line.escape()); }
    std::string command(const std::string& text, uint64_t wait = ms(30)) { return line.command(text, wait); }
    std::string join() { return command("join " WLAN_SSID_TEXT, ms(1000)); }

    void join_with_settings(const std::string& link_monitor)
    {
        for (const std::string& c : {std::string("set wlan phrase " WLAN_PWD_TEXT), "set wlan linkmon " + link_monitor,
                                     std::string("set ip proto 2"), std::string("set dns name " SMTP_HOST_TEXT),
                                     std::string("set ip host 0"), std::string("set ip remote " SMTP_PORT_TEXT),
                                     std::string("set com remote 0")})
            ASSERT_EQ(command(c), c + "\r" + kOk + "\n");
        ASSERT_NE(join().find("Associated!"), std::string::npos);
        ASSERT_TRUE(module->link_alive());
    }

    // "open" answered by "*OPEN*" and the relay's greeting: the module in data mode.
    void open_connection()
    {
        const size_t mark = line.received().size();
        line.type("open\r\n");
        ASSERT_TRUE(line.wait_for("*OPEN*", ms(200), mark));
        ASSERT_TRUE(line.wait_for("220 ", ms(200), mark));
        sim::run_for(ms(10));
    }

    // Occurrences of `needle` in what the module sent after `mark`.
    int count_since(size_t mark, const std::string& needle) const
    {
        const std::string text = line.received_since(mark);
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    FakeLine line;
    sim::SmtpRelay relay;
    std::unique_ptr<WiflyModule> module;
};

TEST_F(Network, LinkMonitorAndShowNetAreCommandsOfTheModule)
{
    EXPECT_EQ(module->link_monitor(), 0u) << "off from the factory";
    EXPECT_EQ(module->join_policy(), 1u);
    EXPECT_EQ(command("set wlan linkmon 5"), "set wlan linkmon 5\r" + kOk + "\n");
    EXPECT_EQ(module->link_monitor(), 5u);
    EXPECT_EQ(command("set wlan linkmon 256"), "set wlan linkmon 256\r" + kBadArgs + "\n");
    EXPECT_EQ(command("set wlan linkmon often"), "set wlan linkmon often\r" + kBadArgs + "\n");
    EXPECT_EQ(module->link_monitor(), 5u);

    EXPECT_EQ(command("show net"), "show net\r\r\nSSID=roving1\r\nChan=0\r\nAssoc=FAIL\r\nAuth=OPEN\r\nDHCP=FAIL\r\n" +
                                       kPrompt + "\n");
    command("set wlan phrase " WLAN_PWD_TEXT);
    join();
    EXPECT_EQ(command("show net"), "show net\r\r\nSSID=" WLAN_SSID_TEXT "\r\nChan=6\r\nAssoc=OK\r\nAuth=WPA2\r\nDHCP=OK\r\n" +
                                       kPrompt + "\n");
}

// While the access point is down a join finds no network, whatever was joined before; once
// it is back the same join works.
TEST_F(Network, AJoinWhileTheAccessPointIsDownFindsNoNetwork)
{
    command("set wlan phrase " WLAN_PWD_TEXT);
    module->set_access_point(false);
    EXPECT_FALSE(module->access_point_up());
    EXPECT_EQ(join(), "join " WLAN_SSID_TEXT "\r\n\r\n" + kFailedScan + kPrompt);
    EXPECT_FALSE(module->associated());

    module->set_access_point(true);
    EXPECT_NE(join().find("Associated!\r\nDHCP: Start\r\n"), std::string::npos);
    EXPECT_TRUE(module->link_alive());
}

// Without the link monitor the module never learns that its access point went away: it
// shows its association as before, but nothing passes over it, even once the access point
// is back, until it joins again.
TEST_F(Network, WithoutTheLinkMonitorAForgottenAssociationStaysAndCarriesNothing)
{
    join_with_settings("0");
    const size_t mark = line.received().size();
    module->set_access_point(false);
    sim::run_for(s(30));
    module->set_access_point(true);
    sim::run_for(s(60));
    EXPECT_EQ(line.received_since(mark), "") << "no report of the outage";
    EXPECT_TRUE(module->associated());
    EXPECT_FALSE(module->link_alive());
    EXPECT_NE(command("show net").find("\r\nAssoc=OK\r\n"), std::string::npos);

    EXPECT_EQ(command("open", ms(100)), kUnreachableOpen) << "the relay's name does not resolve";
    EXPECT_FALSE(relay.connection_open());

    ASSERT_NE(join().find("Associated!"), std::string::npos);
    EXPECT_TRUE(module->link_alive());
    open_connection();
    EXPECT_TRUE(relay.connection_open());
}

struct MonitorCase {
    const char* what;
    const char* policy;      // "set wlan join" before the join
    uint64_t outage;         // how long the access point stays down
    bool associated_after;   // one rejoin period after the access point is back
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.what; }

class LinkMonitor : public Network, public testing::WithParamInterface<MonitorCase> {};

// With the link monitor at 5 the association is given up 5 s after the access point went
// down (checks once a second), also when it was back sooner: it forgot the module. Under
// join policy 1 the module then joins by itself, at once and every 10 s, until it is
// associated; under policy 0 it waits for a "join".
TEST_P(LinkMonitor, GivesTheAssociationUpAndTheJoinPolicyDecidesTheRejoin)
{
    const MonitorCase& c = GetParam();
    command(std::string("set wlan join ") + c.policy);
    join_with_settings("5");
    command("exit");
    const size_t mark = line.received().size();
    const uint64_t down = sim::now();
    module->set_access_point(false);
    sim::schedule_at(down + c.outage, [this] { module->set_access_point(true); });

    sim::run_until(down + s(5) - 1);
    EXPECT_TRUE(module->associated());
    sim::run_until(down + s(5) + ms(10));
    EXPECT_FALSE(module->associated());
    EXPECT_EQ(line.arrival_of(kLost, mark), down + s(5) + 3 * FakeLine::kChar) << line.received_since(mark);

    sim::run_until(down + c.outage + WiflyModule::kRejoinCycles + s(1));
    EXPECT_EQ(module->associated(), c.associated_after) << line.received_since(mark);
    EXPECT_EQ(module->link_alive(), c.associated_after);
    const bool rejoins = std::string(c.policy) == "1";
    if (rejoins) {
        // One failed scan per rejoin period of the outage after the loss, then the join's report.
        const uint64_t attempts_while_down = c.outage > s(5) ? (c.outage - s(5)) / WiflyModule::kRejoinCycles + 1 : 0;
        EXPECT_EQ(count_since(mark, kFailedScan), static_cast<int>(attempts_while_down)) << line.received_since(mark);
        EXPECT_EQ(count_since(mark, "Associated!"), 1);
        const size_t settled = line.received().size();
        sim::run_for(s(60));
        EXPECT_EQ(line.received_since(settled), "") << "associated again: no more joins";
        enter_command_mode();
        open_connection();
        EXPECT_TRUE(relay.connection_open());
    } else {
        EXPECT_EQ(line.received_since(mark), "\r\n" + kLost) << "no join of its own";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkMonitor,
                         testing::Values(MonitorCase{"policy_1_ten_minutes", "1", s(600), true},
                                         MonitorCase{"policy_1_two_seconds", "1", s(2), true},
                                         MonitorCase{"policy_0_ten_minutes", "0", s(600), false}),
                         [](const auto& info) { return std::string(info.param.what); });

struct ConnectionCase {
    const char* what;
    const char* link_monitor;
    bool reported;  // the module closes the connection itself, "by" the network
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.what; }

class ConnectionInAnOutage : public Network, public testing::WithParamInterface<ConnectionCase> {};

// An open connection whose access point goes down passes nothing either way; the link
// monitor ends it with "*CLOS*" before its loss report; without the monitor it stays
// until the chip closes it.
TEST_P(ConnectionInAnOutage, PassesNothingUntilTheModuleEndsIt)
{
    const ConnectionCase& c = GetParam();
    join_with_settings(c.link_monitor);
    open_connection();
    const size_t replies = relay.replies().size();
    module->set_access_point(false);
    const size_t mark = line.received().size();
    line.type("NOOP\r\n");
    sim::run_for(s(1));
    EXPECT_EQ(relay.replies().size(), replies) << "the relay got nothing";
    EXPECT_EQ(line.received_since(mark), "");

    sim::run_for(s(10));  // the loss 5 s after the outage began, the module's first join 0.6 s later
    const std::string expected = c.reported ? "*CLOS*\r\n" + kLost + "\r\n" + kFailedScan : "";
    EXPECT_EQ(line.received_since(mark), expected);
    EXPECT_EQ(module->connected(), !c.reported);
    if (!c.reported) {
        sim::run_for(ms(300));
        line.type("$$$");
        ASSERT_TRUE(line.wait_for("CMD\r\n", ms(400), mark));
        EXPECT_EQ(command("close", ms(50)), "close\r\n*CLOS*\r\n" + kPrompt);
    }
    EXPECT_FALSE(module->connected());
    EXPECT_FALSE(relay.connection_open());
    std::string closed_by;
    int closes = 0;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Tcp && r.name == "closed") {
            closed_by = r.text;
            ++closes;
        }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closed_by, c.reported ? "network" : "module");
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionInAnOutage,
                         testing::Values(ConnectionCase{"link_monitor_on", "5", true},
                                         ConnectionCase{"link_monitor_off", "0", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The link monitor set only after the outage began counts from then.
TEST_F(Network, ALinkMonitorSetDuringTheOutageCountsFromThen)
{
    join_with_settings("0");
    module->set_access_point(false);
    sim::run_for(s(20));
    EXPECT_TRUE(module->associated());
    const uint64_t set = sim::now();
    command("set wlan linkmon 3");
    sim::run_until(set + s(3) - ms(50));
    EXPECT_TRUE(module->associated());
    sim::run_until(set + s(3) + ms(50));
    EXPECT_FALSE(module->associated());
}

// A join the chip asks for while the module rejoins by itself is not voided by it: the
// module's own attempts wait while a join is under way.
TEST_F(Network, TheModulesOwnJoinsLeaveTheChipsJoinAlone)
{
    join_with_settings("1");
    module->set_access_point(false);
    sim::run_for(s(1) + ms(700));  // lost at 1 s, its own first scan failed at 1.6 s
    ASSERT_FALSE(module->associated());
    module->set_access_point(true);
    // The chip's join starts 9.6 s into the module's 10 s rejoin period.
    sim::run_for(WiflyModule::kRejoinCycles - ms(1100));
    const size_t mark = line.received().size();
    const std::string report = command("join " WLAN_SSID_TEXT, ms(1500));
    EXPECT_NE(report.find("Associated!\r\nDHCP: Start\r\nDHCP in 312ms"), std::string::npos) << report;
    EXPECT_EQ(count_since(mark, "Auto-Assoc"), 1) << line.received_since(mark);
    EXPECT_TRUE(module->link_alive());
}

}  // namespace
