// A VCD waveform (1 us time scale) of the board's observed pads, for GTKWave.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/trace.h"

namespace sim::program {

struct ObservedPad {
    int port;
    int pin;
    std::string_view name;  // as the trace names it: "P0.7"
    std::string_view role;  // part of the signal's name in the waveform
};

// Every pad the board shows: indicators, alarm outputs, door strike, module reset,
// Wiegand lines, button, sensors.
const std::array<ObservedPad, 11>& observed_pads();

// The waveform's signal name of a pad: "P0_7_alarm_a" (GTKWave reads '.' as a scope).
std::string vcd_signal_name(const ObservedPad& pad);

// `initial` holds the level of each observed pad (in observed_pads() order) at power-up;
// the pin records of `records` are the changes. The dump ends at `end_cycle`.
std::string write_vcd(const std::vector<int>& initial, const std::vector<sim::trace::Record>& records,
                      uint64_t end_cycle);

}  // namespace sim::program
