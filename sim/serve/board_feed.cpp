/*
 * Forwards new trace records and console text to the event stream, each poll picking up where the
 * last one stopped. Records go out by index, except that an unfinished Uart3 line waits in
 * open_uart3_ until its LF arrives. Console records instead pass through the follower and
 * renderer, and finish() sends what is still waiting.
 */
#include "sim/serve/board_feed.h"

#include <algorithm>

#include "sim/board/trace.h"
#include "sim/board/trace_redaction.h"
#include "sim/serve/json_text.h"

namespace sim::serve {
namespace {

using sim::trace::Kind;

std::string console_json(uint64_t cycle, const std::string& text)
{
    std::string json = "{\"t_us\":" + micros(cycle) + ",\"text\":";
    // Secrets are hidden before the JSON escaping, which could change their characters and so
    // prevent a match.
    sim::trace::append_json_string(json, sim::trace::known_secrets().hide(text));
    return json + "}";
}

}  // namespace

BoardFeed::BoardFeed(EventStream& stream) : stream_(stream) { console_.keep_screen_lines(); }

void BoardFeed::send_record(size_t index)
{
    stream_.add("record", sim::trace::to_json_line(sim::trace::records()[index]));
}

void BoardFeed::send_console()
{
    follower_.poll(sim::trace::records());
    for (const auto& line : console_.take_screen_lines())
        if (!line.text.empty())
            stream_.add("console", console_json(line.cycle, line.text));
    const auto open = console_.open_line();
    // The cycle is compared too, so the same text opened again at a later time is sent again.
    if (open.text != open_line_sent_ || open.cycle != open_cycle_sent_) {
        stream_.add("console-open", console_json(open.cycle, open.text));
        open_line_sent_ = open.text;
        open_cycle_sent_ = open.cycle;
    }
}

void BoardFeed::poll()
{
    const auto& records = sim::trace::records();
    const auto whole = [&](size_t i) { return records[i].text.ends_with('\n'); };
    // The predicate also sends: lines completed since the last poll go out before the newly
    // scanned records and leave the list.
    std::erase_if(open_uart3_, [&](size_t i) {
        if (!whole(i))
            return false;
        send_record(i);
        return true;
    });
    for (; scanned_ < records.size(); ++scanned_) {
        const Kind kind = records[scanned_].kind;
        if (kind == Kind::Console)
            continue;
        if (kind == Kind::Uart3 && !whole(scanned_))
            open_uart3_.push_back(scanned_);
        else
            send_record(scanned_);
    }
    send_console();
}

void BoardFeed::finish()
{
    poll();
    for (const size_t i : open_uart3_)
        send_record(i);
    open_uart3_.clear();
}

}  // namespace sim::serve
