// The host's call stack as text, for fault reports of the native engine: the firmware
// runs as host code there, so its functions are host frames.
#pragma once

#include <string>

namespace sim {

// One line per frame, innermost first, without the frames of the report itself.
std::string host_stack();

}  // namespace sim
