#include "sim/core/events.h"

#include <queue>
#include <unordered_map>
#include <vector>

#include "sim/core/clock.h"

namespace sim {

uint64_t g_next_event_time = UINT64_MAX;

namespace {

struct Entry {
    uint64_t time;
    EventId id;  // ids grow, so they also give the order of scheduling
    bool operator>(const Entry& o) const { return time != o.time ? time > o.time : id > o.id; }
};

struct Queue {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    std::unordered_map<EventId, std::function<void()>> actions;
    EventId next_id = 1;
};

Queue& queue()
{
    static Queue q;
    return q;
}

// A cancelled event still holds its place until its time: the slow path then runs once
// for nothing, which is cheaper than looking every head up at every sim point.
void note_head(const Queue& q) { g_next_event_time = q.heap.empty() ? UINT64_MAX : q.heap.top().time; }

}  // namespace

EventId schedule_at(uint64_t cycle, std::function<void()> action)
{
    Queue& q = queue();
    const EventId id = q.next_id++;
    q.actions.emplace(id, std::move(action));
    q.heap.push({cycle, id});
    note_head(q);
    if (cycle < g_clock.due)
        g_clock.due = cycle;
    return id;
}

EventId schedule_in(uint64_t cycles, std::function<void()> action)
{
    return schedule_at(g_clock.now + cycles, std::move(action));
}

void cancel(EventId id) { queue().actions.erase(id); }



bool fire_due_events()
{
    Queue& q = queue();
    bool fired = false;
    while (!q.heap.empty() && q.heap.top().time <= g_clock.now) {
        const Entry e = q.heap.top();
        q.heap.pop();
        note_head(q);
        auto it = q.actions.find(e.id);
        if (it == q.actions.end())
            continue;  // cancelled
        std::function<void()> action = std::move(it->second);
        q.actions.erase(it);
        action();
        fired = true;
    }
    return fired;
}

}  // namespace sim
