// Text from outside (a scenario word, an option, a file name, a console line) as a
// message shows it: printable ASCII and printable UTF-8 characters as they are, a
// backslash doubled, every other byte as \xNN, cut after a bound, so that a message
// stays one short line and never carries a control byte to the terminal.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace sim::program {

constexpr size_t kShownWordBytes = 40;
constexpr size_t kShownNameBytes = 200;

// The bytes escaped; past `limit` input bytes the rest shows as "...".
std::string shown_text(std::string_view text, size_t limit);

// A word in single quotes: 'dor', cut after kShownWordBytes.
std::string shown_word(std::string_view word);

}  // namespace sim::program
