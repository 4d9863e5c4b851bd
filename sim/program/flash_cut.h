// corvane-sim --cut-at-flash-step N[:SEED]: the board's supply is cut during the run's N-th
// erase or programme of flash (counted from the run's start across its lives), at an instant
// strictly within it drawn from SEED, so that the operation is left torn; the supply comes
// back after a short pause and the scenario plays on. A campaign runs a scenario once to
// count its operations, then once with a cut at each; the flash as the operation began and as
// the cut left it tell it which records were complete and what the next start-up read.
#pragma once

#include <stdint.h>

#include <string>

#include "sim/program/options.h"

namespace sim::program {

// The supply off between the cut and its return.
constexpr uint64_t kFlashCutPauseCycles = 100'000'000;  // 1 s

// Before the run: watches the flash's operations for the N-th.
void arm_flash_cut(const FlashCut& cut);

// After the run: where the cut fell, in the scenario language's times, or that the run never
// reached its operation.
std::string flash_cut_report();

// After the run: the flash as the cut's operation began into `before`, as the cut left it into
// `after` (either path may be empty: not asked for). Returns an empty text, or which file
// could not be written and why; a run that never cut writes neither.
std::string write_flash_cut_files(const std::string& before, const std::string& after);

}  // namespace sim::program
