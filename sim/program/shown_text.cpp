#include "sim/program/shown_text.h"

#include <stdio.h>

namespace sim::program {

std::string shown_text(std::string_view text, size_t limit)
{
    std::string out;
    const size_t kept = text.size() < limit ? text.size() : limit;
    for (size_t i = 0; i < kept; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (kept < text.size())
        out += "...";
    return out;
}

std::string shown_word(std::string_view word) { return "'" + shown_text(word, kShownWordBytes) + "'"; }

}  // namespace sim::program
