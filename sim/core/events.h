// Timed events on the board's clock: a byte finished on a UART line, a SysTick
// wrap, a scenario input. Events fire at sim points in (time, order of scheduling).
#pragma once

#include <stdint.h>

#include <functional>

namespace sim {

using EventId = uint64_t;

EventId schedule_at(uint64_t cycle, std::function<void()> action);
EventId schedule_in(uint64_t cycles, std::function<void()> action);
void cancel(EventId id);  // an id that has fired or is unknown is ignored

// Earliest pending event time, UINT64_MAX when there is none (kept by the queue).
extern uint64_t g_next_event_time;
inline uint64_t next_event_time() { return g_next_event_time; }

// Fires every event due at or before `now`; returns whether any fired.
bool fire_due_events();

}  // namespace sim
