// The host's call stack as text, for fault reports of the native engine: the firmware
// runs as host code there, so its functions are host frames.
#pragma once

#include <string>

namespace sim {

// One line per frame, innermost first, from the first frame outside the simulator's own
// code (sim::, std::): the report and the engine that raised it are not what faulted.
std::string host_stack();

// The same from the frame at `pc` on (a signal's faulting instruction), the frames of the
// signal's delivery left out.
std::string host_stack_from(const void* pc);

// A code address as "function+0xN", or its address in hex where no symbol holds it.
std::string host_symbol(const void* pc);

}  // namespace sim
