// Keeps the panel's secrets out of the trace, which users attach to bug reports.
//
// On UART3, by where they stand on the line: the pass phrase after "set wlan phrase" (in
// both directions: the module echoes command lines) and the payloads of the SMTP login
// (AUTH LOGIN's initial response and every line the chip sends after AUTH LOGIN until the
// relay's reply that ends the exchange, anything but 334, or until the chip's next escape
// to command mode, when the relay closed without one). Each secret, up to its line end, is
// recorded as "***".
//
// In every record of a trace file, by their known values, wherever they appear and whoever
// sent them (a relay that quotes the login back, an echo, a console line): the login's user
// name and password, in base64 as the panel sends them and plain as the relay reads them,
// and the network's pass phrase, as given and as the module takes it (each space as '$').
// Each occurrence is written as "***".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/board/trace.h"

namespace sim::trace {

class KnownSecrets {
public:
    // The relay login's user name and password, each in base64.
    void add_login(std::string_view user_b64, std::string_view password_b64);
    void add_pass_phrase(std::string_view phrase);

    // `text` with every occurrence of a known value as "***".
    std::string hide(std::string_view text) const;

private:
    void add(std::string value);

    std::vector<std::string> values_;  // longest first: a shorter value never splits a longer one
};

// The build settings' secrets, which the firmware holds; a board configured with others (a
// test's) adds them.
KnownSecrets& known_secrets();

// `record` as a trace file shows it: the known secrets hidden in each of its texts.
Record with_secrets_hidden(const Record& record);

class Uart3Redaction {
public:
    // The bytes of one direction as the trace may record them.
    std::string filter(bool from_chip, std::string_view bytes);

private:
    struct Direction {
        std::string line;     // the current line up to here, secrets left out
        bool hiding = false;  // the rest of the current line is a secret
    };

    void byte(bool from_chip, char c, std::string& out);
    void line_ended(bool from_chip);
    bool secret_follows(bool from_chip) const;

    Direction directions_[2];  // [0] from the module, [1] from the chip
    bool in_login_ = false;    // the chip's lines are login payloads
};

}  // namespace sim::trace
