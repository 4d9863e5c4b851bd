// Turns the trace, as the run adds to it, into the page's events: each record as the trace
// file writes it (so with its secrets hidden), and the console as screen lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim/program/console.h"
#include "sim/program/console_follower.h"
#include "sim/serve/event_stream.h"

namespace sim::serve {

class BoardFeed {
public:
    explicit BoardFeed(EventStream& stream);

    // Sends what the trace gained since the last call.
    void poll();
    // At the run's end: the module's lines still open go too.
    void finish();

private:
    void send_record(size_t index);
    void send_console();

    EventStream& stream_;
    sim::program::ConsoleRenderer console_;
    sim::program::ConsoleFollower follower_{console_};
    std::string open_line_sent_;
    uint64_t open_cycle_sent_ = 0;
    size_t scanned_ = 0;
    // The module's lines grow until their LF: each goes once it is whole.
    std::vector<size_t> open_uart3_;
};

}  // namespace sim::serve
