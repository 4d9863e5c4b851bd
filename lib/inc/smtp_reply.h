// SMTP replies as the WiFly driver reads them from the module's receive window: the code of
// the first complete reply ("250-..." lines continue one, "250 ..." or a bare "250" ends it).
#pragma once

#include <stdint.h>

// Code (100 to 599) of the first complete SMTP reply in text[from, length), or 0 while no
// reply is complete. Bytes past `length` are never read; NUL bytes are data.
int smtpReplyCode(const char* text, uint32_t from, uint32_t length);
