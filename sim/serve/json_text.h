// The pieces of JSON the board's page receives, beside the trace's own records.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace sim::serve {

// `{"error":"MESSAGE"}`.
std::string error_json(std::string_view message);

// A virtual time as the trace's records give it: whole microseconds since power-up.
std::string micros(uint64_t cycle);

}  // namespace sim::serve
