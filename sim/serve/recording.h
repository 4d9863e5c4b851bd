// What is done on the board's page, kept as scenario lines, and the scenario file made of
// them: the inputs at their times and `expect` lines for what followed, so that a replay
// on either engine shows the same.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim/board/trace.h"
#include "sim/program/scenario.h"

namespace sim::serve {

struct Input {
    uint64_t cycle = 0;
    std::string line;  // "12.34s door open"
};

// `text` without the blanks and line ends around it.
std::string_view trimmed(std::string_view text);

class Recording {
public:
    // The scenario the run started with: its settings lines and timed inputs go into the
    // recording (the inputs up to the time the file is made); its expectations do not.
    Recording(std::string_view scenario_text, const sim::program::Scenario& scenario);

    // An input line without its time, read at `cycle` by the scenario parser after every
    // line before it. Empty and `action` set when it is kept, else the parser's message (or
    // why the page takes no such line).
    std::string add(uint64_t cycle, std::string_view line, sim::program::Action& action);

    const std::vector<Input>& inputs() const { return inputs_; }

    // The scenario file of the run up to `now`: `records` and `initial_levels` (the observed
    // pads' levels at power-up) give what the expectations expect.
    std::string scenario_file(const std::vector<sim::trace::Record>& records, const std::vector<int>& initial_levels,
                              uint64_t now) const;

private:
    // Every input up to `now`, the scenario's and the page's, in time order.
    std::vector<Input> inputs_until(uint64_t now) const;

    std::string settings_;
    std::vector<Input> scenario_inputs_;
    std::vector<Input> inputs_;
};

}  // namespace sim::serve
