// The board's events as the page receives them (Server-Sent Events frames), kept from
// power-up so that every tab, opened early or late, sees the whole run. The run's thread
// writes; each stream of the HTTP server reads from its own position.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim::serve {

class EventStream {
public:
    // A frame "event: NAME" with one line of data (JSON, no line break).
    void add(std::string_view name, std::string_view data);
    // The latest state, sent to every reader even when unchanged, so that a page sees the
    // run is alive ("state" frames are not kept: a reader gets the latest one).
    void set_state(std::string data);
    // No more frames: readers get what is left, then the end.
    void close();

    struct Reader {
        size_t next = 0;               // the first frame not yet read
        uint64_t state_version = 0;    // the state last read
    };
    // Appends to `out` what `reader` has not read (frames, then the state if it changed),
    // waiting up to `wait` for something. False when the stream is closed and all is read.
    bool read(Reader& reader, std::string& out, std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;
    std::string state_;
    uint64_t state_version_ = 0;
    bool closed_ = false;
};

// "event: NAME\ndata: DATA\n\n".
std::string sse_frame(std::string_view name, std::string_view data);

}  // namespace sim::serve
