#include "utils.h"

#include "LPC17xx.h"

void Utils_delayMs(uint32_t ms)
{
    // The counter lives in memory on purpose: the constant is calibrated for a pass
    // that loads and stores it, and the loop must not be optimised away.
    const uint32_t passes = ms * UTILS_LOOPS_PER_MS;
    volatile uint32_t i = 0;
    while (i < passes) {
        __NOP();
        i = i + 1u;
    }
}
