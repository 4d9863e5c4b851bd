#include "utils.h"

#include "LPC17xx.h"
#include "watchdog.h"

namespace {
void (*waitWork)(void) = nullptr;
}

void Utils_setWaitWork(void (*work)(void)) { waitWork = work; }

void Utils_delayMs(uint32_t ms)
{
    // The counter lives in memory on purpose: the constant is calibrated for a pass
    // that loads and stores it, and the loop must not be optimised away. Each millisecond
    // tells the watchdog that the wait goes on.
    for (uint32_t done = 0; done < ms; ++done) {
        volatile uint32_t i = 0;
        while (i < UTILS_LOOPS_PER_MS) {
            __NOP();
            i = i + 1u;
        }
        watchdogWaitStep();
        if (waitWork != nullptr)
            waitWork();
    }
}
