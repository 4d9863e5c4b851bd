// A VCD waveform (1 us time scale) of the board's observed pads, for GTKWave.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/observation.h"
#include "sim/board/trace.h"

namespace sim::program {

using board::ObservedPad;
using board::observed_pads;

// The waveform's signal name of a pad: "P0_7_alarm_a" (GTKWave reads '.' as a scope).
std::string vcd_signal_name(const ObservedPad& pad);

// `initial` holds the level of each observed pad (in observed_pads() order) at power-up;
// the pin records of `records` are the changes. The dump ends at `end_cycle`.
std::string write_vcd(const std::vector<int>& initial, const std::vector<sim::trace::Record>& records,
                      uint64_t end_cycle);

}  // namespace sim::program
