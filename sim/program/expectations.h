// The checks of a scenario's `expect` lines against what a run showed: the console and
// e-mail records of the trace and the pads' levels. Works on the records alone, so it
// judges a run the same way whatever executed the firmware.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim/board/trace.h"
#include "sim/program/scenario.h"

namespace sim::program {

// A console line as the expectations see it: a log message's line, with the time of the
// message's first byte.
struct ConsoleLine {
    uint64_t cycle;
    std::string text;  // as the terminal shows it
};
std::vector<ConsoleLine> console_lines(const std::vector<sim::trace::Record>& records);

// The line as an expectation's text matches it: without its "LOG_INFO: ".
std::string_view without_log_prefix(std::string_view line);

struct FailedExpectation {
    int line = 0;
    std::string message;  // what was expected and what happened
};

struct ExpectationReport {
    std::vector<FailedExpectation> failures;  // in the scenario's order
    size_t held = 0;
    size_t unchecked = 0;  // undecided when the run stopped (--until before their time)
    // Negative checks whose text matched nothing in the whole run: they hold, but a typo
    // would hold as well. `message` says so.
    std::vector<FailedExpectation> suspicious;
};

// `initial_levels` holds each observed pad's level at power-up (observed_pads() order);
// the run stopped at `end_cycle`.
// The lines that end a run with expectations, each ending in LF: a warning per suspicious
// check and a line per failed one, those not decided, then the summary, "corvane-sim: NAME:
// H of N expectations held" followed by ", F failed", ", U not decided" and ", C not
// checked" where they are not 0. `not_checked` are those the run could not judge (the
// e-mails of a run with --relay).
std::string expectation_lines(const std::string& name, const ExpectationReport& report, size_t not_checked,
                              uint64_t end_cycle);

ExpectationReport check_expectations(const std::vector<Expectation>& expectations,
                                     const std::vector<int>& initial_levels,
                                     const std::vector<sim::trace::Record>& records, uint64_t end_cycle);

}  // namespace sim::program
