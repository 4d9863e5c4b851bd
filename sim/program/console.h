// The console as a terminal shows it: bytes of UART1 in, screen lines out.
// LF starts a new line, CR goes back to column 0 (later characters overwrite), a
// UTF-8 sequence is one column. A log message ("\nLOG_INFO: text\r") is one line.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim::program {

class ConsoleRenderer {
public:
    // With time stamps each non-empty line starts with its simulated time,
    // "[   12.345678] ", the time at which its first byte arrived.
    explicit ConsoleRenderer(bool timestamps = false) : timestamps_(timestamps) {}

    // Bytes that reached the terminal at `cycle`.
    void feed(uint64_t cycle, std::string_view bytes);
    // The lines completed since the last call, each ending in '\n'.
    std::string take_lines();
    // take_lines() plus the line still open, if it holds anything.
    std::string finish();

    // The screen lines completed since the last call, each with the time of its first byte
    // and without a time stamp or line end. A renderer told to keep_screen_lines() keeps them
    // so instead of as the text of take_lines().
    struct ScreenLine {
        uint64_t cycle;
        std::string text;
    };
    std::vector<ScreenLine> take_screen_lines();
    // The line still being written, as the screen shows it now, and its time.
    ScreenLine open_line() const;
    void keep_screen_lines() { keep_screen_lines_ = true; }

private:
    void put_cell(std::string cell);
    void end_line();

    bool timestamps_;
    std::vector<std::string> cells_;  // one column each
    size_t column_ = 0;
    bool line_open_ = false;  // a byte arrived since the last LF
    uint64_t line_cycle_ = 0;
    std::string pending_utf8_;
    size_t utf8_needed_ = 0;
    std::string out_;
    bool keep_screen_lines_ = false;
    std::vector<ScreenLine> screen_lines_;
};

// "[   12.345678] " for a cycle count.
std::string timestamp_prefix(uint64_t cycle);

}  // namespace sim::program
