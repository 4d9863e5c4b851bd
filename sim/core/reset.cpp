/*
 * Holds at most one waiting reset cause together with the chip's power state, and carries the
 * reset out when an engine asks. Requests, including those of power_off() and power_on(), meet in
 * request(), which keeps the stronger cause; carry_out() takes it and runs the registered notices,
 * then the hooks.
 */
#include "sim/core/reset.h"

#include <optional>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/events.h"

namespace sim::reset {

bool g_pending = false;

namespace {

struct State {
    std::vector<Hook> notices;
    std::vector<Hook> hooks;
    std::optional<Cause> pending;
    bool powered = true;
    uint64_t count = 0;
    uint64_t last_cycle = 0;
    uint64_t power_up_cycle = 0;
};

State g_state;

// Writes both copies together: the inline pending() reads only the flag, carry_out() only the
// optional.
void set_pending(std::optional<Cause> cause)
{
    g_state.pending = cause;
    g_pending = cause.has_value();
}

// A power event replaces whatever waits; the RESET pin outweighs the watchdog; neither
// reaches a chip without power.
bool outweighs(Cause cause, Cause waiting)
{
    if (cause == Cause::PowerOn || cause == Cause::PowerOff)
        return true;
    if (waiting == Cause::PowerOn || waiting == Cause::PowerOff)
        return false;
    // With Pin waiting, a Watchdog request gives false and Pin stays; the other way round, Pin
    // replaces Watchdog.
    return cause == Cause::Pin || waiting == Cause::Watchdog;
}

}  // namespace

const char* name(Cause cause)
{
    switch (cause) {
    case Cause::PowerOn: return "power-on";
    case Cause::Pin: return "RESET pin";
    case Cause::Watchdog: return "watchdog";
    case Cause::PowerOff: return "power off";
    }
    return "reset";
}

void on_reset(Hook hook) { g_state.hooks.push_back(hook); }
void on_reset_notice(Hook hook) { g_state.notices.push_back(hook); }

void request(Cause cause)
{
    if (!g_state.powered && cause != Cause::PowerOn)
        return;
    if (!g_state.pending || outweighs(cause, *g_state.pending))
        set_pending(cause);
    // An event due now takes the engines onto their slow path, where they look for a reset.
    schedule_at(g_clock.now, [] {});
}

void power_off()
{
    if (!g_state.powered)
        return;
    // Asked while still powered: request() drops a PowerOff once the flag is false.
    request(Cause::PowerOff);
    g_state.powered = false;
}

void power_on()
{
    if (g_state.powered)
        return;
    g_state.powered = true;
    g_state.power_up_cycle = g_clock.now;
    request(Cause::PowerOn);
}

bool powered() { return g_state.powered; }

Cause carry_out()
{
    const Cause cause = g_state.pending.value_or(Cause::Pin);
    // Cleared before the hooks run, so a request one of them makes waits for the next carry-out
    // instead of being lost.
    set_pending(std::nullopt);
    ++g_state.count;
    g_state.last_cycle = g_clock.now;
    for (const Hook notice : g_state.notices)
        notice(cause);
    for (const Hook hook : g_state.hooks)
        hook(cause);
    return cause;
}

uint64_t count() { return g_state.count; }
uint64_t last_cycle() { return g_state.last_cycle; }
uint64_t power_up_seed() { return g_state.power_up_cycle; }

}  // namespace sim::reset
