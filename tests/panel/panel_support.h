// Running the whole firmware for a scenario and reading what the board showed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board/trace.h"

// The panel's armed flag (app/main.cpp).
extern volatile int armed;

namespace panel {

struct Line {
    uint64_t cycle;    // when its first byte (the LF of the prefix) went out
    std::string text;  // the message, without LF and "LOG_INFO: "
};

// Every log message on the console so far.
std::vector<Line> console_lines();
// The texts of the console lines from index `from` on, leaving out the WiFly driver's
// reports of module replies ("LOG WiFly: ...").
std::vector<std::string> app_lines(size_t from = 0);
size_t line_count();
// Index of the first console line equal to `text`; line_count() when there is none.
size_t index_of(const std::string& text);
// Number of console lines equal to `text`, from index `from` on.
size_t count_line(const std::string& text, size_t from = 0);

// Lets time pass in steps until `done` holds; false when `limit` cycles passed first.
bool run_until(const std::function<bool()>& done, uint64_t limit, uint64_t step = 100'000);
// Runs until a console line equal to `text` exists at index `from` or later.
bool wait_line(const std::string& text, uint64_t limit, size_t from = 0);

// Boots the firmware and runs until the supervision task's first turn wrote "Reposo\r".
void start();
// Boots the firmware and schedules the timed lines of a corvane-sim scenario (times from
// power-up); returns the cycle at which the scenario's run would stop.
uint64_t play(const std::string& scenario);

// Changes of the pad `name` ("P0.7") at or after `from`.
std::vector<sim::trace::Record> pin_changes(const std::string& name, uint64_t from = 0);
// Cycle of the first UART3 byte from the chip at or after `from`; UINT64_MAX if none.
uint64_t first_uart3_tx(uint64_t from);

// An e-mail body as the relay hands it, without its trailing line ends.
std::string trimmed(std::string text);

}  // namespace panel
