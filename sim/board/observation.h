// What the board shows of a run: the console on UART1, the module's link on UART3 and
// the observed pads, all written into the trace as they happen.
#pragma once

#include <array>
#include <string_view>

namespace sim::board {

struct ObservedPad {
    int port;
    int pin;
    std::string_view name;  // as the trace names it: "P0.7"
    std::string_view role;  // part of the signal's name in a waveform
};

// Every pad the board shows: indicators, alarm outputs, door strike, module reset,
// Wiegand lines, button, sensors.
inline constexpr std::array<ObservedPad, 11> kObservedPads = {{
    {0, 0, "P0.0", "armed_indicator"},
    {0, 6, "P0.6", "disarmed_indicator"},
    {0, 7, "P0.7", "alarm_a"},
    {0, 8, "P0.8", "alarm_b"},
    {0, 9, "P0.9", "door_strike"},
    {1, 30, "P1.30", "wifly_reset"},
    {2, 10, "P2.10", "wiegand_data0"},
    {2, 11, "P2.11", "wiegand_data1"},
    {2, 12, "P2.12", "button"},
    {0, 1, "P0.1", "door_contact"},
    {0, 2, "P0.2", "motion_detector"},
}};
inline const std::array<ObservedPad, 11>& observed_pads() { return kObservedPads; }

// Wires the console and the module's line to the trace and observes the pads (called
// by install_board() before any device drives a pad).
void install_observation();

}  // namespace sim::board
