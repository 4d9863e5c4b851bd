// The e-mail's message text as the WiFly driver sends it after DATA: the header block
// (From, To, Subject, Date, Message-ID, the MIME lines), a blank line and the body, each
// line dot-stuffed. Private to the driver (lib/src).
#pragma once

#include <stdint.h>

namespace wifly {

// What the module's clock said before the dialogue.
struct ModuleClock {
    bool known;           // the module answered "show t t"
    uint32_t rtc;         // seconds since 1970 (counts from 0 at the module's boot until synchronised)
    uint32_t restarts;    // how many times the module has rebooted
};

// Whether the RTC value can only come from a time server: before its first
// synchronisation the module's RTC counts from 0 at its boot.
bool clockSynchronised(const ModuleClock& clock);

// Whether the texts can go out whole: a receiver that fits "RCPT TO:<...>" and holds no
// blank or bracket, a Subject line that fits (it always does once encoded), body lines
// within WIFLY_MAX_BODY_LINE octets after dot-stuffing.
bool messageSendable(const char* receiver, const char* subject, const char* data);

// Sends the message lines (without the final "."). `eightBit`: the relay takes 8-bit
// data, so the body goes out as it is; otherwise quoted-printable. `sequence` numbers
// the messages of this boot, for the Message-ID.
void sendMessage(const char* receiver, const char* subject, const char* data, bool eightBit,
                 const ModuleClock& clock, uint32_t sequence);

}  // namespace wifly
