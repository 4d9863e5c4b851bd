// The scenario language: every verb, the time units, comments, and errors that name
// their line.
#include "sim/program/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim::program {
namespace {

// Gives texts to parse_scenario, parse_time and format_time and compares the results with values
// worked out by hand; no board runs. Good texts go through parse_ok, which reports an error and
// hands over the Scenario with its settings, actions and expectations. Bad ones stand in tables
// with the line and a piece of the message they must give. The last part tries Pattern, which
// holds the quoted texts of expectations cut at their stars.
constexpr uint64_t kMs = 100'000;
// One cycle is 10 ns, so a second has 100,000,000 of them and a microsecond 100.
constexpr uint64_t kS = 100'000'000;

// Uses EXPECT because a fatal assertion needs a function that returns void. After an error it
// still returns the scenario, so callers check the number of actions before they index them.
Scenario parse_ok(const std::string& text)
{
    ParseResult r = parse_scenario(text);
    EXPECT_FALSE(r.error) << r.error->line << ": " << r.error->message;
    return r.scenario;
}

struct TimeCase {
    const char* text;
    // Empty when the text must be refused, so one comparison covers both outcomes.
    std::optional<uint64_t> cycles;
};

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, ParsesToCycles)
{
    EXPECT_EQ(parse_time(GetParam().text), GetParam().cycles) << GetParam().text;
}

