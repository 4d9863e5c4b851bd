/*
 * Turns a byte stream into the lines a terminal would show, keeping the open line as a row of
 * cells with a cursor column. feed() decodes bytes into cells, LF moves the row to the finished
 * lines, and the take calls hand those over and leave the store empty. Decoding state lasts
 * between calls, so a UTF-8 sequence may be split across them; finish() closes what is still open.
 */
#include "sim/program/console.h"

#include <stdio.h>

namespace sim::program {

std::string timestamp_prefix(uint64_t cycle)
{
    // Counts 100 cycles to the microsecond: cycle 1234567800 is 12345678 us and gives "[
    // 12.345678] ".
    const uint64_t us = cycle / 100;
    char buf[40];
    snprintf(buf, sizeof buf, "[%5llu.%06llu] ", static_cast<unsigned long long>(us / 1'000'000),
             static_cast<unsigned long long>(us % 1'000'000));
    return buf;
}

void ConsoleRenderer::feed(uint64_t cycle, std::string_view bytes)
{
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!line_open_ && c != '\n') {
            line_open_ = true;
            line_cycle_ = cycle;
        }
        if (utf8_needed_ > 0) {
            if ((c & 0xC0) == 0x80) {
                pending_utf8_ += ch;
                if (--utf8_needed_ == 0)
                    put_cell(std::move(pending_utf8_));
                continue;
            }
            // A broken sequence shows as the replacement character, then the byte itself.
            utf8_needed_ = 0;
            pending_utf8_.clear();
            put_cell("\xEF\xBF\xBD");
        }
        if (c == '\n') {
            end_line();
        } else if (c == '\r') {
            column_ = 0;
        } else if (c == '\b') {
            if (column_ > 0)
                --column_;
        } else if (c == '\t') {
            // Writes at least one space, over any text already there: from column 3 it fills up to
            // column 8, from column 8 up to 16.
            do
                put_cell(" ");
            while (column_ % 8 != 0);
        } else if (c < 0x20 || c == 0x7F) {
            // Other control characters move nothing on the screen.
        } else if (c < 0x80) {
            put_cell(std::string(1, ch));
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            pending_utf8_.assign(1, ch);
            utf8_needed_ = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        } else {
            put_cell("\xEF\xBF\xBD");
        }
    }
}

void ConsoleRenderer::put_cell(std::string cell)
{
    // column_ is at most cells_.size(), as it grows by one per cell written and otherwise moves
    // back. The new cell therefore lands exactly at the cursor.
    if (column_ < cells_.size())
        cells_[column_] = std::move(cell);
    else
        cells_.push_back(std::move(cell));
    ++column_;
}

void ConsoleRenderer::end_line()
{
    // A renderer keeps its lines one way: as screen lines, or as text.
    if (keep_screen_lines_) {
        screen_lines_.push_back(open_line());
    } else {
        if (timestamps_ && !cells_.empty())
            out_ += timestamp_prefix(line_cycle_);
        for (const auto& cell : cells_)
            out_ += cell;
        out_ += '\n';
    }
    cells_.clear();
    column_ = 0;
    line_open_ = false;
}

std::string ConsoleRenderer::take_lines()
{
    std::string lines;
    lines.swap(out_);
    return lines;
}

std::vector<ConsoleRenderer::ScreenLine> ConsoleRenderer::take_screen_lines()
{
    std::vector<ScreenLine> lines;
    lines.swap(screen_lines_);
    return lines;
}

ConsoleRenderer::ScreenLine ConsoleRenderer::open_line() const
{
    ScreenLine line{cells_.empty() ? 0 : line_cycle_, {}};
    for (const auto& cell : cells_)
        line.text += cell;
    return line;
}

std::string ConsoleRenderer::finish()
{
    // A sequence cut off by the end of the input shows as one replacement character.
    if (utf8_needed_ > 0) {
        utf8_needed_ = 0;
        pending_utf8_.clear();
        put_cell("\xEF\xBF\xBD");
    }
    if (!cells_.empty())
        end_line();
    return take_lines();
}

}  // namespace sim::program
