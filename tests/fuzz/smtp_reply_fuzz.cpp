// The WiFly driver's SMTP reply parser on any bytes: the first two bytes of an input
// choose the offset it starts from, the rest is the receive window. It must never read
// outside [0, length) and must give the code of the first complete reply line.
#include <stddef.h>
#include <stdint.h>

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
    return 0;
}
