// The board page's HTTP server: the page's files, the board's facts and events, and the
// inputs and controls it sends, each carried out by the run's thread (BoardJobs).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/program/options.h"
#include "sim/serve/board_jobs.h"
#include "sim/serve/event_stream.h"

namespace sim::serve {

// What the run's thread answers to the page's requests.
struct Answer {
    int status = 200;
    std::string json;  // the body
};

struct PageHandlers {
    std::string board_json;                       // GET /api/board, fixed for the run
    std::function<Answer(std::string)> input;     // POST /api/input, on the run's thread
    std::function<Answer(std::string)> control;   // POST /api/control, on the run's thread
    std::function<std::string()> scenario;        // GET /api/scenario.scn, on the run's thread
};

class PageServer {
public:
    PageServer(EventStream& events, BoardJobs& jobs, PageHandlers handlers);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Listens at `address` and serves from a thread of its own. Empty, and `port` the port
    // bound, or why it cannot.
    std::string start(const sim::program::ServeAddress& address, uint16_t& port);
    // Ends every connection and the server's threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::serve
