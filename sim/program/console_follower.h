// Feeds a console renderer from the trace's console records as the run adds to them: a
// record grows until the next log message starts one of its own.
#pragma once

#include <stddef.h>

#include <vector>

#include "sim/board/trace.h"
#include "sim/program/console.h"

namespace sim::program {

class ConsoleFollower {
public:
    explicit ConsoleFollower(ConsoleRenderer& renderer) : renderer_(renderer) {}

    // Feeds what the console records of `records` (the trace, as it grows) gained since
    // the last call.
    void poll(const std::vector<sim::trace::Record>& records);

private:
    ConsoleRenderer& renderer_;
    size_t scanned_ = 0;
    bool has_last_ = false;
    size_t last_ = 0;
    size_t consumed_ = 0;
};

}  // namespace sim::program
