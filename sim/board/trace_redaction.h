// Keeps the panel's secrets out of the UART3 records of the trace, which users attach to
// bug reports: the pass phrase after "set wlan phrase" (in both directions: the module
// echoes command lines) and the payloads of the SMTP login (AUTH LOGIN's initial response
// and every line the chip sends after AUTH LOGIN until the relay's reply that ends the
// exchange, anything but 334, or until the chip's next escape to command mode, when the
// relay closed without one). Each secret, up to its line end, is recorded as "***".
#pragma once

#include <string>
#include <string_view>

namespace sim::trace {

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
