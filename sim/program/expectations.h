// The checks of a scenario's `expect` lines against what a run showed: the console and
// e-mail records of the trace and the pads' levels. Works on the records alone, so it
// judges a run the same way whatever executed the firmware.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/board/trace.h"
#include "sim/program/scenario.h"

namespace sim::program {

struct FailedExpectation {
    int line = 0;
    std::string message;  // what was expected and what happened
};

struct ExpectationReport {
    std::vector<FailedExpectation> failures;  // in the scenario's order
    size_t unchecked = 0;  // undecided when the run stopped (--until before their time)
};

// `initial_levels` holds each observed pad's level at power-up (observed_pads() order);
// the run stopped at `end_cycle`.
ExpectationReport check_expectations(const std::vector<Expectation>& expectations,
                                     const std::vector<int>& initial_levels,
                                     const std::vector<sim::trace::Record>& records, uint64_t end_cycle);

}  // namespace sim::program
