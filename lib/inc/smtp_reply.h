// SMTP replies as the WiFly driver reads them from the module's receive window: the code of
// the first complete reply ("250-..." lines continue one, "250 ..." or a bare "250" ends it),
// and what a relay offers in its EHLO reply.
#pragma once

#include <stdint.h>

// Code (100 to 599) of the first complete SMTP reply in text[from, length), or 0 while no
// reply is complete. Bytes past `length` are never read; NUL bytes are data.
int smtpReplyCode(const char* text, uint32_t from, uint32_t length);

// What the relay offers in its EHLO reply.
struct SmtpExtensions {
    bool eightBitMime;
    bool auth;       // AUTH with any mechanism
    bool authLogin;  // AUTH with LOGIN among them
};

// The keywords of the EHLO reply in text[0, length): one per "250-" or "250 " line after the
// first, the keyword and its parameters separated by blanks ("AUTH=" is an older form of
// "AUTH "), in any case. Bytes past `length` are never read; NUL bytes are data.
SmtpExtensions smtpExtensions(const char* text, uint32_t length);
