// The console renderer: what a terminal shows for the bytes of UART1.
#include "sim/program/console.h"

#include <gtest/gtest.h>

namespace sim::program {
namespace {

std::string render(std::string_view bytes)
{
    ConsoleRenderer r;
    r.feed(0, bytes);
    return r.finish();
}

struct Case {
    const char* name;
    const char* bytes;
    const char* screen;
};

class ConsoleTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConsoleTest, ShowsWhatATerminalShows) { EXPECT_EQ(render(GetParam().bytes), GetParam().screen); }

INSTANTIATE_TEST_SUITE_P(
    Bytes, ConsoleTest,
    ::testing::Values(
        // A log message starts with LF and ends with CR: the next LF ends its line.
        Case{"log_messages", "\nLOG_INFO: Reposo\r\nLOG_INFO: Alarma Activada\r",
             "\nLOG_INFO: Reposo\nLOG_INFO: Alarma Activada\n"},
        // CR goes back to column 0 and the text after it overwrites.
        Case{"cr_overwrites", "abcdef\rXY\n", "XYcdef\n"},
        Case{"cr_lf", "one\r\ntwo\r\n", "one\ntwo\n"},
        Case{"lf_cr", "one\n\rtwo\n", "one\ntwo\n"},
        // A UTF-8 character takes one column when it is overwritten.
        Case{"utf8_is_one_column", "Detección\rDETECC\n", "DETECCión\n"},
        Case{"utf8_overwritten", "ñandú\rxy\n", "xyndú\n"},
        Case{"empty_lines", "a\n\n\nb", "a\n\n\nb\n"},
        Case{"tab_stops", "a\tb\n", "a       b\n"},
        Case{"backspace", "ab\bc\n", "ac\n"},
        Case{"other_controls_move_nothing", "a\x07\x1b" "b\n", "ab\n"},
        Case{"broken_utf8", "a\xC3" "b\n", "a\xEF\xBF\xBD" "b\n"},
        Case{"open_line_is_flushed", "tail", "tail\n"},
        Case{"cr_alone_prints_nothing_new", "abc\r", "abc\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Console, BytesMayArriveOneByOne)
{
    const std::string bytes = "\nLOG_INFO: Detección Magnético\r\nLOG_INFO: x\r";
    ConsoleRenderer whole;
    whole.feed(0, bytes);
    ConsoleRenderer split;
    std::string out;
    for (char c : bytes) {
        split.feed(0, std::string_view(&c, 1));
        out += split.take_lines();
    }
    out += split.finish();
    EXPECT_EQ(out, whole.finish());
}

TEST(Console, TakeLinesGivesOnlyCompletedLines)
{
    ConsoleRenderer r;
    r.feed(0, "\nLOG_INFO: Rep");
    EXPECT_EQ(r.take_lines(), "\n");
    r.feed(0, "oso\r");
    EXPECT_EQ(r.take_lines(), "");
    r.feed(0, "\n");
    EXPECT_EQ(r.take_lines(), "LOG_INFO: Reposo\n");
    EXPECT_EQ(r.finish(), "");
}

TEST(Console, TimestampIsWhenTheLineBegan)
{
    ConsoleRenderer r(true);
    r.feed(1'234'567'800, "\nLOG_INFO: Rep");  // 12.345678 s
    r.feed(1'300'000'000, "oso\r");
    r.feed(1'500'000'000, "\nLOG_INFO: Alarma Activada\r\n");
    EXPECT_EQ(r.finish(),
              "\n"  // the empty line before the first message carries no stamp
              "[   12.345678] LOG_INFO: Reposo\n"
              "[   15.000000] LOG_INFO: Alarma Activada\n");
}

TEST(Console, TimestampPrefixFormat)
{
    EXPECT_EQ(timestamp_prefix(0), "[    0.000000] ");
    EXPECT_EQ(timestamp_prefix(100), "[    0.000001] ");
    EXPECT_EQ(timestamp_prefix(12'345'678'900), "[  123.456789] ");
}

}  // namespace
}  // namespace sim::program
