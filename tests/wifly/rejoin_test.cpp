// The join that follows a lost network: an e-mail whose "open" fails asks the module
// whether it holds an association, and joins the start-up's network again when it does
// not; the e-mail fails for a passing cause, and the next one goes out once the network
// is there. A module that is associated (the relay itself is not there) is left alone.
// The pass phrase of the join stays off the console and out of the trace.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "module_fixture.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "wifly.h"

namespace {

using namespace wiflytest;
using Condition = sim::SmtpRelay::Condition;

// When the access point is down, measured from the e-mail.
enum class Outage {
    None,              // up all the time
    UntilTheEmail,     // down at power-up, back before the e-mail
    Throughout,        // down at power-up, still down after the e-mail
    AfterTheJoin,      // down 10 s before the e-mail, after a good start-up join
    JustBeforeTheEmail,  // down 1 s before the e-mail: the module has not noticed yet
};

struct RejoinCase {
    const char* name;
    Outage outage;
    Condition relay;
    uint8_t result;
    bool joins;             // the e-mail made the module join
    bool associated_after;  // and the module holds a working association after it
    int attempts_after;     // e-mails until one goes out once the network and the relay are there
};

void PrintTo(const RejoinCase& c, std::ostream* os) { *os << c.name; }

class Rejoin : public ::testing::TestWithParam<RejoinCase> {};

TEST_P(Rejoin, AnEmailThatFindsNoNetworkJoinsItAgain)
{
    const RejoinCase& c = GetParam();
    prepare_board();
    sim::WiflyModule& module = sim::wifly::module();
    const bool down_at_power_up = c.outage == Outage::UntilTheEmail || c.outage == Outage::Throughout;
    module.set_access_point(!down_at_power_up);
    start_log_and_module();
    WiflyConect(kPhrase, kSsid);
    ASSERT_EQ(module.link_alive(), !down_at_power_up);
    sim::smtp::relay().set_condition(c.relay);
    if (c.outage == Outage::UntilTheEmail)
        module.set_access_point(true);
    if (c.outage == Outage::AfterTheJoin)
        module.set_access_point(false);
    sim::run_for(sim::cycles_from_s(9));
    if (c.outage == Outage::JustBeforeTheEmail)
        module.set_access_point(false);
    sim::run_for(sim::cycles_from_s(1));

    const size_t console_before = console_text().size();
    const size_t tx_before = uart3_text(true).size();
    const uint8_t result = wiflyEmail(kReceiver, "Alarma", "x");
    settle();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(wiflyEmailTemporary(result)) << "worth trying again";
    const std::string sent = uart3_text(true).substr(tx_before);
    EXPECT_NE(sent.find("open\r\nshow net\r\n"), std::string::npos) << sent;
    EXPECT_EQ(count(sent, "join " + std::string(kSsid) + "\r\n"), c.joins ? 1 : 0) << sent;
    if (c.joins) {
        EXPECT_NE(sent.find(join_lines().substr(3)), std::string::npos) << "the start-up's join, whole: " << sent;
    }
    EXPECT_TRUE(sent.ends_with("exit\r\n")) << "the module is left in data mode: " << sent;
    const std::string added = console_text().substr(console_before);
    EXPECT_EQ(reply_log_lines(added), c.joins ? 3 : 2) << "the join's report is logged too: " << added;
    EXPECT_EQ(module.link_alive(), c.associated_after);

    EXPECT_EQ(leaked_piece(console_text(), kPhrase), "");
    std::string trace;
    for (const sim::trace::Record& r : sim::trace::records())
        trace += sim::trace::to_json_line(r) + "\n";
    EXPECT_EQ(leaked_piece(trace, kPhrase), "");

    // With the network and the relay there, the next e-mail goes out; the next but one where
    // the module had nothing left to join by itself and the next e-mail's join is the first
    // to find the network.
    module.set_access_point(true);
    sim::smtp::relay().set_condition(Condition::Accept);
    sim::run_for(sim::WiflyModule::kRejoinCycles + sim::cycles_from_s(2));
    for (int attempt = 1; attempt < c.attempts_after; ++attempt)
        EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "y"), WIFLY_EMAIL_NO_NETWORK) << attempt;
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "y"), WIFLY_EMAIL_SENT);
    EXPECT_EQ(sim::smtp::relay().messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Wifly, Rejoin,
    ::testing::Values(
        RejoinCase{"AccessPointUpOnlyAfterTheStartUp", Outage::UntilTheEmail, Condition::Accept,
                   WIFLY_EMAIL_NO_NETWORK, true, true, 1},
        // Neither join found the network, and the module does not retry a failed join itself.
        RejoinCase{"AccessPointStillDown", Outage::Throughout, Condition::Accept, WIFLY_EMAIL_NO_NETWORK, true, false,
                   2},
        // The module gave the association up and joins by itself once the access point is back.
        RejoinCase{"AccessPointLostAfterTheJoin", Outage::AfterTheJoin, Condition::Accept, WIFLY_EMAIL_NO_NETWORK,
                   true, false, 1},
        // The module still shows the association it has not yet given up: nothing to join.
        RejoinCase{"AccessPointGoneUnnoticed", Outage::JustBeforeTheEmail, Condition::Accept,
                   WIFLY_EMAIL_NO_CONNECTION, false, false, 1},
        RejoinCase{"RelayUnreachable", Outage::None, Condition::Unreachable, WIFLY_EMAIL_NO_CONNECTION, false, true,
                   1}),
    [](const ::testing::TestParamInfo<RejoinCase>& info) { return std::string(info.param.name); });

}  // namespace
