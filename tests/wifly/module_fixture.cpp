/*
 * Sets up the simulated board for the WiFly tests and turns its trace into text they can check.
 * The set-up steps are split so that a test can prepare the board first and start the log and
 * driver later, from inside a booted program. The trace readers filter one shared list of records,
 * which grows as the simulation runs, so each call sees only what has happened so far. The
 * expected command texts are built from the same constants that configure the network and the
 * relay, so both sides change together.
 */
#include "module_fixture.h"

#include "log.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace_redaction.h"
#include "sim/board/wifly_module.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "system_LPC17xx.h"
#include "wifly.h"

namespace wiflytest {

// Power-up has to come first, since the rest configures the simulated board that it brings up.
void prepare_board()
{
    sim::power_up();
    SystemInit();  // the clocks as the start-up leaves them: the UARTs' rates depend on them
    sim::wifly::module().set_network({kSsid, kPhrase});
    sim::smtp::relay().set_address(SMTP_HOST_TEXT, SMTP_PORT);
    sim::smtp::relay().set_login({SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT});
    // The driver under test holds these secrets, not the build's: a trace file hides them.
    sim::trace::known_secrets().add_login(SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT);
    sim::trace::known_secrets().add_pass_phrase(kPhrase);
}

void start_log_and_module()
{
    Log_start(SERIAL_PORT1, BAUD_115200);
    Wifly_init(SERIAL_PORT3, BAUD_57600);
}

// Joins without a scheduler; the result of the join is not checked here.
void start_joined()
{
    prepare_board();
    start_log_and_module();
    WiflyConect(kPhrase, kSsid);
}

// The caller passes whole lines, with their "\r\n", for the subject and body, but the bare value
// for the Message-ID. The two login answers are expected masked, as "***".
std::string email_lines(const std::string& subject_lines, const std::string& message_id,
                        const std::string& body_lines)
{
    return std::string("$$$") + "set ip proto 2\r\n" + "set dns name " SMTP_HOST_TEXT "\r\n" + "set ip host 0\r\n" +
           "set ip remote " SMTP_PORT_TEXT "\r\n" + "set com remote 0\r\n" + "show t t\r\n" + "open\r\n" +
           "EHLO " SMTP_HELO_DOMAIN_TEXT "\r\n" + "AUTH LOGIN\r\n" + "***\r\n" + "***\r\n" +
           "MAIL FROM:<" MAIL_SENDER_TEXT "> BODY=8BITMIME\r\n" + "RCPT TO:<" + kReceiver +
           ">\r\n" + "DATA\r\n" + "From: Central de intrusion <" MAIL_SENDER_TEXT ">\r\n" + "To: <" + kReceiver +
           ">\r\n" + subject_lines + "Message-ID: " + message_id + "\r\n" + "MIME-Version: 1.0\r\n" +
           "Content-Type: text/plain; charset=UTF-8\r\n" + "Content-Transfer-Encoding: 8bit\r\n" + "\r\n" +
           body_lines + ".\r\n" + "QUIT\r\n";
}

// The name must match exactly, case included, and the first of several equal headers wins.
std::string header(const sim::SmtpMessage& message, const std::string& name)
{
    for (const auto& [n, v] : message.headers)
        if (n == name)
            return v;
    return "<none>";
}

std::string join_lines()
{
    return std::string("$$$") + "set wlan phrase ***\r\n" + "set wlan join 1\r\n" + "set wlan linkmon 5\r\n" +
           "set time address " TIME_SERVER_TEXT "\r\n" + "set time enable 60\r\n" + "join " + kSsid + "\r\n";
}

void settle() { sim::run_for(sim::cycles_from_ms(50)); }

std::string console_text()
{
    std::string text;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console)
            text += r.text;
    return text;
}

// The direction is named from the chip's side: "tx" is what it sent, "rx" what it received.
std::vector<sim::trace::Record> uart3_records(bool from_chip)
{
    std::vector<sim::trace::Record> out;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == (from_chip ? "tx" : "rx"))
            out.push_back(r);
    return out;
}

std::string uart3_text(bool from_chip)
{
    std::string text;
    for (const sim::trace::Record& r : uart3_records(from_chip))
        text += r.text;
    return text;
}

// Overlapping matches count too, as the search resumes one character on: "aa" is found twice in
// "aaa".
int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Also tries every second character, so "abcdefgh" is sought as itself, "aceg" and "bdfh". Any
// four characters in a row count as a leak; a secret shorter than four is never reported.
std::string leaked_piece(const std::string& text, const std::string& secret)
{
    std::string even, odd;
    for (size_t i = 0; i < secret.size(); ++i)
        (i % 2 == 0 ? even : odd) += secret[i];
    for (const std::string& s : {secret, even, odd})
        for (size_t i = 0; i + 4 <= s.size(); ++i)
            if (text.find(s.substr(i, 4)) != std::string::npos)
                return s.substr(i, 4);
    return "";
}

// The leading newline ties the match to a line's start, so a reply on the very first line is not
// counted.
int reply_log_lines(const std::string& console) { return count(console, "\nLOG_INFO: LOG WiFly: Hemos recibido "); }

double seconds(uint64_t cycles) { return static_cast<double>(cycles) / static_cast<double>(sim::kCoreHz); }

}  // namespace wiflytest
