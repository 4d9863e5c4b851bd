// The command line of corvane-sim.
#include "sim/program/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/program/scenario.h"

namespace sim::program {
namespace {

// Puts the program name in front, as a real command line has it, so tests list only the arguments.
// The vector is a copy, but the pointers are not: their text must outlive the call. Unlike the
// argv of `main`, the array has no null pointer at its end; only the count bounds it.
OptionsResult parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "corvane-sim");
    return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, EveryOptionIsRead)
{
    // Values come in both forms, as the next word (`--trace t.jsonl`) and after an equals sign
    // (`--vcd=w.vcd`).
    const OptionsResult r = parse({"--timestamps", "--trace", "t.jsonl", "--vcd=w.vcd", "--until", "12.5s",
                                   "--realtime", "--relay", "127.0.0.1:2525", "--relay-wait", "1.5s", "door.scn"});
    ASSERT_EQ(r.error, "");
    const Options& o = r.options;
    EXPECT_TRUE(o.timestamps);
    EXPECT_TRUE(o.realtime);
    EXPECT_FALSE(o.bench);
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.trace_file, "t.jsonl");
    EXPECT_EQ(o.vcd_file, "w.vcd");
    // Times become cycles at 100,000,000 a second: 12.5 s is 1,250,000,000. The relay wait is kept
    // in milliseconds instead, so 1.5 s is 1500.
    EXPECT_EQ(o.until_cycle, 1'250'000'000u);
    EXPECT_EQ(o.relay_host, "127.0.0.1");
    EXPECT_EQ(o.relay_port, 2525);
    EXPECT_EQ(o.relay_wait_ms, 1500);
    EXPECT_EQ(o.scenario_file, "door.scn");
}

