/*
 * Makes text fit for a one-line message by copying printable characters and escaping the rest, one
 * input byte at a time. shown_text tries plain ASCII first, then the backslash, then asks
 * printable_utf8 whether a whole character starts here. A 0 from it means only this byte is
 * escaped, and the scan goes on at the next one.
 */
#include "sim/program/shown_text.h"

#include <stdint.h>
#include <stdio.h>

namespace sim::program {
namespace {

// Length of the well-formed UTF-8 sequence of a printable character at `text[i]`, or 0
// (a broken or overlong sequence, a surrogate, a C1 control character).
size_t printable_utf8(std::string_view text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects a code that a shorter sequence could hold: C0 AF decodes to 0x2F, below the 0x80
    // that two bytes must reach. The 0xA0 bound drops the C1 controls, so C2 85 (0x85) is escaped
    // as two bytes.
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0)
        return 0;
    return length;
}

}  // namespace

std::string shown_text(std::string_view text, size_t limit)
{
    std::string out;
    size_t i = 0;
    while (i < text.size() && i < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (const size_t n = printable_utf8(text, i); n > 0) {
            // A character that would cross the limit is left out whole, never cut in half; the
            // text then ends in "...".
            if (i + n > limit)
                break;
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string shown_word(std::string_view word) { return "'" + shown_text(word, kShownWordBytes) + "'"; }

}  // namespace sim::program
