// The native build's firmware variables, for a reset of the chip.
//
// On the chip a reset runs the start-up again, which copies .data from flash and clears
// .bss before the constructors run. Natively the firmware's variables are host variables
// among the simulator's own; the linker gathers those of the firmware's libraries and of its
// application object into two ranges (sim/core/firmware_data.ld), whose bytes are kept as the
// firmware is about to start and given back at each reset.
#pragma once

#include <vector>

namespace sim::firmware_data {

// Keeps the variables' values now (at the boot, before the firmware's first instruction).
void save();
// Gives them back; false when this program's firmware variables were not gathered.
bool restore();

// The ranges the firmware's variables lie in ([begin, end)); none when they were not gathered.
struct Span {
    const char* begin;
    const char* end;
};
std::vector<Span> spans();

}  // namespace sim::firmware_data
