// Plays a scenario on the simulated board: each action becomes an event at its time.
#pragma once

#include <stdint.h>

#include "sim/program/scenario.h"

namespace sim::program {

// Sets the Wiegand timing and schedules every action (power_up() must have run).
void schedule_scenario(const Scenario& scenario);

// Carries out one action at the current virtual time.
void apply_action(const Action& action);

}  // namespace sim::program
