#include "sim/program/console_follower.h"

#include <string_view>

namespace sim::program {

void ConsoleFollower::poll(const std::vector<sim::trace::Record>& records)
{
    // Bytes join the latest console record until a new one starts with LF.
    if (has_last_ && last_ < records.size()) {
        const auto& r = records[last_];
        if (r.text.size() > consumed_) {
            renderer_.feed(r.cycle, std::string_view(r.text).substr(consumed_));
            consumed_ = r.text.size();
        }
    }
    for (; scanned_ < records.size(); ++scanned_) {
        const auto& r = records[scanned_];
        if (r.kind != sim::trace::Kind::Console)
            continue;
        renderer_.feed(r.cycle, r.text);
        has_last_ = true;
        last_ = scanned_;
        consumed_ = r.text.size();
    }
}

}  // namespace sim::program
