// The byte stream on UART3 for the start-up, the join and one e-mail, as main and the
// alarm controller drive them, against the board's module model and built-in relay.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "wifly.h"

namespace {

using sim::trace::Kind;
using sim::trace::Record;
using namespace wiflytest;

const std::string kSubject = "INTRUSIÓN MODO DESARMADO";
const std::string kBody = "Detección Magnético\r";

// Time of the first console record after `after` that holds `text`.
uint64_t console_time(const std::string& text, uint64_t after)
{
    for (const Record& r : sim::trace::records())
        if (r.kind == Kind::Console && r.cycle >= after && r.text.find(text) != std::string::npos)
            return r.cycle;
    return UINT64_MAX;
}

// Time of the first chip-side UART3 record after `after` that begins with `text`.
uint64_t tx_time(const std::string& text, uint64_t after = 0)
{
    for (const Record& r : uart3_records(true))
        if (r.cycle >= after && r.text.rfind(text, 0) == 0)
            return r.cycle;
    return UINT64_MAX;
}

// Whether `parts` occur in `text` in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << part << "\"";
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

TEST(Uart3Stream, StartUpJoinAndOneEmail)
{
    prepare_board();
    const uint64_t t0 = sim::now();
    start_log_and_module();
    const uint64_t t_init = sim::now();
    WiflyConect(kPhrase, kSsid);
    const uint64_t t_join = sim::now();
    const uint8_t result = wiflyEmail(kReceiver, kSubject.c_str(), kBody.c_str());
    const uint64_t t_email = sim::now();
    sim::run_for(sim::cycles_from_ms(100));

    EXPECT_EQ(result, WIFLY_EMAIL_SENT);
    ASSERT_EQ(sim::smtp::relay().messages().size(), 1u);

    // From the chip: the start-up sends nothing; "$$$" goes out alone each time.
    const std::string expected =
        join_lines() + email_lines("Subject: =?UTF-8?B?" + sim::smtp::base64_encode(kSubject) + "?=\r\n",
                                   header(sim::smtp::relay().messages()[0], "Message-ID"), "Detección Magnético\r\n");
    EXPECT_EQ(uart3_text(true), expected);

    // To the chip: the module's banner and answers, then the relay's replies in order.
    std::vector<std::string> answers = {"WiFly Ver 4.41", "Auto-Assoc roving1 chan=0 mode=NONE FAILED",
                                        "CMD\r\n", "AOK", "join corvane-lab", "Associated!", "IP=",
                                        "CMD\r\n", "set ip proto 2\r\r\nAOK", "set com remote 0\r\r\nAOK",
                                        "show t t\r\r\nTime=", "RTC=", "Restarts=",
                                        "open\r\r\nConnect to 192.168.1.20:2525", "*OPEN*"};
    for (const std::string& reply : sim::smtp::relay().replies())
        answers.push_back(reply);
    answers.push_back("*CLOS*");
    const std::string rx = uart3_text(false);
    EXPECT_TRUE(in_order(rx, answers)) << rx;
    EXPECT_EQ(sim::smtp::relay().replies().size(), 10u) << "220, EHLO, 334, 334, 235, MAIL, RCPT, DATA, dot, QUIT";

    // Waits in virtual time.
    EXPECT_GE(t_init - t0, sim::cycles_from_ms(8000));
    EXPECT_GE(t_join - t_init, sim::cycles_from_ms(2000));
    const uint64_t first_escape = tx_time("$$$");
    const uint64_t join_line = tx_time("join ");
    const uint64_t email_escape = tx_time("$$$", t_join);
    EXPECT_GE(console_time("LOG WiFly", first_escape) - first_escape, sim::cycles_from_ms(1000));
    EXPECT_GE(console_time("LOG WiFly", join_line) - join_line, sim::cycles_from_ms(1000));
    EXPECT_GE(console_time("LOG WiFly", email_escape) - email_escape, sim::cycles_from_ms(1000));
    EXPECT_LE(t_email - t_join, sim::cycles_from_s(WIFLY_SMTP_DIALOGUE_MS / 1000 + 5));

    printf("virtual durations: start-up %.3f s, join %.3f s, e-mail %.3f s\n", seconds(t_init - t0),
           seconds(t_join - t_init), seconds(t_email - t_join));
}

}  // namespace
