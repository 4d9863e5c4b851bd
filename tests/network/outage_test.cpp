// The access point goes away for ten minutes in the middle of a run, with the example
// settings' retry spacing (60 s). The module, told by the panel to watch its association,
// gives the dead one up and joins again by itself once the access point is back; every
// alarm and restore e-mail made meanwhile is delivered after the outage, in order, once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "tests/panel/panel_support.h"

namespace {

constexpr uint64_t s(uint64_t n) { return sim::cycles_from_s(n); }

// Lets time pass until `cycle`.
void run_to(uint64_t cycle)
{
    if (sim::now() < cycle)
        sim::run_for(cycle - sim::now());
}

}  // namespace

TEST(NetworkOutage, EmailsMadeDuringTenMinutesWithoutTheAccessPointAreDeliveredAfterIt)
{
    static_assert(MAIL_RETRY_S == 60, "the example settings' retry spacing");
    panel::start();
    const size_t from = panel::line_count();
    sim::WiflyModule& module = sim::wifly::module();
    EXPECT_EQ(module.link_monitor(), 5u) << "the panel has the module watch its association";
    EXPECT_EQ(module.join_policy(), 1u);

    const uint64_t down = sim::now();
    module.set_access_point(false);
    run_to(down + s(10));
    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", s(30), from));
    sim::devices::door(false);
    run_to(down + s(60));
    sim::devices::button_press();  // disarm: the restore
    ASSERT_TRUE(panel::wait_line("E-mail de restableciemiento de alarma no enviado\r", s(30), from));
    run_to(down + s(120));
    sim::devices::button_press();  // armed again
    run_to(down + s(300));
    sim::devices::motion(true);
    ASSERT_TRUE(panel::wait_line("Detección Volumétrico\r", s(1), from));
    sim::devices::motion(false);
    run_to(down + s(600));
    EXPECT_FALSE(module.associated()) << "the module gave the dead association up";
    EXPECT_TRUE(sim::smtp::relay().messages().empty());

    const uint64_t up = sim::now();
    module.set_access_point(true);
    run_to(up + sim::WiflyModule::kRejoinCycles + s(2));
    EXPECT_TRUE(module.link_alive()) << "the module joined again by itself";
    // The longest retry spacing is 15 minutes.
    ASSERT_TRUE(panel::run_until([] { return sim::smtp::relay().messages().size() >= 3; }, s(900 + 60), s(1)));
    sim::run_for(s(30));

    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 3u) << "each e-mail once";
    const std::vector<std::string> subjects = {"ALARMA", "ALARMA RESTABLECIDA", "ALARMA"};
    for (size_t i = 0; i < mails.size(); ++i) {
        EXPECT_EQ(mails[i].subject, subjects[i]) << i;
        EXPECT_GT(mails[i].cycle, up) << i;
    }
    EXPECT_EQ(panel::trimmed(mails[2].body), "Se ha producido una intrusión por volumétrico");

    // The joins of the outage sent the pass phrase again; it stays off the console and
    // out of the trace.
    for (const sim::trace::Record& r : sim::trace::records())
        EXPECT_EQ(sim::trace::to_json_line(r).find(WLAN_PWD_TEXT), std::string::npos) << sim::trace::to_json_line(r);
}
