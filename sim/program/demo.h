// The built-in demo scenario (the same text as scenarios/demo.scn).
#pragma once

#include <stdint.h>

#include <string>

namespace sim::program {

// The demo with `card` as the accepted card that disarms and re-arms the panel.
std::string demo_scenario(uint32_t card);

// The demo with the first accepted card of the build's settings.
std::string demo_scenario();

}  // namespace sim::program
