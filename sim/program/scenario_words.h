// The words of a scenario line, for the scenario parser and its expect lines: bare words
// and quoted texts, numbers, and the shared shape of a usage error.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/program/scenario.h"

namespace sim::program {

// One word of a line: bare, or a quoted text with its pattern.
struct Word {
    std::string_view text;  // as written; a quoted text with its quotes
    bool quoted = false;
    Pattern pattern;
};

inline bool operator==(const Word& w, std::string_view text) { return !w.quoted && w.text == text; }

// Blank-separated words up to a '#' outside quotes. A quoted text keeps its blanks; in it
// \" is a quote, \\ a backslash and \* a literal star, a bare * any text. Returns an
// empty text, or what is wrong with the line.
std::string split_words(std::string_view line, std::vector<Word>& words);

// Decimal or 0x-hexadecimal, no sign, no other characters; UINT64_MAX when too big, and
// then `too_big` (where given) is set.
std::optional<uint64_t> parse_number(std::string_view text, bool* too_big = nullptr);

// A bare number from 0 to `most`.
std::optional<uint64_t> parse_count(const Word& word, uint64_t most);

// Empty when the line has `count` words, else the error, with the usage.
std::string count_error(const std::vector<Word>& w, size_t count, const char* usage);

// An expect line, `w` from its time on: fills `e` (its time and line already set) and
// returns an empty text, or the error.
std::string parse_expectation(const std::vector<Word>& w, Expectation& e);

}  // namespace sim::program
