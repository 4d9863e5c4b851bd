// Two e-mails asked for at once by the panel's two tasks: wiflyMux makes them one after
// the other, whole, each with its own "$$$" and settings and its two logged replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct Request {
    const char* subject;
    const char* body;
    volatile int result = -1;
    volatile uint64_t asked = 0;
};

Request g_requests[2] = {{"Alarma", "Detección Magnético\r"}, {"Desarmado", "ID: 1234567\r"}};

void sender(void* parameter)
{
    Request& r = *static_cast<Request*>(parameter);
    r.asked = sim::now();
    r.result = wiflyEmail(kReceiver, r.subject, r.body);
    for (;;)
        vTaskDelay(0);
}

void entry()
{
    start_log_and_module();
    WiflyConect(kPhrase, kSsid);
    xTaskCreate(sender, reinterpret_cast<const signed char*>("A"), 1024, &g_requests[0], 1, NULL);
    xTaskCreate(sender, reinterpret_cast<const signed char*>("B"), 1024, &g_requests[1], 1, NULL);
    vTaskStartScheduler();
}

std::string lines_of(const Request& r, const sim::SmtpMessage& m)
{
    return email_lines(std::string("Subject: ") + r.subject + "\r\n", header(m, "Message-ID"),
                       std::string(r.body, std::string(r.body).size() - 1) + "\r\n");
}

TEST(TwoEmails, TheSecondWaitsForTheFirstAndRepeatsTheWholeSequence)
{
    prepare_board();
    sim::boot(entry);
    sim::run_for(sim::cycles_from_s(40));

    ASSERT_EQ(g_requests[0].result, WIFLY_EMAIL_SENT);
    ASSERT_EQ(g_requests[1].result, WIFLY_EMAIL_SENT);
    const uint64_t asked_a = g_requests[0].asked, asked_b = g_requests[1].asked;
    EXPECT_LT(asked_a > asked_b ? asked_a - asked_b : asked_b - asked_a, sim::cycles_from_ms(5)) << "asked at once";

    const auto& messages = sim::smtp::relay().messages();
    ASSERT_EQ(messages.size(), 2u);
    const int first = messages[0].subject == g_requests[0].subject ? 0 : 1;
    const Request& a = g_requests[first];
    const Request& b = g_requests[1 - first];
    EXPECT_EQ(messages[1].subject, b.subject);

    // Line for line: the join, the first e-mail whole, then the second whole.
    EXPECT_EQ(uart3_text(true), join_lines() + lines_of(a, messages[0]) + lines_of(b, messages[1]));

    // The second "$$$" only after the first dialogue ended with its QUIT; and each e-mail
    // adds two reply lines to the log.
    uint64_t quit = 0, second_escape = 0;
    int escapes = 0;
    for (const sim::trace::Record& r : uart3_records(true)) {
        if (r.text.rfind("$$$", 0) == 0 && ++escapes == 3)
            second_escape = r.cycle;
        if (r.text == "QUIT\r\n" && quit == 0)
            quit = r.cycle;
    }
    ASSERT_GT(quit, 0u);
    EXPECT_GT(second_escape, quit);
    int replies[3] = {0, 0, 0};  // join, first e-mail, second e-mail
    uint64_t first_escape = 0;
    escapes = 0;
    for (const sim::trace::Record& r : uart3_records(true))
        if (r.text.rfind("$$$", 0) == 0 && ++escapes == 2)
            first_escape = r.cycle;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console && r.text.find("LOG WiFly: Hemos recibido") != std::string::npos)
            ++replies[r.cycle < first_escape ? 0 : r.cycle < second_escape ? 1 : 2];
    EXPECT_EQ(replies[0], 2);
    EXPECT_EQ(replies[1], 2);
    EXPECT_EQ(replies[2], 2);
}

}  // namespace
