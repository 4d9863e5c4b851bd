// Outside text in messages: printable characters kept, everything else escaped, cut.
#include "sim/program/shown_text.h"

#include <gtest/gtest.h>

namespace sim::program {
namespace {

TEST(ShownText, PrintableTextStaysAndTheRestIsEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"door", "door"},
        {"Detección Magnético", "Detección Magnético"},  // printable UTF-8
        {"a\\b", "a\\\\b"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
        {"\xc2\x9b" "1m", "\\xc2\\x9b1m"},  // a C1 control character (CSI)
        {"\xc3(", "\\xc3("},                 // a broken sequence
        {"\xc0\xaf", "\\xc0\\xaf"},          // an overlong one
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xff", "\\xff"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(shown_text(text, 100), shown) << shown;
}

TEST(ShownText, ALongTextIsCutBetweenCharacters)
{
    EXPECT_EQ(shown_text("abcdef", 4), "abcd...");
    EXPECT_EQ(shown_text("abcd", 4), "abcd");
    EXPECT_EQ(shown_text("abcé", 4), "abc...");  // é takes two bytes: not split
    EXPECT_EQ(shown_word(std::string(100'000, 'x')), "'" + std::string(kShownWordBytes, 'x') + "...'");
}

}  // namespace
}  // namespace sim::program
