/*
 * Keeps every named frame in a growing list and just the current state beside it, and lets each
 * reader catch up from its own position. Writers change the data under the mutex and notify after
 * releasing it. A new Reader starts at frame 0 and state version 0, so it first receives the whole
 * history.
 */
#include "sim/serve/event_stream.h"

namespace sim::serve {

std::string sse_frame(std::string_view name, std::string_view data)
{
    std::string frame = "event: ";
    frame += name;
    frame += "\ndata: ";
    frame += data;
    frame += "\n\n";
    return frame;
}

void EventStream::add(std::string_view name, std::string_view data)
{
    std::string frame = sse_frame(name, data);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void EventStream::set_state(std::string data)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        state_ = std::move(data);
        ++state_version_;
    }
    changed_.notify_all();
}

void EventStream::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventStream::read(Reader& reader, std::string& out, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Versions are compared, not texts, so a state set again unchanged still counts as unread.
    const auto unread = [&] { return reader.next < frames_.size() || reader.state_version != state_version_; };
    if (!unread() && !closed_)
        changed_.wait_for(lock, wait, [&] { return unread() || closed_; });
    for (; reader.next < frames_.size(); ++reader.next)
        out += frames_[reader.next];
    // Once closed the stream's last frame is its end: the run's time is in it.
    if (reader.state_version != state_version_ && !closed_) {
        reader.state_version = state_version_;
        out += sse_frame("state", state_);
    }
    // `out` must be empty on entry: after the close, false comes only from a call that adds
    // nothing.
    return !(closed_ && out.empty());
}

}  // namespace sim::serve
