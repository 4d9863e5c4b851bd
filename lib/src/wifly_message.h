// The e-mail's message text as the WiFly driver sends it after DATA: the header block
// (From, To, Subject, Date, Message-ID, the MIME lines), a blank line and the body, each
// line dot-stuffed. Private to the driver (lib/src).
#pragma once

#include <stdint.h>

#include "wifly.h"

namespace wifly {

// What the module's clock said before the dialogue.
struct ModuleClock {
    bool known;           // the module answered "show t t"
    uint32_t rtc;         // seconds since 1970 (counts from 0 at the module's boot until synchronised)
    uint32_t restarts;    // how many times the module has rebooted
    uint32_t tick;        // the kernel's tick count when it was asked
};

// Whether the RTC value can only come from a time server: before its first
// synchronisation the module's RTC counts from 0 at its boot.
bool clockSynchronised(const ModuleClock& clock);

// Whether the texts can go out whole: a receiver that fits "RCPT TO:<...>" and holds no
// blank or bracket, a Subject line that fits (it always does once encoded), body lines
// within WIFLY_MAX_BODY_LINE octets after dot-stuffing.
bool messageSendable(const char* receiver, const char* subject, const char* data);

// Fixes what the message's first sent attempt decides: the Message-ID's module parts (the
// restart count and the clock, which differ across restarts of the panel, since each one
// resets the module), and the Date, once the clock is synchronised: the event's time, the
// clock read back by the time that has passed since the event.
void settleStamp(WiflyMessageStamp& stamp, const ModuleClock& clock);

// Sends the message lines (without the final "."). `eightBit`: the relay takes 8-bit
// data, so the body goes out as it is; otherwise quoted-printable. The Message-ID and the
// Date come from `stamp`.
void sendMessage(const char* receiver, const char* subject, const char* data, bool eightBit,
                 const WiflyMessageStamp& stamp);

}  // namespace wifly
