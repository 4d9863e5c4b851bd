// Pin connect block (LPC_PINCON): function, pull resistor and open drain per pin.
#pragma once

namespace sim::pincon {

// PINSEL field of Pport.pin: 0 = GPIO, 1..3 = alternate functions.
int function(int port, int pin);
// PINMODE field: 0 pull-up, 1 repeater, 2 none, 3 pull-down.
int mode(int port, int pin);
bool open_drain(int port, int pin);

void install();

}  // namespace sim::pincon
