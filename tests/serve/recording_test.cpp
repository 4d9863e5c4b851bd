// The page's recording: inputs read by the scenario parser at their times, and the scenario
// file made of them, whose expectations hold against the run they were taken from.
#include "sim/serve/recording.h"

#include <gtest/gtest.h>

#include "corvane_settings.h"
#include "sim/board/observation.h"
#include "sim/program/expectations.h"

namespace {

using sim::program::Action;
using sim::program::parse_scenario;
using sim::program::Verb;
using sim::trace::Kind;
using sim::trace::Record;

constexpr uint64_t kMs = 100'000;
constexpr uint64_t kS = 1000 * kMs;

sim::serve::Recording recording_of(std::string_view text)
{
    static std::vector<sim::program::ParseResult> kept;  // the recording keeps no reference to it
    kept.push_back(parse_scenario(text));
    EXPECT_FALSE(kept.back().error) << kept.back().error->message;
    return sim::serve::Recording(text, kept.back().scenario);
}

Record pin(uint64_t cycle, const char* name, int level) { return Record{cycle, Kind::Pin, name, level, {}, {}, {}, {}}; }
Record console(uint64_t cycle, const char* text) { return Record{cycle, Kind::Console, "", 0, text, {}, {}, {}}; }
Record email(uint64_t cycle, const char* subject, const char* body)
{
    return Record{cycle, Kind::Email, {}, 0, body, "panel@example.net", "owner@example.net", subject};
}

// The pads at power-up: every one high but the alarm outputs and the strike.
std::vector<int> at_rest()
{
    std::vector<int> levels;
    for (const auto& pad : sim::board::observed_pads())
        levels.push_back(pad.name == "P0.7" || pad.name == "P0.8" || pad.name == "P0.9" ? 0 : 1);
    return levels;
}

TEST(Recording, KeepsAnInputAtItsTimeAndAnswersABadOneWithTheParsersMessage)
{
    auto recording = recording_of("");
    Action action;
    ASSERT_EQ(recording.add(12 * kS, "door open", action), "");
    EXPECT_EQ(action.verb, Verb::DoorOpen);
    EXPECT_EQ(action.cycle, 12 * kS);
    ASSERT_EQ(recording.add(13 * kS, "card 0x0249F1B interval 5ms", action), "");
    EXPECT_EQ(action.verb, Verb::Card);
    EXPECT_EQ(action.interval_cycles, 5 * kMs);
    ASSERT_EQ(recording.inputs().size(), 2u);
    EXPECT_EQ(recording.inputs()[0].line, "12s door open");
    EXPECT_EQ(recording.inputs()[1].line, "13s card 0x0249F1B interval 5ms");

    const auto parser_says = [](const char* line) {
        return parse_scenario(std::string("20s ") + line + "\n").error->message;
    };
    struct Case {
        const char* line;
        std::string message;
    };
    const Case cases[] = {
        {"door ajar", parser_says("door ajar")},
        {"card 0x7FFFFFF", parser_says("card 0x7FFFFFF")},
        {"card 5 interval 10us", parser_says("card 5 interval 10us")},
        {"set wiegand-interval 2ms", parser_says("set wiegand-interval 2ms")},
        {"", parser_says("")},
        {"expect console \"Alarma Activada\"", "expect: the page records its own expectations from what the board "
                                               "shows; send an input"},
        {"end", "end: a served run ends with Ctrl-C, and a downloaded scenario ends where the download was made"},
        {"door open\n20s door close", "one scenario line at a time, without a line break"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording.add(20 * kS, c.line, action), c.message) << c.line;
    }
    EXPECT_EQ(recording.inputs().size(), 2u) << "a refused line is not kept";

    // Lines are read after those before them: a press cannot start while the last holds.
    ASSERT_EQ(recording.add(30 * kS, "button bounce 5", action), "");
    const std::string held = recording.add(30 * kS + kMs, "button", action);
    EXPECT_NE(held.find("holds the button until"), std::string::npos) << held;
}

TEST(Recording, TheScenarioItStartedWithGivesItsSettingsAndTheInputsPlayedSoFar)
{
    auto recording = recording_of("set wiegand-interval 3ms\n5s door open  # early\n15s expect pad P0.7 high\n"
                                  "50s door close\n60s end\n");
    Action action;
    ASSERT_EQ(recording.add(10 * kS, "motion on", action), "");
    const std::string file = recording.scenario_file({}, at_rest(), 20 * kS);
    const auto parsed = parse_scenario(file);
    ASSERT_FALSE(parsed.error) << parsed.error->message << "\n" << file;
    EXPECT_NE(file.find("\nset wiegand-interval 3ms\n"), std::string::npos) << file;
    EXPECT_EQ(parsed.scenario.wiegand_interval_cycles, 3 * kMs);
    ASSERT_EQ(parsed.scenario.actions.size(), 3u) << file;  // door open, motion on, end
    EXPECT_EQ(parsed.scenario.actions[0].verb, Verb::DoorOpen);
    EXPECT_EQ(parsed.scenario.actions[1].verb, Verb::MotionOn);
    EXPECT_EQ(parsed.scenario.actions[1].cycle, 10 * kS);
    EXPECT_EQ(parsed.scenario.actions[2].verb, Verb::End);
    EXPECT_GE(parsed.scenario.actions[2].cycle, 20 * kS);
    EXPECT_EQ(file.find("50s door close"), std::string::npos) << "an input after the download is not in it";
    EXPECT_EQ(file.find("expect pad P0.7 high"), std::string::npos) << "the scenario's own checks are not";
}

// What followed the first input becomes expect lines that hold against the same run.
TEST(Recording, ItsExpectationsHoldAgainstTheRunTheyWereTakenFrom)
{
    auto recording = recording_of("");
    Action action;
    ASSERT_EQ(recording.add(15 * kS, "door open", action), "");
    const std::string secret = SMTP_PWD_B64_TEXT;
    const std::vector<Record> records = {
        console(2 * kS, "\nLOG_INFO: Sistema armado\r"),  // before the input: not expected
        pin(15 * kS, "P0.1", 0),
        console(15 * kS + 3 * kMs, "\nLOG_INFO: Alarma Activada\r"),
        console(15 * kS + 4 * kMs, ("\nLOG_INFO: clave " + secret + " \"entre\" *comillas*\r").c_str()),
        pin(15 * kS + 5 * kMs, "P0.7", 1),
        pin(15 * kS + 6 * kMs, "P0.9", 1),  // a pulse too short to expect a level in it
        pin(15 * kS + 106 * kMs, "P0.9", 0),
        email(17 * kS, "ALARMA", "Se ha producido una intrusi\xC3\xB3n\r\nsegunda l\xC3\xADnea\r\n"),
        console(20 * kS, "\nLOG_INFO: E-mail de "),  // the panel is writing it: not whole yet
    };
    const uint64_t now = 25 * kS;
    const std::string file = recording.scenario_file(records, at_rest(), now);
    const auto parsed = parse_scenario(file);
    ASSERT_FALSE(parsed.error) << parsed.error->message << "\n" << file;
    EXPECT_EQ(file.find(secret), std::string::npos) << "the file holds no secret:\n" << file;
    EXPECT_EQ(file.find("Sistema armado"), std::string::npos) << file;
    EXPECT_EQ(file.find("E-mail de"), std::string::npos) << "a message still being written:\n" << file;
    EXPECT_NE(file.find("expect console \"Alarma Activada\""), std::string::npos) << file;
    EXPECT_NE(file.find("expect pad P0.7 high"), std::string::npos) << file;
    EXPECT_NE(file.find("expect pad P0.9 low"), std::string::npos) << file;
    EXPECT_EQ(file.find("expect pad P0.9 high"), std::string::npos) << file;
    EXPECT_NE(file.find("expect emails 1"), std::string::npos) << file;

    const auto report = sim::program::check_expectations(parsed.scenario.expectations, at_rest(), records,
                                                         parsed.scenario.stop_cycle());
    for (const auto& failure : report.failures)
        ADD_FAILURE() << "line " << failure.line << ": " << failure.message << "\n" << file;
    EXPECT_EQ(report.held, parsed.scenario.expectations.size());
    EXPECT_EQ(report.held, 7u) << file;  // 2 console lines, P0.1, P0.7, P0.9 low, the e-mail, the count

    // Against a run where the door opened and nothing followed they fail, all but the
    // door's level and the strike's rest: they check what happened.
    std::vector<Record> quiet(records.begin(), records.begin() + 2);
    const auto failed = sim::program::check_expectations(parsed.scenario.expectations, at_rest(), quiet,
                                                         parsed.scenario.stop_cycle());
    EXPECT_EQ(failed.failures.size(), 5u);
}

}  // namespace
