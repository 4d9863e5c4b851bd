// Helpers of the kernel tests: boot a test's task set on the simulated board, and
// a log of what the tasks did, stamped with the tick and the cycle.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "task.h"

namespace kt {

struct Event {
    std::string what;
    portTickType tick;
    uint64_t cycle;
};

inline std::vector<Event> g_events;
inline void (*g_setup)() = nullptr;
inline bool g_scheduler_returned = false;

inline void note(const std::string& what) { g_events.push_back({what, xTaskGetTickCount(), sim::now()}); }

// Index of the first event named `what`, or -1.
inline int find(const std::string& what)
{
    for (size_t i = 0; i < g_events.size(); ++i)
        if (g_events[i].what == what)
            return static_cast<int>(i);
    return -1;
}

inline const Event& at(const std::string& what) { return g_events.at(static_cast<size_t>(find(what))); }

// Small stacks: a test's tasks must share the 10 KiB kernel heap.
constexpr unsigned short kStackWords = 160;

inline xTaskHandle spawn(const char* name, unsigned portBASE_TYPE priority, pdTASK_CODE body, void* arg = nullptr)
{
    xTaskHandle handle = nullptr;
    xTaskCreate(body, reinterpret_cast<const signed char*>(name), kStackWords, arg, priority, &handle);
    return handle;
}

inline const char* name_of_current() { return reinterpret_cast<const char*>(pcTaskGetTaskName(nullptr)); }

// Busy-waits for `ticks` ticks of the kernel, without yielding.
inline void spin_ticks(portTickType ticks)
{
    const portTickType start = xTaskGetTickCount();
    while (xTaskGetTickCount() - start < ticks)
        __NOP();
}

// A task's end: it stays ready and yields for ever.
[[noreturn]] inline void yield_forever()
{
    for (;;)
        vTaskDelay(0);
}

// Boots an entry that runs `setup` (which creates tasks, as main does) and starts the
// scheduler; then lets `ms` of virtual time pass.
inline void boot_and_run(void (*setup)(), uint64_t ms)
{
    g_setup = setup;
    sim::boot([] {
        g_setup();
        vTaskStartScheduler();
        g_scheduler_returned = true;
    });
    sim::run_for(sim::cycles_from_ms(ms));
}

}  // namespace kt