// The smallest step is one cycle: 0.00000001s gives 1, while 0.001us would be a tenth of a cycle
// and is refused, not rounded. The largest is 10,000,000,000 s, which is 10^18 cycles and fits in
// 64 bits; one cycle more is refused. The 26-digit number checks that a value too large for 64
// bits is refused and does not wrap round to a small one.
INSTANTIATE_TEST_SUITE_P(Units, TimeTest,
                         ::testing::Values(TimeCase{"12s", 12 * kS}, TimeCase{"1500ms", 1500 * kMs},
                                           TimeCase{"250us", 25'000}, TimeCase{"12.5s", 12500 * kMs},
                                           TimeCase{"0s", 0}, TimeCase{"0.00000001s", 1},
                                           TimeCase{"1.25ms", 125'000}, TimeCase{"0.5us", 50},
                                           // not times: no unit, no digits, a sign, finer than 10 ns
                                           TimeCase{"12", std::nullopt}, TimeCase{"s", std::nullopt},
                                           TimeCase{"-1s", std::nullopt}, TimeCase{"1.s", std::nullopt},
                                           TimeCase{".5s", std::nullopt}, TimeCase{"1min", std::nullopt},
                                           TimeCase{"0.001us", std::nullopt}, TimeCase{"1e3ms", std::nullopt},
                                           TimeCase{"12 s", std::nullopt},
                                           // every unit reaches as far as the run can
                                           TimeCase{"1000000000us", 1000 * kS},
                                           TimeCase{"99999999999ms", 99'999'999'999ull * kMs},
                                           TimeCase{"10000000000s", kLastCycle},
                                           TimeCase{"10000000000000000us", kLastCycle},
                                           TimeCase{"10000000000.00000001s", std::nullopt},
                                           TimeCase{"10000000001s", std::nullopt},
                                           TimeCase{"99999999999999999999999999s", std::nullopt}));

struct WhyCase {
    const char* text;
    const char* why;  // a piece of the reason
};

// parse_time fills in the reason through its second argument, which the table test above leaves
// out. 18446744073709551616 is 2^64: with wrapping arithmetic it would turn into 0 and pass as a
// time.
TEST(ParseTime, SaysWhyATimeIsRefused)
{
    const WhyCase cases[] = {
        {"12", "no unit"},
        {"1x5s", "not a time"},
        {"0.001us", "finer than the simulated clock's 10 ns"},
        {"10000000001s", "beyond the last time a run can reach"},
        {"18446744073709551616us", "beyond the last time a run can reach"},
    };
    for (const auto& c : cases) {
        // New for each case, so a reason left from the case before cannot satisfy the check.
        std::string why;
        EXPECT_FALSE(parse_time(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

TEST(FormatTime, GivesBackAParsableTime)
{
    // Includes 0 and the single cycle, where a formatter that drops digits would lose the value.
    for (const uint64_t c : std::vector<uint64_t>{0, 1, 25'000, 12500 * kMs, 12 * kS}) {
        EXPECT_EQ(parse_time(format_time(c)), c) << format_time(c);
    }
    // The round trip would accept 12500ms as well; this fixes the written form, with no zeros at
    // the end.
    EXPECT_EQ(format_time(12500 * kMs), "12.5s");
}

TEST(Scenario, EveryVerbBecomesItsAction)
{
    const Scenario s = parse_ok(
        "set wiegand-interval 3ms\n"
        "set wiegand-width 80us\n"
        "1s door open\n"
        "2s door close\n"
        "3s motion on\n"
        "4s motion off\n"
        "5s button\n"
        "6s button bounce 4\n"
        "7s card 0x0249F1B\n"
        "8s card 9999999\n"
        "9s wiegand 0\n"
        "9s wiegand 1\n"
        "10s relay reject\n"
        "10s relay accept\n"
        "10s relay down\n"
        "10s relay refuse-login\n"
        "10s relay refuse-recipient\n"
        "10s relay slow\n"
        "20s end\n");
    EXPECT_EQ(s.wiegand_interval_cycles, 3 * kMs);
    // 80 microseconds of 100 cycles each.
    EXPECT_EQ(s.wiegand_width_cycles, 8'000u);
    struct Want {
        uint64_t cycle;
        Verb verb;
        uint32_t value;
        const char* word;
    };
    // A field that a verb does not use stays 0 or empty. A plain button press also has the value
    // 0, which makes it a press with no bounces.
    const Want want[] = {
        {1 * kS, Verb::DoorOpen, 0, ""},         {2 * kS, Verb::DoorClose, 0, ""},
        {3 * kS, Verb::MotionOn, 0, ""},         {4 * kS, Verb::MotionOff, 0, ""},
        {5 * kS, Verb::Button, 0, ""},           {6 * kS, Verb::Button, 4, ""},
        {7 * kS, Verb::Card, 0x0249F1B, ""},     {8 * kS, Verb::Card, 9999999, ""},
        {9 * kS, Verb::Wiegand, 0, ""},          {9 * kS, Verb::Wiegand, 1, ""},
        {10 * kS, Verb::Relay, 0, "reject"},     {10 * kS, Verb::Relay, 0, "accept"},
        {10 * kS, Verb::Relay, 0, "down"},       {10 * kS, Verb::Relay, 0, "refuse-login"},
        {10 * kS, Verb::Relay, 0, "refuse-recipient"}, {10 * kS, Verb::Relay, 0, "slow"},
        {20 * kS, Verb::End, 0, ""},
    };
    ASSERT_EQ(s.actions.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.actions[i].cycle, want[i].cycle);
        EXPECT_EQ(s.actions[i].verb, want[i].verb);
        EXPECT_EQ(s.actions[i].value, want[i].value);
        EXPECT_EQ(s.actions[i].word, want[i].word);
        EXPECT_EQ(s.actions[i].line, static_cast<int>(i) + 3);
    }
    EXPECT_EQ(s.stop_cycle(), 20 * kS);
}

// A file saved by an editor that starts UTF-8 with a byte-order mark reads as without it:
// its first line is a setting or an action like any other, and the lines keep their numbers.
TEST(Scenario, AByteOrderMarkBeforeTheFirstLineIsNoText)
{
    // The escape can run straight into "set" because s is not a hexadecimal digit. Before "12s"
    // below the literal has to be split, or the 1 would become part of the escape.
    const Scenario s = parse_ok("\xEF\xBB\xBFset wiegand-interval 3ms\n12s door open\n");
    EXPECT_EQ(s.wiegand_interval_cycles, 3 * kMs);
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(s.actions[0].verb, Verb::DoorOpen);
    EXPECT_EQ(s.actions[0].line, 2);
    const Scenario first_action = parse_ok("\xEF\xBB\xBF" "12s door open\n");
    ASSERT_EQ(first_action.actions.size(), 1u);
    EXPECT_EQ(first_action.actions[0].line, 1);
    // Only at the start: the same bytes further on are no word of the language.
    const ParseResult inside = parse_scenario("12s door open\n\xEF\xBB\xBF" "13s door close\n");
    ASSERT_TRUE(inside.error);
    EXPECT_EQ(inside.error->line, 2);
}

TEST(Scenario, AConsoleLineHoldsTheTextTypedByteForByte)
{
    const Scenario s = parse_ok(
        "12s console \"registro\"\n"
        "13s console \"  dos  palabras \\\"\\\\ \\* \"   # quote, backslash and star typed\n"
        "14s console \"\"\n"
        "15s console \"regis\ttro\x01\xc3\xb3\"\n");
    const std::vector<std::string> typed = {"registro", "  dos  palabras \"\\ * ", "", "regis\ttro\x01\xc3\xb3"};
    ASSERT_EQ(s.actions.size(), typed.size());
    for (size_t i = 0; i < typed.size(); ++i) {
        EXPECT_EQ(s.actions[i].verb, Verb::Console) << i;
        // The lines stand one second apart from 12 s on, so the index gives the time.
        EXPECT_EQ(s.actions[i].cycle, (12 + i) * kS) << i;
        EXPECT_EQ(s.actions[i].word, typed[i]) << i;
    }
}

TEST(Scenario, EveryRelayConditionAndTheNetworkTime)
{
    // A scenario that does not set the time leaves it empty, which differs from a time of 0.
    EXPECT_EQ(parse_ok("1s door open\n").network_time, std::nullopt);
    std::string text = "set network-time 1766381025\n";
    // Built from the parser's own list, so a condition added there is tried here without a change
    // to the test.
    for (const std::string_view condition : relay_conditions())
        text += "10s relay " + std::string(condition) + "\n";
    const Scenario s = parse_ok(text);
    EXPECT_EQ(s.network_time, 1766381025u);
    ASSERT_EQ(s.actions.size(), relay_conditions().size());
    for (size_t i = 0; i < s.actions.size(); ++i)
        EXPECT_EQ(s.actions[i].word, relay_conditions()[i]);
    // The loop above would also pass with a name gone from the list, so these are checked by name.
    for (const char* condition : {"refuse-hello", "refuse-sender", "refuse-data", "refuse-message", "defer-message",
                                  "drop", "silent-after-data", "no-auth", "auth-without-login", "no-8bitmime"})
        EXPECT_NE(std::find(relay_conditions().begin(), relay_conditions().end(), condition), relay_conditions().end())
            << condition;
}

TEST(Scenario, ModuleChaosWithItsSeedAndCalm)
{
    // The seed takes the full 64 bits, in decimal or hexadecimal: the third is 2^64 - 1, the
    // highest. A seed of 0 is valid like any other and does not mean calm.
    const Scenario s = parse_ok(
        "12s module chaos 7\n"
        "13s module chaos 0x1F\n"
        "14s module chaos 18446744073709551615\n"
        "15s module chaos 0\n"
        "200s module calm\n");
    ASSERT_EQ(s.actions.size(), 5u);
    EXPECT_EQ(s.actions[0].verb, Verb::ModuleChaos);
    EXPECT_EQ(s.actions[0].cycle, 12 * kS);
    EXPECT_EQ(s.actions[0].seed, 7u);
    EXPECT_EQ(s.actions[1].seed, 0x1Fu);
    EXPECT_EQ(s.actions[2].seed, UINT64_MAX);
    EXPECT_EQ(s.actions[3].seed, 0u);
    EXPECT_EQ(s.actions[4].verb, Verb::ModuleCalm);
    EXPECT_EQ(s.actions[4].cycle, 200 * kS);
    EXPECT_EQ(s.actions[4].line, 5);
}

TEST(Scenario, TheNetworkGoesDownAndComesBack)
{
    // An action may stand at time 0, and two devices may act at the same instant, as at 60 s.
    const Scenario s = parse_ok("0s network down\n60s network up\n60s door open\n600s network down\n");
    ASSERT_EQ(s.actions.size(), 4u);
    EXPECT_EQ(s.actions[0].verb, Verb::NetworkDown);
    EXPECT_EQ(s.actions[0].cycle, 0u);
    EXPECT_EQ(s.actions[1].verb, Verb::NetworkUp);
    EXPECT_EQ(s.actions[1].cycle, 60 * kS);
    EXPECT_EQ(s.actions[2].verb, Verb::DoorOpen);
    EXPECT_EQ(s.actions[3].verb, Verb::NetworkDown);
    EXPECT_EQ(s.actions[3].line, 4);
}

TEST(Scenario, CommentsBlankLinesAndSpacingAreIgnored)
{
    // Covers a line of blanks, a tab between words, a Windows line end after a comment, a '#' that
    // touches the word before it, and a last line without a line end.
    const Scenario s = parse_ok(
        "# a whole-line comment\n"
        "\n"
        "   \t\n"
        "  12.5s\tdoor   open   # a trailing comment\r\n"
        "13s button#no blank before the comment\n"
        "# the last line has no line end\n"
        "14s card 5");
    ASSERT_EQ(s.actions.size(), 3u);
    EXPECT_EQ(s.actions[0].cycle, 12500 * kMs);
    EXPECT_EQ(s.actions[0].line, 4);
    EXPECT_EQ(s.actions[1].verb, Verb::Button);
    EXPECT_EQ(s.actions[2].value, 5u);
    EXPECT_EQ(s.actions[2].line, 7);
}

TEST(Scenario, WithoutEndTheRunStopsTenSecondsAfterTheLastAction)
{
    // 7.5 s plus 10 s. A text with no timed line counts from 0 and stops at 10 s.
    EXPECT_EQ(parse_ok("3s door open\n7500ms door close\n").stop_cycle(), 17500 * kMs);
    EXPECT_EQ(parse_ok("# nothing happens\n").stop_cycle(), 10 * kS);
}

TEST(Scenario, EqualTimesKeepTheirOrder)
{
    // The order matters because the lines are single bits: sorted differently, 1 0 1 would be
    // another code.
    const Scenario s = parse_ok("5s wiegand 1\n5s wiegand 0\n5s wiegand 1\n");
    ASSERT_EQ(s.actions.size(), 3u);
    EXPECT_EQ(s.actions[0].value, 1u);
    EXPECT_EQ(s.actions[1].value, 0u);
    EXPECT_EQ(s.actions[2].value, 1u);
}

TEST(Scenario, CardValuesUpToTwentySixBits)
{
    // The highest value is 2^26 - 1, which is 0x3FFFFFF or 67,108,863. One more is refused in
    // either notation and is not cut to 26 bits.
    EXPECT_EQ(parse_ok("1s card 0x3FFFFFF\n").actions[0].value, 0x3FFFFFFu);
    EXPECT_EQ(parse_ok("1s card 0\n").actions[0].value, 0u);
    EXPECT_EQ(parse_ok("1s card 67108863\n").actions[0].value, 67108863u);
    EXPECT_TRUE(parse_scenario("1s card 0x4000000\n").error);
    EXPECT_TRUE(parse_scenario("1s card 67108864\n").error);
}

struct ErrorCase {
    const char* text;
    // The line at fault, which for a clash between two lines is not always the later one: a window
    // that outlasts the run is reported at the expectation, not at `end`.
    int line;
    const char* says;  // a piece of the message
};

class ScenarioErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrorTest, NamesTheLine)
{
    const ParseResult r = parse_scenario(GetParam().text);
    // Fatal, because the checks below dereference the error.
    ASSERT_TRUE(r.error) << GetParam().text;
    EXPECT_EQ(r.error->line, GetParam().line) << r.error->message;
    EXPECT_NE(r.error->message.find(GetParam().says), std::string::npos) << r.error->message;
}

// A press holds the button for 100 ms, plus 1 ms for each bounce and release bounce: 10 and 20 of
// them from 1 s make 1.13 s. The Wiegand width defaults to 50 us and the interval to 2 ms, so
// setting one alone can clash with the other's default. That clash is reported at the last `set`
// line, even if the timed line after it is fine.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioErrorTest,
    ::testing::Values(
        ErrorCase{"1s door open\n2s dor open\n", 2, "unknown device 'dor'"},
        ErrorCase{"# c\n1s door ajar\n", 2, "'ajar'"},
        ErrorCase{"1s door\n", 1, "missing argument"},
        ErrorCase{"1s door open now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s motion open\n", 1, "'open'"},
        ErrorCase{"1s motion\n", 1, "missing argument (usage: <time> motion on|off)"},
        ErrorCase{"1s door ajar\n", 1, "door: unknown action 'ajar' (usage: <time> door open|close)"},
        ErrorCase{"1s network\n", 1, "missing argument (usage: <time> network down|up)"},
        ErrorCase{"1s network off\n", 1, "network: unknown action 'off' (usage: <time> network down|up)"},
        ErrorCase{"1s network up now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s network \"down\"\n", 1, "unknown action"},
        ErrorCase{"1s netwrok down\n", 1, "unknown device 'netwrok' (door, motion, button, card, wiegand, relay, module, network, power, reset, console, expect, end)"},
        ErrorCase{"1s button twice\n", 1, "'twice'"},
        ErrorCase{"1s button bounce\n", 1, "missing argument"},
        ErrorCase{"1s button bounce x\n", 1, "'x'"},
        ErrorCase{"1s button bounce 4 now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s button release-bounce\n", 1, "missing argument"},
        ErrorCase{"1s button release-bounce 1001\n", 1, "button release-bounce: '1001' is not a count"},
        ErrorCase{"1s button release-bounce 2 bounce 3\n", 1, "unexpected 'bounce'"},
        ErrorCase{"1s card\n", 1, "missing argument"},
        ErrorCase{"1s card 0x4000000\n", 1, "26 bits"},
        ErrorCase{"1s card 12ab\n", 1, "not a number"},
        ErrorCase{"1s card -5\n", 1, "not a number"},
        ErrorCase{"1s wiegand 2\n", 1, "'2'"},
        ErrorCase{"1s relay explode\n", 1, "unknown condition 'explode'"},
        ErrorCase{"1s module\n", 1, "missing argument (usage: <time> module chaos <seed>|calm)"},
        ErrorCase{"1s module panic\n", 1, "module: unknown action 'panic'"},
        ErrorCase{"1s module chaos\n", 1, "missing argument"},
        ErrorCase{"1s module chaos 7 8\n", 1, "unexpected '8'"},
        ErrorCase{"1s module chaos seven\n", 1, "'seven' is not a seed"},
        ErrorCase{"1s module chaos -1\n", 1, "'-1' is not a seed"},
        ErrorCase{"1s module chaos \"7\"\n", 1, "is not a seed"},
        ErrorCase{"1s module chaos 18446744073709551616\n", 1, "is not a seed"},
        ErrorCase{"1s module chaos 0x10000000000000000\n", 1, "is not a seed"},
        ErrorCase{"1s module calm now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s end now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s console\n", 1, "missing argument (usage: <time> console \"TEXT\")"},
        ErrorCase{"1s console registro\n", 1, "console: the text typed goes in quotes, not 'registro'"},
        ErrorCase{"1s console \"a\" \"b\"\n", 1, "unexpected '\"b\"'"},
        ErrorCase{"1s console \"reg*\"\n", 1, "console: a bare '*' stands for any text in an expectation; a star typed is \\*"},
        ErrorCase{"1s console \"registro\n", 1, "no closing"},
        ErrorCase{"5s door open\n\n4s door close\n", 3, "before the previous"},
        ErrorCase{"12 door open\n", 1, "time '12': no unit (s, ms or us)"},
        ErrorCase{"1s\n", 1, "a device must follow"},
        ErrorCase{"1s door open\nset wiegand-width 50us\n", 2, "before the first timed line"},
        ErrorCase{"set wiegand-speed 5ms\n", 1, "unknown setting 'wiegand-speed'"},
        ErrorCase{"set wiegand-interval fast\n", 1, "'fast'"},
        ErrorCase{"set wiegand-width 0us\n", 1, "above zero"},
        ErrorCase{"set wiegand-interval 1ms\nset wiegand-width 2ms\n", 2, "shorter than the interval"},
        ErrorCase{"set network-time\n", 1, "missing argument"},
        ErrorCase{"set network-time yesterday\n", 1, "'yesterday'"},
        ErrorCase{"set network-time 0x6947F1E1\n", 1, "seconds since 1970"},
        ErrorCase{"set network-time 4294967296\n", 1, "seconds since 1970"},
        ErrorCase{"1s door open\nset network-time 1766381025\n", 2, "before the first timed line"},
        ErrorCase{"1s end\n2s door open\n", 2, "follow 'end'"},
        ErrorCase{"1s end\n1s end\n", 2, "follow 'end'"},
        ErrorCase{"door open\n", 1, "expected a time"},
        ErrorCase{"10000000001s door open\n", 1, "beyond the last time a run can reach"},
        // the Wiegand width against the interval, whichever of them is left at its default
        ErrorCase{"set wiegand-interval 40us\n", 1, "width (0.00005s) must be shorter than the interval (0.00004s)"},
        ErrorCase{"set wiegand-width 2ms\n", 1, "must be shorter than the interval (0.002s)"},
        ErrorCase{"set wiegand-width 3ms\nset wiegand-interval 2500us\n", 2, "shorter than the interval"},
        ErrorCase{"set wiegand-width 3ms\n1s door open\n", 1, "shorter than the interval"},
        // one button: no press while the last one still holds it
        ErrorCase{"1s button\n1.05s button\n", 2, "the press of line 1 holds the button until 1.1s"},
        ErrorCase{"1s button bounce 200\n1.25s button\n", 2, "holds the button until 1.3s"},
        ErrorCase{"1s button bounce 10 release-bounce 20\n1.129s button\n", 2, "holds the button until 1.13s"},
        // expectations
        ErrorCase{"1s expect\n", 1, "expect: what?"},
        ErrorCase{"1s expect console Reposo\n", 1, "needs a quoted text"},
        ErrorCase{"1s expect console \"Reposo\n", 1, "no closing"},
        ErrorCase{"1s expect console \"a\\nb\"\n", 1, "'\\' goes before"},
        ErrorCase{"1s expect console \"a\"b\n", 1, "a blank must follow"},
        ErrorCase{"1s expect console \"a\" within\n", 1, "'within' needs a time"},
        ErrorCase{"1s expect console \"a\" within soon\n", 1, "within 'soon'"},
        ErrorCase{"1s expect console \"a\" within 1s now\n", 1, "unexpected 'now'"},
        ErrorCase{"1s expect console \"a\" within 10000000000s\n", 1, "beyond the last time"},
        ErrorCase{"1s expect pad P0.77 high\n", 1, "unknown pin 'P0.77'"},
        ErrorCase{"1s expect pad P0.7 on\n", 1, "high or low, not 'on'"},
        ErrorCase{"1s expect pad P0.7\n", 1, "missing argument"},
        ErrorCase{"1s expect no pad P0.7 high\n", 1, "unknown check 'pad'"},
        ErrorCase{"1s expect email within 2s\n", 1, "give its subject"},
        ErrorCase{"1s expect email subject ALARMA\n", 1, "subject needs a quoted text"},
        ErrorCase{"1s expect emails many\n", 1, "'many' is not a count"},
        ErrorCase{"1s expect mood \"calm\"\n", 1, "unknown check 'mood'"},
        ErrorCase{"1s expect console \"a\" within 5s\n3s end\n", 1, "runs to 6s, past the run's end at 3s"},
        ErrorCase{"2s expect pad P0.7 high\n1s door open\n", 2, "before the previous"},
        ErrorCase{"1s door \"open\"\n", 1, "unknown action"}));

TEST(Scenario, AWordInAMessageIsEscapedAndCut)
{
    // An escape sequence, a control byte and a million letters test both halves of the rule: bytes
    // that a terminal would act on are written out, and the length of the input does not reach the
    // message.
    const std::string word = "dor\x1b[2J\x01" + std::string(1'000'000, 'x');
    const ParseResult r = parse_scenario("1s " + word + "\n");
    ASSERT_TRUE(r.error);
    EXPECT_LT(r.error->message.size(), 200u) << r.error->message;
    EXPECT_NE(r.error->message.find("'dor\\x1b[2J\\x01xxx"), std::string::npos) << r.error->message;
    // The dots stand inside the closing quote and mark the word as cut.
    EXPECT_NE(r.error->message.find("...'"), std::string::npos) << r.error->message;
    // Printable ASCII only, which also rules out a line end, so the message stays on one line.
    for (const char c : r.error->message)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
}

TEST(Scenario, ANulByteIsAnEscapedWordToo)
{
    // The length is given because a string made from the bare literal would end at the NUL and
    // hold only "1s door op". With its line end the text has 14 bytes.
    const ParseResult r = parse_scenario(std::string("1s door op\0en\n", 14));
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message.find("'op\\x00en'"), std::string::npos) << r.error->message;
}

TEST(Scenario, WiegandTimingsMayBeSetInEitherOrder)
{
    // The width of 3 ms is longer than the default interval of 2 ms, so it is valid only if the
    // check waits for the second setting.
    const Scenario s = parse_ok("set wiegand-width 3ms\nset wiegand-interval 5ms\n1s card 5\n");
    EXPECT_EQ(s.wiegand_width_cycles, 3 * kMs);
    EXPECT_EQ(s.wiegand_interval_cycles, 5 * kMs);
}

TEST(Scenario, APressMayFollowTheLastOnceReleased)
{
    // Each press starts at the very cycle the one before lets go: 1 s + 200 ms + 100 ms is 1.3 s,
    // then 1.4 s, then 1.4 s + 3 ms + 100 ms is 1.503 s. The hold therefore excludes its end.
    const Scenario s = parse_ok("1s button bounce 200\n1.3s button\n1.4s button bounce 3\n1.503s button\n");
    ASSERT_EQ(s.actions.size(), 4u);
    EXPECT_EQ(s.actions[1].cycle, 1300 * kMs);
}

// A press may follow the last one from the instant its release bounce has settled.
TEST(Scenario, AReleaseBounceIsReadAfterTheBounceOrAlone)
{
    // The first press takes 3 ms of bounce, 100 ms of hold and 4 ms of release bounce, ending at
    // 1.107 s. The second has 100 ms and 1000 ms, ending at 2.207 s; 1000 is the highest count
    // allowed.
    const Scenario s = parse_ok("1s button bounce 3 release-bounce 4\n1.107s button release-bounce 1000\n"
                                "2.207s button bounce 5\n");
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // (bounce, release bounce)
    for (const Action& a : s.actions)
        edges.emplace_back(a.value, a.release_bounce);
    // A bounce that is not written counts as 0 on its side, whichever side that is.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{3, 4}, {0, 1000}, {5, 0}};
    EXPECT_EQ(edges, expected);
}

TEST(Scenario, EveryExpectationIsReadWithItsWindow)
{
    const Scenario s = parse_ok(
        "1s door open\n"
        "1s expect console \"Alarma Activada\" within 20ms  # a comment\n"
        "2s expect no console \"E-mail de alarma * enviado\"\n"
        "3s expect pad P0.7 high\n"
        "3s expect pad P2.12 low\n"
        "4s expect email subject \"ALARMA\" body \"Se ha producido # \\\"*\\\"\" within 5s\n"
        "4s expect email body \"*\\*\"\n"
        "5s expect no email subject \"ALARMA\" within 1s\n"
        "5s expect no email\n"
        "6s expect emails 3\n"
        "20s end\n");
    // Expectations go into a list of their own, so only the door and the end are actions here.
    ASSERT_EQ(s.actions.size(), 2u);
    const auto& e = s.expectations;
    ASSERT_EQ(e.size(), 9u);
    EXPECT_EQ(e[0].check, Check::Console);
    EXPECT_EQ(e[0].cycle, 1 * kS);
    EXPECT_EQ(e[0].line, 2);
    EXPECT_EQ(e[0].within_cycles, 20 * kMs);
    EXPECT_FALSE(e[0].negated);
    // The text is cut at its stars, so one without a star is a single piece.
    EXPECT_EQ(e[0].text.pieces, std::vector<std::string>{"Alarma Activada"});
    // The line as written, from the check on: the time, the word expect and the comment are gone.
    // It serves messages such as "expected pad P1.30 low".
    EXPECT_EQ(e[0].written, "console \"Alarma Activada\" within 20ms");
    EXPECT_TRUE(e[1].negated);
    // Without `within` the window is empty, not zero.
    EXPECT_FALSE(e[1].within_cycles);
    EXPECT_EQ(e[1].text.pieces, (std::vector<std::string>{"E-mail de alarma ", " enviado"}));
    EXPECT_EQ(e[2].check, Check::Pad);
    EXPECT_EQ(e[2].pad, "P0.7");
    EXPECT_EQ(e[2].level, 1);
    EXPECT_EQ(e[3].pad, "P2.12");
    EXPECT_EQ(e[3].level, 0);
    EXPECT_EQ(e[4].check, Check::Email);
    EXPECT_EQ(e[4].text.pieces, std::vector<std::string>{"ALARMA"});
    // A '#' inside quotes starts no comment, and the escaped quotes around the star become plain
    // characters at the ends of the two pieces.
    EXPECT_EQ(e[4].body.pieces, (std::vector<std::string>{"Se ha producido # \"", "\""}));
    EXPECT_EQ(e[4].within_cycles, 5 * kS);
    // A subject that is not given has no pieces at all, which matches any text.
    EXPECT_TRUE(e[5].text.pieces.empty());
    // The first star is a wildcard with nothing in front, hence the empty piece; the escaped one
    // is a plain character.
    EXPECT_EQ(e[5].body.pieces, (std::vector<std::string>{"", "*"}));
    EXPECT_TRUE(e[6].negated);
    EXPECT_TRUE(e[7].negated);
    // With neither subject nor body, the negated check stands for no e-mail of any kind.
    EXPECT_TRUE(e[7].text.pieces.empty());
    EXPECT_EQ(e[8].check, Check::EmailCount);
    EXPECT_EQ(e[8].count, 3u);
    EXPECT_EQ(s.stop_cycle(), 20 * kS);
}

TEST(Scenario, WithoutEndAnExpectationWindowCanLengthenTheRun)
{
    // The run stops at the later of two times: ten seconds after the last timed line, and the end
    // of the longest window. Here 4 s + 10 s is 14 s, but the window lasts until 34 s.
    EXPECT_EQ(parse_ok("3s door open\n4s expect console \"x\" within 30s\n").stop_cycle(), 34 * kS);
    // This window ends at 5 s, so the ten seconds decide. They count from the expectation at 4 s
    // and not from the door at 3 s.
    EXPECT_EQ(parse_ok("3s door open\n4s expect console \"x\" within 1s\n").stop_cycle(), 14 * kS);
    EXPECT_EQ(parse_ok("3s door open\n8s expect pad P0.7 low\n").stop_cycle(), 18 * kS);
}

struct MatchCase {
    // The text between the stars: {"a", "a"} stands for a*a, and an empty piece at either end for
    // a star there.
    std::vector<std::string> pieces;
    const char* text;
    bool matches;
};

TEST(Pattern, StarsMatchAnyTextAndTheRestIsExact)
{
    // The first piece must begin the text and the last must end it, and the middle ones follow in
    // order without overlap. So *b*b* needs two b's: "xbx" fails and "xbxbx" matches. Two empty
    // pieces are a lone star and match even an empty text.
    const MatchCase cases[] = {
        {{"Reposo"}, "Reposo", true},
        {{"Reposo"}, "Reposo ", false},
        {{"Detección Magnético"}, "Detección Magnético y Volumétrico", false},
        {{"", ""}, "", true},
        {{"", ""}, "anything", true},
        {{"ID: ", ""}, "ID: 2400027", true},
        {{"", " ID"}, "DENIED ID", true},
        {{"", " ID"}, "DENIED ID!", false},
        {{"a", "a"}, "a", false},  // the two ends may not share a character
        {{"a", "a"}, "aa", true},
        {{"", "b", "b", ""}, "xbx", false},
        {{"", "b", "b", ""}, "xbxbx", true},
        {{"Hemos recibido ", " chars con: 550 ", ""}, "Hemos recibido 98 chars con: 550 5.1.1 <x>", true},
        {{}, "no pieces: any text", true},
    };
    for (const auto& c : cases) {
        Pattern p;
        p.pieces = c.pieces;
        EXPECT_EQ(p.matches(c.text), c.matches) << c.text;
    }
}

TEST(Scenario, TheFirstErrorIsTheOneReported)
{
    const ParseResult r = parse_scenario("1s door open\n2s bogus\n3s bogus too\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->line, 2);
}

}  // namespace
}  // namespace sim::program
