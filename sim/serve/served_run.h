// corvane-sim --serve: the run paced to the wall clock (1x, 10x, as fast as the engine
// goes, paused, a second at a time, as the page asks) while the page shows the board and
// drives it, until Ctrl-C, a fault or --until.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "sim/program/options.h"
#include "sim/program/scenario.h"

namespace sim::serve {

struct ServedRun {
    const sim::program::Options& options;
    std::string_view scenario_text;
    const sim::program::Scenario& scenario;  // its inputs are scheduled already
    const std::vector<int>& initial_levels;
    std::function<void()> after_slice;  // the terminal's console
    std::function<void(const sim::program::Action&)> apply;  // carries out an input now
};

// Runs the booted board. Returns 0, or 2 (told on `err`) when the page cannot be served.
int serve_board(const ServedRun& run, std::ostream& err);

}  // namespace sim::serve
