// The simulated board as a whole: which models and devices it carries.
#pragma once

namespace sim {

// Constructs every peripheral model and board device and attaches them to the bus.
// Called once by power_up().
void install_board();

}  // namespace sim
