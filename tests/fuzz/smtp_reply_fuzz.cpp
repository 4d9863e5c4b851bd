// The WiFly driver's SMTP reply parsers on any bytes: the first two bytes of an input
// choose the offset the code parser starts from, the rest is the receive window. It must
// never read outside [0, length) and must give the code of the first complete reply line;
// the EHLO reader, on the same window, must read nothing past it and find the offers that
// its rule gives (NUL bytes are data for both).
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "smtp_reply.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The same rule, read line by line: a line ends at LF, a CR before it is dropped, and
// "ddd" or "ddd " followed by text (first digit 1 to 5) ends a reply.
int first_reply(std::string_view window)
{
    for (;;) {
        const size_t lf = window.find('\n');
        if (lf == std::string_view::npos)
            return 0;
        std::string_view line = window.substr(0, lf);
        window.remove_prefix(lf + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() < 3 || line[0] < '1' || line[0] > '5')
            continue;
        if (line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9')
            continue;
        if (line.size() == 3 || line[3] == ' ')
            return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
}

bool is_word(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != word[i])
            return false;
    }
    return true;
}

// The same rule: every line after the first (a line ends at CR or LF, the next begins after
// the LF) that is "250" and more than one character after it offers its keyword; AUTH's
// mechanisms follow it, separated by blanks or '='.
SmtpExtensions offers(std::string_view text)
{
    SmtpExtensions offered = {false, false, false};
    size_t lf = text.find('\n');
    while (lf != std::string_view::npos) {
        std::string_view line = text.substr(lf + 1);
        lf = line.find('\n') == std::string_view::npos ? std::string_view::npos : lf + 1 + line.find('\n');
        line = line.substr(0, line.find_first_of("\r\n"));
        if (line.size() <= 4 || !line.starts_with("250"))
            continue;
        std::string_view rest = line.substr(4);
        const std::string_view keyword = rest.substr(0, rest.find_first_of(" ="));
        rest.remove_prefix(keyword.size());
        offered.eightBitMime |= is_word(keyword, "8BITMIME");
        if (!is_word(keyword, "AUTH"))
            continue;
        offered.auth = true;
        while (!rest.empty()) {
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" =")));
            const std::string_view mechanism = rest.substr(0, rest.find(' '));
            offered.authLogin |= is_word(mechanism, "LOGIN");
            rest.remove_prefix(mechanism.size());
        }
    }
    return offered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const size_t length = size - 2;
    // The window in a buffer of exactly its size: the sanitizer sees any read past it.
    std::vector<char> window(data + 2, data + size);
    const uint32_t from = static_cast<uint32_t>((data[0] | (data[1] << 8)) % (length + 2));
    const int code = smtpReplyCode(window.data(), from, static_cast<uint32_t>(length));
    FUZZ_CHECK(code == 0 || (code >= 100 && code <= 599));
    const int expected = from >= length ? 0 : first_reply(std::string_view(window.data() + from, length - from));
    FUZZ_CHECK(code == expected);

    // The EHLO reader reads the whole window, its NULs as data.
    const SmtpExtensions got = smtpExtensions(window.data(), static_cast<uint32_t>(length));
    const SmtpExtensions want = offers(std::string_view(window.data(), length));
    FUZZ_CHECK(got.eightBitMime == want.eightBitMime && got.auth == want.auth && got.authLogin == want.authLogin);
    FUZZ_CHECK(!got.authLogin || got.auth);
    return 0;
}
