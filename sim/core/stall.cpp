#include "sim/core/stall.h"

#include <stdio.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/reset.h"

namespace sim::stall {
namespace {

struct Watch {
    bool watching = false;
    EventId check = 0;
    bool (*guard)() = nullptr;
    std::vector<void (*)(const Stall&)> listeners;
    std::optional<Stall> stall;
};

Watch g_watch;

std::string seconds(uint64_t cycle)
{
    char text[32];
    snprintf(text, sizeof text, "%.6f s", static_cast<double>(cycle) / static_cast<double>(kCoreHz));
    return text;
}

std::string mask_text(const char* name, const cpu::MaskUp& mask)
{
    return std::string(name) + " up since " + seconds(mask.since) + ", raised at " + engine_account().code(mask.site);
}

// Why the tick has not run: the mask that holds it, or the handler that has not returned.
std::string holding_the_tick()
{
    if (const cpu::MaskUp mask = cpu::primask_up(); mask.up)
        return mask_text("PRIMASK", mask);
    if (const cpu::MaskUp mask = cpu::basepri_up(); mask.up) {
        char value[8];
        snprintf(value, sizeof value, "0x%02X", cpu::basepri());
        return mask_text((std::string("BASEPRI ") + value).c_str(), mask);
    }
    if (const int exception = cpu::current_exception())
        return std::string("inside ") + cpu::handler_name(exception) + " (" + cpu::exception_name(exception) +
               "), which has not returned";
    return "nothing masks it";
}

void check();

void schedule(uint64_t cycle)
{
    cancel(g_watch.check);
    g_watch.check = schedule_at(cycle, [] {
        g_watch.check = 0;
        check();
    });
}

void found(std::string cause)
{
    if (!g_watch.guard || !g_watch.guard()) {
        raise_fault(std::move(cause));
        return;
    }
    g_watch.stall = Stall{g_clock.now, std::move(cause), engine_account().where()};
    for (auto* listener : g_watch.listeners)
        listener(*g_watch.stall);
}

// What the core shows now: the stall it is in (its cause), or none, with the earliest
// instant at which one could be found (`next`).
std::optional<std::string> stall_now(uint64_t& next)
{
    const uint64_t now = g_clock.now;
    std::optional<uint64_t> tick_quiet;  // since the tick last ran, or began to run
    if (const auto since = cpu::systick_interrupting_since())
        tick_quiet = std::max(*since, cpu::last_taken(cpu::kSysTick));
    const cpu::MaskUp primask = cpu::primask_up();
    if (tick_quiet && now - *tick_quiet >= kQuietCycles) {
        const uint64_t last = cpu::last_taken(cpu::kSysTick);
        const std::string ticked = last != 0 && last == *tick_quiet ? "last taken at " + seconds(last)
                                                                    : "not taken since it started at " + seconds(*tick_quiet);
        return "stall: the kernel's tick has not run for " + seconds(now - *tick_quiet) + " (SysTick " + ticked +
               "): " + holding_the_tick();
    }
    if (primask.up && now - primask.since >= kQuietCycles)
        return "stall: every interrupt held off (PRIMASK) for " + seconds(now - primask.since) + ": " +
               mask_text("PRIMASK", primask);
    next = now + kQuietCycles;
    if (tick_quiet)
        next = std::min(next, *tick_quiet + kQuietCycles);
    if (primask.up)
        next = std::min(next, primask.since + kQuietCycles);
    return std::nullopt;
}

// The cause is complete before it is raised, and nothing of it stays on this stack: a fault
// leaves the firmware's stack for good, and what a frame still held there would leak.
void check()
{
    if (g_watch.stall)
        return;  // told once; the reset that ends it watches again
    uint64_t next = 0;
    std::optional<std::string> cause = stall_now(next);
    if (!cause) {
        schedule(next);
        return;
    }
    found(std::move(*cause));
}

}  // namespace

void set_guard(bool (*restarts)()) { g_watch.guard = restarts; }

void on_stall(void (*listener)(const Stall& stall)) { g_watch.listeners.push_back(listener); }

const Stall* stalled() { return g_watch.stall ? &*g_watch.stall : nullptr; }

void watch()
{
    if (g_watch.watching)
        return;
    g_watch.watching = true;
    reset::on_reset([](reset::Cause) {
        g_watch.stall.reset();
        schedule(g_clock.now + kQuietCycles);
    });
    schedule(g_clock.now + kQuietCycles);
}

}  // namespace sim::stall
