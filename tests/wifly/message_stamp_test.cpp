// Every attempt of an e-mail is the same message: the Message-ID of its first sent attempt
// again, and the Date of its event, however late the attempt and whenever the module's clock
// was set.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "FreeRTOS.h"
#include "task.h"
#include "wifly.h"

using namespace wiflytest;
using Condition = sim::SmtpRelay::Condition;

namespace {

constexpr uint64_t kNetworkTimeAtPowerUp = 1766381025u;  // 2025-12-22 05:23:45 UTC

std::string date_header(uint64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &parts);
    return text;
}

// The network's time now, in whole seconds.
uint64_t network_now() { return kNetworkTimeAtPowerUp + sim::now() / sim::kCoreHz; }

// The values of the header lines `name` the chip sent, in order, one per attempt.
std::vector<std::string> sent_headers(const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& record : uart3_records(true))
        if (record.text.rfind(name + ": ", 0) == 0)
            values.push_back(record.text.substr(name.size() + 2, record.text.find('\r') - name.size() - 2));
    return values;
}

// The kernel's tick runs only under the scheduler: each case's steps run in a task.
void wait_s(uint32_t seconds) { vTaskDelay(static_cast<portTickType>(seconds * 1000u * 100u / 99u)); }

// What the task saw, for the test to check once the run is over.
uint64_t g_event = 0;
uint8_t g_results[3] = {0xFF, 0xFF, 0xFF};
bool g_done = false;

void boot_into(pdTASK_CODE steps, bool joinFirst, uint32_t runSeconds)
{
    static pdTASK_CODE s_steps;
    static bool s_join;
    s_steps = steps;
    s_join = joinFirst;
    prepare_board();
    sim::wifly::module().set_network_time(kNetworkTimeAtPowerUp);
    sim::boot([] {
        start_log_and_module();
        if (s_join)
            WiflyConect(kPhrase, kSsid);
        xTaskCreate(s_steps, reinterpret_cast<const signed char*>("steps"), 1024, nullptr, 1, nullptr);
        vTaskStartScheduler();
    });
    sim::run_for(sim::cycles_from_s(runSeconds));
    ASSERT_TRUE(g_done);
}

void idle_forever()
{
    g_done = true;
    for (;;)
        vTaskDelay(100);
}

}  // namespace

TEST(MessageStamp, ARetryIsTheSameMessageDatedAtItsEvent)
{
    boot_into(
        [](void*) {
            WiflyMessageStamp stamp;
            wiflyStampMessage(&stamp);
            g_event = network_now();
            wait_s(50);
            sim::smtp::relay().set_condition(Condition::DeferMessage);
            g_results[0] = wiflyEmailMessage(kReceiver, "ALARMA", "uno", &stamp);
            wait_s(120);
            sim::smtp::relay().set_condition(Condition::Accept);
            g_results[1] = wiflyEmailMessage(kReceiver, "ALARMA", "uno", &stamp);
            // Another message made later is another message.
            g_results[2] = wiflyEmail(kReceiver, "ALARMA", "dos");
            idle_forever();
        },
        true, 300);
    EXPECT_NE(g_results[0], WIFLY_EMAIL_SENT);
    EXPECT_EQ(g_results[1], WIFLY_EMAIL_SENT);
    EXPECT_EQ(g_results[2], WIFLY_EMAIL_SENT);

    const std::vector<std::string> ids = sent_headers("Message-ID");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[2], ids[0]);
    const std::vector<std::string> dates = sent_headers("Date");
    ASSERT_EQ(dates.size(), 3u);
    EXPECT_EQ(dates[0], dates[1]);
    // The event's second, give or take the one that the tick's rounding may cost.
    EXPECT_TRUE(dates[0] == date_header(g_event) || dates[0] == date_header(g_event - 1))
        << dates[0] << ", the event at " << date_header(g_event);
}

TEST(MessageStamp, AnEventBeforeTheClockWasSetIsDatedBackFromTheTicks)
{
    boot_into(
        [](void*) {
            // The event comes before the join: the module's clock is not set yet.
            WiflyMessageStamp stamp;
            wiflyStampMessage(&stamp);
            g_event = network_now();
            WiflyConect(kPhrase, kSsid);
            wait_s(200);
            g_results[0] = wiflyEmailMessage(kReceiver, "ALARMA", "uno", &stamp);
            idle_forever();
        },
        false, 300);
    EXPECT_EQ(g_results[0], WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);
    const std::string date = header(sim::smtp::relay().messages()[0], "Date");
    EXPECT_TRUE(date == date_header(g_event) || date == date_header(g_event - 1))
        << date << ", the event at " << date_header(g_event);
}
