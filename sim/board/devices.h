// The panel's outside devices on the simulated board: sensors, button, card reader, the
// installer's terminal.
// Every action starts at the current virtual time; later parts of it (a release, the
// pulses of a card) are scheduled as events.
#pragma once

#include <stdint.h>

#include <string_view>

namespace sim::devices {

// Door contact on P0.1: 1 while closed (rest), 0 while open (detection).
void door(bool open);
// Volumetric detector on P0.2: 1 at rest, 0 while it detects.
void motion(bool detected);

// Arm/disarm button on P2.12: a press pulls the line low (a falling edge); `bounce_edges`
// extra falling edges follow the first, 1 ms apart, and the line is released 100 ms after
// the last of them. A release that chatters falls back `release_edges` more times, 1 ms
// apart, before it settles high. A press must not start before the previous one settled.
constexpr uint64_t kBounceSpacingCycles = 100'000;  // 1 ms
constexpr uint64_t kButtonHeldCycles = 10'000'000;  // 100 ms
// From a press's first falling edge to the release.
constexpr uint64_t button_hold_cycles(uint32_t bounce_edges)
{
    return bounce_edges * kBounceSpacingCycles + kButtonHeldCycles;
}
// From a press's first falling edge to the line settled high after its release.
constexpr uint64_t button_press_cycles(uint32_t bounce_edges, uint32_t release_edges = 0)
{
    return button_hold_cycles(bounce_edges) + release_edges * kBounceSpacingCycles;
}
void button_press(int bounce_edges = 0, int release_edges = 0);

// Wiegand-26 reader on P2.10 (DATA0) and P2.11 (DATA1); both lines idle high, a bit is
// a low pulse of `width` on one line, bits `interval` apart (start to start).
struct WiegandTiming {
    uint64_t width_cycles = 5'000;        // 50 us
    uint64_t interval_cycles = 200'000;   // 2 ms
};
void set_wiegand_timing(const WiegandTiming& timing);
WiegandTiming wiegand_timing();
// A card: 26 pulses, bit 25 of `frame` first.
void wiegand_card(uint32_t frame);
// ... at a timing of its own (the reader's timing stays as it is).
void wiegand_card(uint32_t frame, const WiegandTiming& timing);
// One pulse: on DATA0 for 0, on DATA1 for 1.
void wiegand_pulse(int bit);

// The installer's terminal on the console's receive line (UART1's RXD1): `text` typed byte
// for byte, then a CR, at the rate the UART is set to, after what is still on its way.
void terminal_type(std::string_view text);

// Attaches the devices to their pads at rest (called by install_board()).
void install();

}  // namespace sim::devices
