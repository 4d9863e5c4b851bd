// The e-mail's bounds in the time that passes, with the kernel's tick running as in the
// panel: each reply of the relay is awaited 30 s and the dialogue's replies 120 s in all,
// less the part it keeps for QUIT and the close. The tick is 0.99 ms: read as 1 ms, the
// bounds came to 29.70 s and 110.88 s.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "FreeRTOS.h"
#include "module_fixture.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "task.h"
#include "wifly.h"

namespace {

using namespace wiflytest;

// Dialogue time kept for QUIT and the relay's close (the driver's own figure).
constexpr uint64_t kClosingMs = 8000;

struct BoundCase {
    const char* name;
    uint64_t reply_delay_s;  // every reply of the relay comes this late
    bool from_connection;    // measured from the connection's opening, else from the "open" line
    uint64_t bound_ms;       // what the measured wait must last
    uint8_t result;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

volatile int g_result = -1;

void sender(void*)
{
    g_result = wiflyEmail(kReceiver, "Alarma", "x");
    for (;;)
        vTaskDelay(0);
}

void entry()
{
    start_log_and_module();
    WiflyConect(kPhrase, kSsid);
    xTaskCreate(sender, reinterpret_cast<const signed char*>("mail"), 1024, NULL, 1, NULL);
    vTaskStartScheduler();
}

class Bound : public ::testing::TestWithParam<BoundCase> {};

// From where the wait begins to the e-mail's last logged reply, which the driver logs as
// soon as the bound has passed.
TEST_P(Bound, LastsItsMillisecondsOfTimeThatPasses)
{
    const BoundCase& c = GetParam();
    prepare_board();
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::Slow);
    sim::smtp::relay().set_slow_delay(sim::cycles_from_s(c.reply_delay_s));
    sim::boot(entry);
    sim::run_for(sim::cycles_from_s(150));
    ASSERT_EQ(g_result, c.result);

    uint64_t start = 0;
    uint64_t logged = 0;
    for (const sim::trace::Record& r : sim::trace::records()) {
        if (c.from_connection && r.kind == sim::trace::Kind::Tcp && r.name == "open")
            start = r.cycle;
        if (!c.from_connection && r.kind == sim::trace::Kind::Uart3 && r.name == "tx" && r.text == "open\r\n")
            start = r.cycle;
        if (r.kind == sim::trace::Kind::Console && r.text.find("LOG WiFly: Hemos recibido") != std::string::npos)
            logged = r.cycle;
    }
    ASSERT_GT(start, 0u);
    ASSERT_GT(logged, start);
    // The wait's own steps, the lines sent and the log line's first byte add a little.
    EXPECT_GE(logged - start, sim::cycles_from_ms(c.bound_ms));
    EXPECT_LT(logged - start, sim::cycles_from_ms(c.bound_ms + 60));
}

INSTANTIATE_TEST_SUITE_P(
    Wifly, Bound,
    ::testing::Values(
        // The greeting never comes within its bound.
        BoundCase{"OneReply", 200, true, WIFLY_SMTP_REPLY_MS, WIFLY_EMAIL_NO_GREETING},
        // Each reply within its 30 s, but the fourth (to the user name) beyond the dialogue's
        // waiting, which began with the wait for the connection.
        BoundCase{"TheDialogue", 29, false, WIFLY_SMTP_DIALOGUE_MS - kClosingMs, WIFLY_EMAIL_LOGIN_REFUSED}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

}  // namespace
