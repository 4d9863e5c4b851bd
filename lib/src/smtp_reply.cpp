// SMTP reply parser of the WiFly driver's e-mail dialogue. Both readers take the receive
// window by its length: a relay's bytes may hold NULs, which are data like any other byte.
#include "smtp_reply.h"

#include <string.h>

namespace {

char upperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether text[0, length) is `word` (upper case), ignoring case.
bool isWord(const char* text, size_t length, const char* word)
{
    // Equal lengths first: the loop then stays inside both texts, and a prefix such as "LOG" never
    // passes for "LOGIN".
    if (strlen(word) != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (upperCase(text[i]) != word[i])
            return false;
    return true;
}

// The end of the run of bytes from `p` that `inRun` takes, at most `end`.
template <typename Predicate>
const char* runEnd(const char* p, const char* end, Predicate inRun)
{
    while (p < end && inRun(*p))
        ++p;
    return p;
}

bool notLineEnd(char c) { return c != '\r' && c != '\n'; }
bool notBlank(char c) { return c != ' '; }

}  // namespace

SmtpExtensions smtpExtensions(const char* text, uint32_t length)
{
    SmtpExtensions offered = {false, false, false};
    const char* const windowEnd = text + length;
    // Starting after the first LF skips the reply's first line, which is not a keyword line; an
    // empty window never reaches memchr.
    const char* lf = length > 0 ? static_cast<const char*>(memchr(text, '\n', length)) : NULL;
    while (lf != NULL) {
        const char* line = lf + 1;
        const char* end = runEnd(line, windowEnd, notLineEnd);
        // More than four bytes means the code, its separator and at least one more character, so a
        // bare "250" is passed over.
        if (end - line > 4 && memcmp(line, "250", 3) == 0) {
            const char* word = line + 4;
            const char* keywordEnd = runEnd(word, end, [](char c) { return c != ' ' && c != '='; });
            const size_t keyword = static_cast<size_t>(keywordEnd - word);
            if (isWord(word, keyword, "8BITMIME"))
                offered.eightBitMime = true;
            if (isWord(word, keyword, "AUTH")) {
                offered.auth = true;
                // In "AUTH=PLAIN LOGIN" each pass skips separators, then takes one mechanism:
                // PLAIN, then LOGIN. Every pass moves p forward, so the loop ends; trailing blanks
                // leave an empty word, which matches nothing.
                for (const char* p = keywordEnd; p < end;) {
                    p = runEnd(p, end, [](char c) { return c == ' ' || c == '='; });
                    const char* mechanismEnd = runEnd(p, end, notBlank);
                    if (isWord(p, static_cast<size_t>(mechanismEnd - p), "LOGIN"))
                        offered.authLogin = true;
                    p = mechanismEnd;
                }
            }
        }
        // At the window's end the length is 0, so memchr finds nothing and the loop stops.
        lf = static_cast<const char*>(memchr(end, '\n', static_cast<size_t>(windowEnd - end)));
    }
    return offered;
}

// Walks line by line and passes over whatever does not end a reply. In "250-relay\r\n250 OK\r\n"
// the first line has '-' after its code, so pos moves to 11 and the second line gives 250.
int smtpReplyCode(const char* text, uint32_t from, uint32_t length)
{
    uint32_t pos = from;
    while (pos < length) {
        const void* found = memchr(text + pos, '\n', length - pos);
        if (found == NULL)
            return 0;
        const uint32_t end = static_cast<uint32_t>(static_cast<const char*>(found) - text);
        uint32_t lineLength = end - pos;
        // With its CR kept, a bare "250" would count four characters, the fourth not a blank, and
        // would not end the reply.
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
