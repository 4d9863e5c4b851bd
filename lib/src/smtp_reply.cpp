// SMTP reply parser of the WiFly driver's e-mail dialogue.
#include "smtp_reply.h"

#include <string.h>

int smtpReplyCode(const char* text, uint32_t from, uint32_t length)
{
    uint32_t pos = from;
    while (pos < length) {
        const void* found = memchr(text + pos, '\n', length - pos);
        if (found == NULL)
            return 0;
        const uint32_t end = static_cast<uint32_t>(static_cast<const char*>(found) - text);
        uint32_t lineLength = end - pos;
        if (lineLength > 0 && text[end - 1] == '\r')
            --lineLength;
        const char* line = text + pos;
        const bool digits = lineLength >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
                            line[1] <= '9' && line[2] >= '0' && line[2] <= '9';
        if (digits && (lineLength == 3 || line[3] == ' '))
            return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        pos = end + 1;
    }
    return 0;
}
