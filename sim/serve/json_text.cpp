/*
 * Builds error objects with the trace's own JSON string writer, and turns core cycles into
 * microseconds, rounded down.
 */
#include "sim/serve/json_text.h"

#include "sim/board/trace.h"
#include "sim/core/clock.h"

namespace sim::serve {

std::string error_json(std::string_view message)
{
    std::string json = "{\"error\":";
    sim::trace::append_json_string(json, message);
    return json + "}";
}

std::string micros(uint64_t cycle) { return std::to_string(cycle / (sim::kCoreHz / 1'000'000)); }

}  // namespace sim::serve
