// The checker of expect lines, on records made by hand: what holds, what fails and what
// its message says, and what a run that stopped early leaves undecided.
#include "sim/program/expectations.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/program/vcd.h"

namespace sim::program {
namespace {

using sim::trace::Kind;
using sim::trace::Record;

constexpr uint64_t kMs = 100'000;
constexpr uint64_t kS = 100'000'000;

Record console(uint64_t cycle, std::string text) { return Record{cycle, Kind::Console, "", 0, std::move(text), {}, {}, {}}; }
Record pin(uint64_t cycle, std::string name, int level) { return Record{cycle, Kind::Pin, std::move(name), level, {}, {}, {}, {}}; }
Record email(uint64_t cycle, std::string subject, std::string body)
{
    return Record{cycle, Kind::Email, "", 0, std::move(body), "panel@example.net", "owner@example.net", std::move(subject)};
}

// A run: alarm at 15 s, outputs high 5 ms later, the e-mail accepted at 16.6 s, a
// module reply over several lines at 17 s; the run stopped at 30 s.
const std::vector<Record>& run()
{
    static const std::vector<Record> records = {
        pin(8 * kS, "P0.7", 0),
        console(10 * kS, "\nLOG_INFO: Reposo\r"),
        pin(15 * kS, "P0.1", 0),
        console(15 * kS, "\nLOG_INFO: Alarma Activada\r"),
        pin(15 * kS + 5 * kMs, "P0.7", 1),
        console(15 * kS + 2 * kMs, "\nLOG_INFO: Detección Magnético y Volumétrico\r"),
        email(16600 * kMs, "ALARMA", "Se ha producido una intrusión por contacto magnético\r\n"),
        console(16700 * kMs, "\nLOG_INFO: E-mail de alarma enviado\r"),
        console(17 * kS, "\nLOG_INFO: LOG WiFly: Hemos recibido 61 chars con: open\r\nConnect to 192.168.1.20:2525\r\nConnect FAILED\r\n"),
    };
    return records;
}

constexpr uint64_t kEnd = 30 * kS;

std::vector<int> initial_levels() { return std::vector<int>(observed_pads().size(), 1); }

ExpectationReport check(const std::string& lines)
{
    const ParseResult parsed = parse_scenario(lines);
    EXPECT_FALSE(parsed.error) << parsed.error->message;
    return check_expectations(parsed.scenario.expectations, initial_levels(), run(), kEnd);
}

TEST(Expectations, WhatTheRunShowedHolds)
{
    const ExpectationReport r = check(
        "10s expect console \"Reposo\" within 0s\n"                  // the window's ends count
        "14s expect no console \"Alarma Activada\" within 999ms\n"
        "15s expect console \"Alarma Activada\" within 20ms\n"
        "15s expect console \"Detección Magnético*\" within 20ms\n"
        "15s expect no console \"Detección Magnético\"\n"             // the whole line, not a part
        "15s expect console \"Connect FAILED\"\n"                     // a later line of one message
        "15s expect email subject \"ALARMA\" body \"*contacto magnético\" within 2s\n"
        "15s expect no email subject \"ALARMA RESTABLECIDA\"\n"
        "15.004s expect pad P0.7 low\n"
        "15.005s expect pad P0.7 high\n"                              // a change at the instant counts
        "15.005s expect pad P0.1 low\n"
        "15.005s expect pad P0.8 high\n"                              // never changed: its initial level
        "16.5s expect emails 0\n"
        "16.6s expect emails 1\n"
        "29s expect no email\n");
    for (const auto& f : r.failures)
        ADD_FAILURE() << f.line << ": " << f.message;
    EXPECT_EQ(r.unchecked, 0u);
    EXPECT_EQ(r.held, 15u);
}

// A negative check that nothing of the whole run matches, in its window or out of it,
// holds whatever its text says: it is held, and named as suspicious. One whose text shows
// at another time is a real check.
TEST(Expectations, ANegativeCheckThatNothingOfTheRunMatchesIsSuspicious)
{
    const ExpectationReport r = check(
        "10s expect no console \"Alarma Activda\"\n"                 // a typo
        "14s expect no console \"Alarma Activada\" within 999ms\n"   // shows at 15s
        "15s expect no console \"Detección Magnético\"\n"            // only as a part of a line
        "15s expect no email subject \"ALARMA RESTABLECIDA\"\n"
        "15s expect no email body \"*volumétrico\"\n"
        "17s expect no email subject \"ALARMA\"\n");                 // accepted at 16.6s
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(r.held, 6u);
    std::vector<int> lines;
    for (const auto& w : r.suspicious)
        lines.push_back(w.line);
    EXPECT_EQ(lines, (std::vector<int>{1, 3, 4, 5}));
    ASSERT_FALSE(r.suspicious.empty());
    EXPECT_EQ(r.suspicious[0].message,
              "warning: expect no console \"Alarma Activda\": no console line of the whole run matches it, so it "
              "cannot fail (a misspelt text?)");
    EXPECT_NE(r.suspicious[2].message.find("no e-mail of the whole run matches it"), std::string::npos);
}

// The lines that end a run: warnings, failures, what was not decided, and always the count
// of what held, so that a run of sixteen checks never reads like one of none.
TEST(Expectations, TheRunEndsWithHowManyHeld)
{
    struct Case {
        const char* lines;
        size_t not_checked;
        const char* text;
    };
    const Case cases[] = {
        {"10s expect console \"Reposo\"\n15.005s expect pad P0.7 high\n", 0,
         "corvane-sim: door.scn: 2 of 2 expectations held\n"},
        {"10s expect console \"Reposo\"\n", 0, "corvane-sim: door.scn: 1 of 1 expectation held\n"},
        {"10s expect console \"Reposo\"\n", 2, "corvane-sim: door.scn: 1 of 3 expectations held, 2 not checked\n"},
        {"10s expect console \"Reposo\"\n15s expect pad P0.7 high\n31s expect emails 1\n", 0,
         "corvane-sim: door.scn:2: at 15s expected pad P0.7 high: it was low (since 8s)\n"
         "corvane-sim: 1 expectation not decided: the run stopped at 30s\n"
         "corvane-sim: door.scn: 1 of 3 expectations held, 1 failed, 1 not decided\n"},
        {"10s expect no console \"Alarma Activda\"\n", 0,
         "corvane-sim: door.scn:1: warning: expect no console \"Alarma Activda\": no console line of the whole run "
         "matches it, so it cannot fail (a misspelt text?)\n"
         "corvane-sim: door.scn: 1 of 1 expectation held\n"},
        {"10s door open\n", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expectation_lines("door.scn", check(c.lines), c.not_checked, kEnd), c.text) << c.lines;
}

struct FailCase {
    const char* line;
    const char* says;  // pieces of the message, in order
    const char* then;
};

TEST(Expectations, AFailureSaysWhatWasExpectedAndWhatHappened)
{
    const FailCase cases[] = {
        {"15.1s expect console \"Alarma Activada\" within 1s",
         "at 15.1s expected console \"Alarma Activada\" within 1s: no such line from 15.1s to 16.1s",
         "; the console showed nothing then"},
        {"14.9s expect console \"Alarma\" within 200ms", "no such line from 14.9s to 15.1s",
         "the console showed \"LOG_INFO: Alarma Activada\" at 15s; \"LOG_INFO: Detección Magnético y Volumétrico\" at 15.002s"},
        {"16s expect no console \"E-mail de alarma enviado\" within 1s",
         "at 16s expected no console \"E-mail de alarma enviado\" within 1s", ": shown at 16.7s: \"LOG_INFO: E-mail de alarma enviado\""},
        {"15s expect pad P0.7 high", "at 15s expected pad P0.7 high", ": it was low (since 8s)"},
        {"20s expect emails 2", "at 20s expected emails 2", ": the relay had accepted 1: \"ALARMA\""},
        {"15s expect email subject \"ALARMA\" body \"*volumétrico\" within 5s", "no such e-mail from 15s to 20s",
         "; the relay accepted subject \"ALARMA\", body \"Se ha producido una intrusión por contacto magnético\" at 16.6s"},
        {"17s expect email subject \"ALARMA\"", "expected email subject \"ALARMA\" by the run's end: no such e-mail from 17s to 30s",
         "; the relay accepted none then"},
        {"10s expect no email", "expected no email by the run's end", ": the relay accepted one at 16.6s: subject \"ALARMA\""},
    };
    for (const auto& c : cases) {
        const ExpectationReport r = check(std::string("# a comment line first\n") + c.line + "\n");
        ASSERT_EQ(r.failures.size(), 1u) << c.line;
        const std::string& m = r.failures[0].message;
        EXPECT_EQ(r.failures[0].line, 2) << c.line;
        const size_t says = m.find(c.says);
        EXPECT_NE(says, std::string::npos) << c.line << "\n" << m;
        EXPECT_NE(m.find(c.then, says), std::string::npos) << c.line << "\n" << m;
    }
}

TEST(Expectations, ARunThatStoppedEarlyLeavesOnlyTheUndecidedOpen)
{
    const ParseResult parsed = parse_scenario(
        "10s expect console \"Reposo\" within 30s\n"           // already shown: holds
        "14s expect no console \"Alarma Activada\" within 30s\n"  // already broken: fails
        "20s expect console \"Reposo\" within 30s\n"           // not shown yet: undecided
        "20s expect no console \"Reposo\" within 30s\n"        // not broken yet: undecided
        "31s expect pad P0.7 high\n"                         // after the stop: undecided
        "31s expect emails 1\n");
    ASSERT_FALSE(parsed.error) << parsed.error->message;
    const ExpectationReport r = check_expectations(parsed.scenario.expectations, initial_levels(), run(), kEnd);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].line, 2);
    EXPECT_EQ(r.unchecked, 4u);
}

TEST(Expectations, EveryFailureIsReportedInTheScenarioOrder)
{
    const ExpectationReport r = check("1s expect emails 1\n2s expect pad P0.7 high\n3s expect emails 2\n");
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].line, 1);
    EXPECT_EQ(r.failures[1].line, 3);
}

}  // namespace
}  // namespace sim::program
