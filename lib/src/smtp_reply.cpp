// SMTP reply parser of the WiFly driver's e-mail dialogue.
#include "smtp_reply.h"

#include <string.h>

namespace {

char upperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether text[0, length) is `word` (upper case), ignoring case.
bool isWord(const char* text, size_t length, const char* word)
{
    if (strlen(word) != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (upperCase(text[i]) != word[i])
            return false;
    return true;
}

}  // namespace

SmtpExtensions smtpExtensions(const char* text)
{
    SmtpExtensions offered = {false, false, false};
    const char* line = strchr(text, '\n');
    while (line != NULL) {
        ++line;
        const char* end = line + strcspn(line, "\r\n");
        if (end - line > 4 && strncmp(line, "250", 3) == 0) {
            const char* word = line + 4;
            const size_t keyword = strcspn(word, " =\r\n");
            if (isWord(word, keyword, "8BITMIME"))
                offered.eightBitMime = true;
            if (isWord(word, keyword, "AUTH")) {
                offered.auth = true;
                for (const char* p = word + keyword; p < end;) {
                    p += strspn(p, " =");
                    const size_t mechanism = strcspn(p, " \r\n");
                    if (isWord(p, mechanism, "LOGIN"))
                        offered.authLogin = true;
                    p += mechanism;
                }
            }
        }
        line = strchr(line, '\n');
    }
    return offered;
}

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
