// corvane-sim as a function: the program's main calls it, tests call it in-process
// (one run per process, since a run boots the firmware).
#pragma once

#include <ostream>

namespace sim::program {

// Returns the exit status: 0 after a run whose expectations hold, 1 when one fails, 2 for a
// bad option or scenario.
int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace sim::program
