// The built-in demo scenario (the same text as scenarios/demo.scn).
#pragma once

#include <stdint.h>

#include <string>

namespace sim::program {

// A frame as a scenario's card line writes it: "0x0249F1B".
std::string card_text(uint32_t frame);

// The demo with `card` as the accepted card that disarms and re-arms the panel.
std::string demo_scenario(uint32_t card);

// The demo with the first accepted card of the build's settings.
std::string demo_scenario();

}  // namespace sim::program
