// Linked into a test build of the whole firmware with the watchdog's check-in wrapped: once
// the panel is disarmed, one task hangs at its next check-in, one way per build. Everything
// else is the firmware as shipped, so the watchdog must restart the board by itself.
#include <stdint.h>

#include "LPC17xx.h"

extern volatile int armed;

extern "C" {

void __real_watchdogCheckIn(uint32_t task);

void __wrap_watchdogCheckIn(uint32_t task)
{
    if (armed == 0 && task == CORVANE_HANG_TASK) {
        // CORVANE_HANG_MASKED: with every interrupt held off, as a critical section never
        // left; else the task spins while the others and every interrupt go on.
        if (CORVANE_HANG_MASKED != 0)
            __disable_irq();
        for (;;)
            __NOP();
    }
    __real_watchdogCheckIn(task);
}

}  // extern "C"
