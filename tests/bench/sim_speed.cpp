// Simulated seconds per wall second.
//
//   sim_speed skeleton   two priority-1 tasks that only yield, as the bare task set does
//   sim_speed firmware   the whole firmware, idle after its start-up: both tasks polling
//
// Wall time is read here only, to report the figure; nothing in the simulation sees it.
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "FreeRTOS.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "task.h"

namespace {

unsigned long g_turns[2];

void yielding_task(void* parameter)
{
    unsigned long* turns = static_cast<unsigned long*>(parameter);
    for (;;) {
        vTaskDelay(0);
        ++*turns;
    }
}

void skeleton()
{
    xTaskCreate(yielding_task, reinterpret_cast<const signed char*>("A"), 1024, &g_turns[0], 1, nullptr);
    xTaskCreate(yielding_task, reinterpret_cast<const signed char*>("B"), 1024, &g_turns[1], 1, nullptr);
    vTaskStartScheduler();
}

double wall_seconds(void (*body)())
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const bool whole = argc > 1 && strcmp(argv[1], "firmware") == 0;
    constexpr uint64_t kSimulated = 60;
    if (whole) {
        sim::boot();
        sim::run_for(sim::cycles_from_ms(11'000));  // start-up: module reset, captures, join
    } else {
        sim::boot(skeleton);
    }
    const uint64_t from = sim::now();
    const double wall = wall_seconds([] { sim::run_for(sim::cycles_from_s(kSimulated)); });
    const double simulated = static_cast<double>(sim::now() - from) / sim::kCoreHz;
    printf("%s: %.1f simulated s in %.3f wall s = %.1fx real time", whole ? "firmware" : "skeleton", simulated,
           wall, simulated / wall);
    if (!whole)
        printf(", %.0f yields per simulated s, %.1f ns per yield",
               static_cast<double>(g_turns[0] + g_turns[1]) / simulated,
               wall * 1e9 / static_cast<double>(g_turns[0] + g_turns[1]));
    printf("\n");
    return 0;
}