TEST(Options, TheImageAndItsStacksSelectTheEmulatedEngine)
{
    const OptionsResult r = parse({"--image", "build/lpc1768/Corvane.elf", "--stacks", "door.scn"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.image_file, "build/lpc1768/Corvane.elf");
    EXPECT_TRUE(r.options.stacks);
    // An empty image name stands for the native engine, so the default is checked as an empty
    // string.
    EXPECT_EQ(parse({"door.scn"}).options.image_file, "") << "the native engine by default";
    EXPECT_EQ(parse({"door.scn"}).options.relay_wait_ms, 30'000) << "a silent server's wait by default";
    // `--bench` goes with an image but not with a scenario, which the table of bad command lines
    // refuses.
    EXPECT_EQ(parse({"--image=c.elf", "--bench"}).error, "") << "the emulated engine's speed";
}

// Parsed once without `--image` and once with it; `--stacks`, by contrast, is refused without an
// image.
TEST(Options, TheFlashFileAndTheEraseReportWorkOnEitherEngine)
{
    const OptionsResult r = parse({"--flash", "board.flash", "--flash-report", "door.scn"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.flash_file, "board.flash");
    EXPECT_TRUE(r.options.flash_report);
    EXPECT_EQ(parse({"--image", "c.elf", "--flash=b.flash"}).options.flash_file, "b.flash");
}

TEST(Options, AFlashCutNamesItsStepAndItsSeed)
{
    // Returns the cut by value, so nothing refers to the parse result once it is gone. The error
    // text is dropped: a refused value shows only as an empty cut, hence the ASSERT before the
    // first dereference.
    const auto cut = [](const char* value) { return parse({"--cut-at-flash-step", value}).options.flash_cut; };
    ASSERT_TRUE(cut("57"));
    EXPECT_EQ(cut("57")->step, 57u);
    EXPECT_EQ(cut("57")->seed, 0u) << "seed 0 by default";
    // The seed may be hexadecimal, 0x10 being 16, and may use all 64 bits. The largest value is
    // accepted here; one more is refused in the table of bad command lines.
    EXPECT_EQ(cut("3:0x10")->seed, 16u);
    EXPECT_EQ(cut("1:18446744073709551615")->seed, UINT64_MAX);
    EXPECT_FALSE(parse({"door.scn"}).options.flash_cut) << "no cut by default";
}

TEST(Options, UntilReachesAsFarAsAScenarioInEveryUnit)
{
    // 1,000,000,000 us is 1000 s, or 100,000,000,000 cycles, more than 32 bits hold.
    EXPECT_EQ(parse({"--until", "1000000000us"}).options.until_cycle, 100'000'000'000u);
    // The limit itself is allowed: 10,000,000,000 s gives exactly `kLastCycle`, and one second
    // more is an error that quotes the word as typed.
    EXPECT_EQ(parse({"--until", "10000000000s"}).options.until_cycle, kLastCycle);
    const OptionsResult far = parse({"--until", "10000000001s"});
    EXPECT_NE(far.error.find("--until: '10000000001s' is beyond the last time a run can reach"), std::string::npos)
        << far.error;
}

TEST(Options, AnOffendingWordIsEscapedAndCut)
{
    // The word holds the control bytes ESC and BEL, which a terminal would act on if they were
    // echoed raw, and a very long tail. The message must show them as visible `\x1b` and `\x07`
    // and keep only the beginning of the word, staying under 120 characters.
    const std::string word = "--\x1b]0;title\x07" + std::string(100'000, 'x');
    const OptionsResult r = parse({word.c_str()});
    EXPECT_LT(r.error.size(), 120u) << r.error;
    EXPECT_NE(r.error.find("unknown option '--\\x1b]0;title\\x07xxx"), std::string::npos) << r.error;
}

TEST(Options, NoArgumentsIsTheDemo)
{
    const OptionsResult r = parse({});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.options.scenario_file, "");
    // Unset, not zero: a missing `--until` must stay distinct from a given time.
    EXPECT_FALSE(r.options.until_cycle);
}

TEST(Options, HelpListsEveryOption)
{
    EXPECT_TRUE(parse({"--help"}).options.help);
    const std::string text = usage();
    // Each entry includes its value placeholder, so the help must show the form of the argument
    // too. The list is kept by hand: a new option is checked only once it is added here.
    for (const char* option :
         {"--timestamps", "--trace FILE", "--vcd FILE", "--until TIME", "--realtime", "--relay HOST:PORT", "--relay-wait TIME",
          "--bench", "--image FILE.elf", "--stacks", "--flash FILE", "--flash-report", "--cut-at-flash-step N[:SEED]",
          "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

// `args` leaves out the program name, which `parse` adds. `says` is a piece of the error and must
// not be empty, or the search would succeed on any text, even on no error.
struct BadCase {
    std::vector<const char*> args;
    const char* says;
};

class BadOptionsTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptionsTest, ErrorNamesTheOption)
{
    const OptionsResult r = parse(GetParam().args);
    EXPECT_NE(r.error.find(GetParam().says), std::string::npos) << r.error;
}

// Many rows sit just outside a limit: ports 0 and 70000 against a 16-bit range, waits of 500us and
// 3601s against 1ms to 3600s, step 0 where counting starts at 1, and a seed of 2 to the power 64.
// Others lack a part, such as the unit in `12` or the host in `:25`. No name generator is given,
// so tests are numbered by position and a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadOptionsTest,
    ::testing::Values(BadCase{{"--speed"}, "--speed"}, BadCase{{"--trace"}, "--trace needs a value"},
                      BadCase{{"--vcd"}, "--vcd needs a value"}, BadCase{{"--vcd="}, "--vcd needs a value"},
                      BadCase{{"--until", "soon"}, "--until"}, BadCase{{"--until", "12"}, "--until"},
                      BadCase{{"--relay", "localhost"}, "--relay"}, BadCase{{"--relay", ":25"}, "--relay"},
                      BadCase{{"--relay", "h:0"}, "--relay"}, BadCase{{"--relay", "h:70000"}, "--relay"},
                      BadCase{{"--relay", "h:25x"}, "--relay"}, BadCase{{"--timestamps=yes"}, "--timestamps"},
                      BadCase{{"a.scn", "b.scn"}, "one scenario"}, BadCase{{"--bench", "a.scn"}, "--bench"},
                      BadCase{{"-x"}, "-x"}, BadCase{{"--image"}, "--image needs a value"},
                      BadCase{{"--stacks"}, "--stacks measures the board image's stacks: it needs --image"},
                      BadCase{{"--stacks=yes", "--image", "c.elf"}, "--stacks takes no value"},
                      BadCase{{"--relay-wait", "5s"}, "--relay-wait is the wait for a real server's reply: it needs --relay"},
                      BadCase{{"--relay", "h:25", "--relay-wait", "5"}, "--relay-wait"},
                      BadCase{{"--relay", "h:25", "--relay-wait", "500us"}, "--relay-wait: '500us' is not from 1ms to 3600s"},
                      BadCase{{"--relay", "h:25", "--relay-wait", "2h"}, "--relay-wait"},
                      BadCase{{"--relay", "h:25", "--relay-wait", "3601s"}, "not from 1ms to 3600s"},
                      BadCase{{"--flash"}, "--flash needs a value"},
                      BadCase{{"--flash-report=yes"}, "--flash-report takes no value"},
                      BadCase{{"--bench", "--flash", "b.flash"}, "--bench runs the idle firmware on the image alone"},
                      BadCase{{"--cut-at-flash-step"}, "--cut-at-flash-step needs a value"},
                      BadCase{{"--cut-at-flash-step", "0"}, "--cut-at-flash-step: '0' is not N[:SEED] (N from 1"},
                      BadCase{{"--cut-at-flash-step", "5:"}, "--cut-at-flash-step: '5:' is not N[:SEED]"},
                      BadCase{{"--cut-at-flash-step", "x:1"}, "--cut-at-flash-step: 'x:1' is not N[:SEED]"},
                      BadCase{{"--cut-at-flash-step", "2:18446744073709551616"}, "is not N[:SEED]"},
                      BadCase{{"--bench", "--cut-at-flash-step", "1"}, "--bench measures the idle firmware's speed"}));

}  // namespace
}  // namespace sim::program
