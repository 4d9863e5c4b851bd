// Pads of the simulated board: the level each pad shows, from the chip's own drive,
// an outside device's drive, the pad's pull resistor, or the board's pull-up.
#pragma once

#include <stdint.h>

#include <functional>

namespace sim::pins {

// Level seen on the pad Pport.pin (0 or 1).
int level(int port, int pin);

// An outside device drives the pad to `level` (a contact, a reader line, a button).
void drive(int port, int pin, int level);
// The outside device lets go; the pad follows the chip or its pull resistor.
void release(int port, int pin);

// A board pull-up resistor on the pad (the open-drain indicators P0.0 and P0.6 have one).
void set_board_pullup(int port, int pin, bool present);

// Called on every change of a pad's level, at the current virtual time.
using Observer = std::function<void(int port, int pin, int level)>;
void observe(Observer observer);

}  // namespace sim::pins
