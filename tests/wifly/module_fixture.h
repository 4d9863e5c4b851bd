// What the WiFly driver tests share: the board prepared for the test settings, and
// views of the console and of UART3 taken from the board's trace.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"

namespace wiflytest {

// The network the module can join. The pass phrase is a test secret: none of its
// 4-character pieces occurs in any other text of the tests.
inline constexpr const char* kSsid = "corvane-lab";
inline constexpr const char* kPhrase = "Zq7kXw3vP9";
inline constexpr const char* kReceiver = "owner@corvane.test";

// Powers the board up and sets the clocks as the start-up does; the module knows the test
// network and the built-in relay answers to the test settings' host name, port and login,
// whose secrets a trace file hides.
void prepare_board();
// As main does it: the log on UART1, then the module on UART3.
void start_log_and_module();
// prepare_board, start_log_and_module and the join.
void start_joined();

// Lets 50 ms pass, so that the bytes still in the UARTs have left.
void settle();

// The lines the chip sends for one e-mail to kReceiver, through a relay that offers
// 8BITMIME and AUTH LOGIN, as the trace records them (the login lines as "***"): "$$$",
// the settings, the clock's query, the SMTP dialogue with the given Subject line(s),
// Message-ID and body lines (each with its CR LF), "QUIT".
std::string email_lines(const std::string& subject_lines, const std::string& message_id,
                        const std::string& body_lines);
// The value of the header `name` of a message the built-in relay took, "<none>" if absent.
std::string header(const sim::SmtpMessage& message, const std::string& name);
// The lines of the join, the module's own rejoin settings and the time server's included,
// as the trace records them (the pass phrase as "***").
std::string join_lines();

// Everything the console (UART1) showed.
std::string console_text();
// The bytes on UART3, from the chip (tx) or to it (rx), in order.
std::string uart3_text(bool from_chip);
// UART3 records of one direction, a record per line, with their times.
std::vector<sim::trace::Record> uart3_records(bool from_chip);

// Occurrences of `needle` in `text`.
int count(const std::string& text, const std::string& needle);
// The first 4-character piece of `secret` that occurs in `text`, or "" when none does.
// Pieces of the secret's every-other-character sequences count too: a receive FIFO that
// overruns keeps about every other byte of what came in meanwhile.
std::string leaked_piece(const std::string& text, const std::string& secret);

// Console log lines of module replies ("LOG WiFly: Hemos recibido ...").
int reply_log_lines(const std::string& console);

double seconds(uint64_t cycles);

}  // namespace wiflytest
