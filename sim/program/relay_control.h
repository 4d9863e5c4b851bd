// corvane-sim's hold on the mail relay: conditions from the scenario, the real-relay mode.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace sim::program {

// A `relay <condition>` line: one of relay_conditions(). The condition holds for each
// connection that opens from now on. False for a word the relay does not know.
bool relay_condition(std::string_view condition);

// Connects the module's TCP client to a real SMTP server instead of the built-in relay.
// The bridge waits up to `wait_ms` of wall time for a reply of a server that sends
// nothing more. Returns an empty text, or why it cannot.
std::string use_real_relay(const std::string& host, uint16_t port, int wait_ms);

}  // namespace sim::program
