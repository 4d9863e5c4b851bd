#include "sim/core/machine.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/core/clock.h"
#include "sim/core/context.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/firmware_data.h"
#include "sim/core/host_crash.h"
#include "sim/core/reset.h"
#include "sim/core/stall.h"

// The firmware's clock set-up and its main (renamed in the host build). Weak, so that
// unit tests that never boot link without them.
extern "C" __attribute__((weak)) void SystemInit(void);
__attribute__((weak)) int firmware_main(void);

namespace sim {

Clock g_clock;

void install_board();  // sim/board: peripheral models and devices

namespace {

constexpr size_t kFirmwareStackBytes = 1u << 20;

struct Run {
    bool powered = false;
    Context* reset = nullptr;     // the reset context; the scheduler leaves it for good
    Context* firmware = nullptr;  // the firmware context to resume, null before boot
    uint64_t stop_at = UINT64_MAX;
    bool stopping = false;        // a firmware context is running for the harness
    void (*entry)() = nullptr;
    Executor* executor = nullptr;
};

Run g_run;

// While the board's power is off nothing executes: time goes from event to event.
void wait_for_power()
{
    while (!reset::powered()) {
        if (g_clock.due > g_clock.now)
            g_clock.now = g_clock.due;
        service();
    }
}

void reset_entry(void*)
{
    context_release_left();
    wait_for_power();
    if (g_run.entry) {
        g_run.entry();
    } else {
        if (!SystemInit || !firmware_main) {
            fprintf(stderr, "corvane-sim: the firmware is not linked into this program\n");
            abort();
        }
        SystemInit();
        firmware_main();
    }
    for (;;)  // main returned: the chip would spin here
        point(cost::kLoopPass);
}

// A fault in the firmware's context: it is left for good, the harness takes over.
void native_fault_stop(Fault& fault)
{
    fault.where = engine_account().where();
    if (g_run.firmware && context_current() != context_harness())
        context_switch(context_harness());
    fprintf(stderr, "corvane-sim: %s", fault_report(fault).c_str());
    abort();  // raised outside the firmware (a unit test's harness): nothing to stop
}

// The chip's reset on the native engine: the models are back in their reset state; the
// firmware's variables get the values the start-up leaves, and the reset context starts
// again on a fresh stack. Every context so far (the last reset's, the kernel's tasks) is
// left for good, the one running this included. Kept out of line: service() is the hot path.
[[gnu::noinline, gnu::cold]] void native_reset()
{
    reset::carry_out();
    if (!g_run.reset)
        return;  // nothing booted: the models alone
    // A test's own entry keeps its variables, as SRAM does; the firmware's need the start-up.
    if (!g_run.entry && !firmware_data::restore()) {
        raise_fault("reset of the chip: this program does not know where the firmware's variables lie");
        return;
    }
    g_run.reset = context_create(reset_entry, nullptr, kFirmwareStackBytes);
    g_run.firmware = g_run.reset;
    context_leave_all_but(g_run.reset);
    if (context_current() != context_harness())
        context_switch(g_run.reset);
}

void recompute_due()
{
    uint64_t due = next_event_time();
    if (g_run.stopping && g_run.stop_at < due)
        due = g_run.stop_at;
    g_clock.due = due;
}

}  // namespace

void power_up()
{
    if (g_run.powered)
        return;
    g_run.powered = true;
    install_crash_report();
    cpu::install_core_devices();
    install_board();
    set_fault_stop(native_fault_stop);
}

// The due time is settled before anything runs, so that the sim points inside a handler
// come back here only for a new event or a newly pending exception.
void service()
{
    for (;;) {
        recompute_due();
        if (g_clock.now >= g_clock.due) {
            fire_due_events();
            // A reset request comes with an event of its own, so it is seen here.
            if (reset::pending() && !g_run.executor) {
                native_reset();  // returns only on the harness's own stack
                continue;
            }
            if (g_run.stopping && g_clock.now >= g_run.stop_at && context_current() != context_harness()) {
                g_run.firmware = context_current();
                context_switch(context_harness());
                continue;
            }
            recompute_due();
        }
        if (!cpu::take_one())
            break;
    }
}

void boot(void (*entry)())
{
    power_up();
    if (booted()) {
        fprintf(stderr, "corvane-sim: one boot per process\n");
        abort();
    }
    g_run.entry = entry;
    stall::watch();
    firmware_data::save();
    g_run.reset = context_create(reset_entry, nullptr, kFirmwareStackBytes);
    g_run.firmware = g_run.reset;
}

void boot_executor(Executor& executor)
{
    power_up();
    if (booted()) {
        fprintf(stderr, "corvane-sim: one boot per process\n");
        abort();
    }
    g_run.executor = &executor;
    stall::watch();
}

bool booted() { return g_run.firmware != nullptr || g_run.executor != nullptr; }

void run_until(uint64_t cycle)
{
    power_up();
    if (cycle <= g_clock.now || current_fault())
        return;
    if (g_run.executor) {
        g_run.executor->run_until(cycle);
        return;
    }
    if (!g_run.firmware) {
        // Nothing executes: time jumps from event to event.
        for (;;) {
            const uint64_t next = next_event_time();
            if (next > cycle)
                break;
            if (next > g_clock.now)
                g_clock.now = next;
            service();
        }
        g_clock.now = cycle;
        service();
        return;
    }
    g_run.stop_at = cycle;
    g_run.stopping = true;
    recompute_due();
    context_switch(g_run.firmware);
    g_run.stopping = false;
    recompute_due();
}

void run_for(uint64_t cycles) { run_until(g_clock.now + cycles); }

}  // namespace sim
