// The pad model's side towards the chip's blocks (pins.h is the devices' side).
#pragma once

#include <stdint.h>

namespace sim::pins {

// A register that decides pad levels on `port` changed (function, pull, direction,
// latch): every pad of the port is evaluated again, changes reach the observers.
void update_port(int port);
// Re-resolves only the pins of `mask` (a chip register changed only those).
void update_pins(int port, uint32_t mask);
// Levels of the port's 32 pads, one bit each.
uint32_t port_levels(int port);

// An outside device drives the pad against the chip's output (the chip wins).
bool contended(int port, int pin);

}  // namespace sim::pins
