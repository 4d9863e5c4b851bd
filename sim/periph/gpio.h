// GPIO ports 0..4 (LPC_GPIO0..4): direction, mask and output latch.
#pragma once

namespace sim::gpio {

bool is_output(int port, int pin);
// The output latch bit (what FIOSET reads back).
int latch(int port, int pin);

void install();

}  // namespace sim::gpio
