// Observation of a run: everything the board shows, stamped with virtual time.
// corvane-sim writes it as JSON lines; tests assert on it.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::trace {

enum class Kind { Pin, Console, Uart3, Email, Tcp, Reset, Flash, Stall };

struct Record {
    uint64_t cycle;
    Kind kind;
    std::string name;  // Pin: "P0.7"; Uart3: "tx" or "rx"; Tcp: "open" or "closed"; Reset, Stall: the cause
    int level = 0;     // Pin; Tcp "open": the remote port; Flash: the sector
    std::string text;  // Console / Uart3 bytes; Email: body; Tcp: the address ("open"), the cause ("closed")
    std::string from, to, subject;  // Email
    uint32_t count = 0;  // Flash: the sector's erases in the run
    std::vector<std::pair<std::string, std::string>> headers{};  // Email: its header fields, in order
};

void pin(std::string_view name, int level);
void console(std::string_view bytes);
// Secrets on the line (pass phrase, login) are recorded as "***" (trace_redaction.h).
void uart3(bool from_chip, std::string_view bytes);
void email(std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
           const std::vector<std::pair<std::string, std::string>>& headers);
// The module's TCP connection: an endpoint accepted its connect to `address`:`port`; the
// connection ended, `by` "module" (its close, another endpoint), "relay", "reset", "chaos" or
// "network" (the module gave up an association its access point had lost).
void tcp_open(std::string_view address, uint16_t port);
void tcp_closed(std::string_view by);
// A reset of the chip, by `cause` ("power-on", "RESET pin", "watchdog", "power off").
void reset(std::string_view cause);
// The firmware stalled, with the watchdog running to restart it (sim/core/stall.h).
void stall(std::string_view cause);
// At the end of a run: a flash sector erased `count` times in it.
void flash_erases(int sector, uint32_t count);

const std::vector<Record>& records();

// `text` as a JSON string, quotes included. UTF-8 passes through; a byte outside a
// well-formed sequence is written as the lone surrogate \udcXX that stands for it.
void append_json_string(std::string& out, std::string_view text);

// One JSON object per record, as corvane-sim --trace writes them.
std::string to_json_line(const Record& record);

}  // namespace sim::trace
