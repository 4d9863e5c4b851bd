// The e-mail through a flaky module (the module model's chaos, forced to one misbehaviour):
// the driver comes out of each with the module as the next e-mail expects it.
#include <gtest/gtest.h>

#include <string>

#include "module_fixture.h"
#include "sim/board/module_chaos.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "sim/core/machine.h"
#include "wifly.h"

namespace {

using namespace wiflytest;
using sim::ChaosKind;

// A connection that opens without "*OPEN*" looks like a failed open to the driver; left
// open, it would answer every later "open" with "ERR:Connected!".
TEST(FlakyModule, AConnectionOpenedWithoutItsNoticeIsClosedAndTheNextEMailGoesOut)
{
    start_joined();
    sim::wifly::module().start_chaos(1, sim::chaos_bit(ChaosKind::NoOpen), true);
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_NO_CONNECTION);
    settle();
    EXPECT_FALSE(sim::wifly::module().connected());
    EXPECT_EQ(sim::wifly::module().state(), sim::WiflyModule::State::DataMode);

    sim::wifly::module().calm();
    const size_t before = console_text().size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "y"), WIFLY_EMAIL_SENT);
    EXPECT_EQ(sim::smtp::relay().messages().size(), 1u);
    EXPECT_EQ(console_text().find("ERR:Connected!", before), std::string::npos);
    EXPECT_FALSE(sim::wifly::module().connected());
}

// A "*CLOS*" that the module sends while it keeps the connection, at the end of what came
// and followed by quiet (seed 3 puts one there), makes the driver take the connection for
// closed; the next e-mail's "open" then meets "ERR:Connected!": the driver
// closes the leftover and opens again, and that e-mail goes out.
TEST(FlakyModule, AConnectionTheModuleStillHoldsIsClosedAndTheEMailStillGoesOut)
{
    start_joined();
    sim::wifly::module().start_chaos(3, sim::chaos_bit(ChaosKind::BareClose), true);
    EXPECT_NE(wiflyEmail(kReceiver, "Alarma", "x"), WIFLY_EMAIL_SENT);
    settle();
    ASSERT_TRUE(sim::wifly::module().connected()) << "the chaos should leave the connection open";

    sim::wifly::module().calm();
    const size_t before = console_text().size();
    // The first e-mail may have reached the relay before the false close: the relay
    // holds one more, the second.
    const size_t delivered = sim::smtp::relay().messages().size();
    EXPECT_EQ(wiflyEmail(kReceiver, "Alarma", "y"), WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), delivered + 1);
    EXPECT_EQ(sim::smtp::relay().messages().back().body, "y\r\n");
    EXPECT_EQ(console_text().find("ERR:Connected!", before), std::string::npos)
        << "the leftover connection is no part of the e-mail's log";
    EXPECT_FALSE(sim::wifly::module().connected());
}

}  // namespace
