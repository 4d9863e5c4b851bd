// The board's power and its RESET pin in the scenario language: `power off`, `power on`,
// `reset`; lines that make no sense for the board's supply are refused, naming their line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/program/scenario.h"

namespace sim::program {
namespace {

// Feeds short scenario texts to parse_scenario and checks what comes back, without running a
// board. One test takes four good lines and compares the cycle and verb of the actions in order.
// The other walks a table of bad texts and demands both the line number and the whole message of
// the error. Times count in cycles, 100,000,000 to the second, so one cycle is 10 ns.
constexpr uint64_t kS = 100'000'000;

TEST(PowerLines, EachBecomesItsActionAtItsTime)
{
    const ParseResult r = parse_scenario("11s reset\n20s power off\n20.5s power on\n30s reset\n");
    // The message is read only when the assertion fails, so an empty error is not dereferenced.
    ASSERT_FALSE(r.error) << r.error->message;
    const std::vector<std::pair<uint64_t, Verb>> expected = {
        {11 * kS, Verb::Reset}, {20 * kS, Verb::PowerOff}, {20 * kS + kS / 2, Verb::PowerOn}, {30 * kS, Verb::Reset}};
    // Stops the test on a wrong count, since the loop indexes both lists by the same i.
    ASSERT_EQ(r.scenario.actions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.scenario.actions[i].cycle, expected[i].first) << i;
        EXPECT_EQ(r.scenario.actions[i].verb, expected[i].second) << i;
    }
}

struct RefusalCase {
    const char* name;
    const char* scenario;
    int line;
    const char* message;
};

class PowerRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(PowerRefusal, NamesTheLineAndWhy)
{
    const ParseResult r = parse_scenario(GetParam().scenario);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->line, GetParam().line);
    EXPECT_EQ(r.error->message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerRefusal,
    testing::Values(RefusalCase{"on_from_the_start", "1s power on\n", 1, "power: the board is on from the start"},
                    RefusalCase{"off_twice", "1s power off\n2s power off\n", 2, "power: the board is off since line 1"},
                    RefusalCase{"on_twice", "1s power off\n2s power on\n3s power on\n", 3,
                                "power: the board is on since line 2"},
                    RefusalCase{"reset_without_power", "1s power off\n# cut\n2s reset\n", 3,
                                "reset: the board has no power (off since line 1)"},
                    RefusalCase{"unknown_state", "1s power cycle\n", 1,
                                "power: unknown action 'cycle' (usage: <time> power off|on)"},
                    RefusalCase{"power_alone", "1s power\n", 1, "missing argument (usage: <time> power off|on)"},
                    RefusalCase{"reset_with_a_word", "1s reset pin\n", 1, "unexpected 'pin' (usage: <time> reset)"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::program
