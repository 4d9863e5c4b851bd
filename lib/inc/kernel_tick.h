// The kernel's tick in milliseconds, both ways, for the panel's tasks, its interrupt
// handlers and the WiFly driver alike. The kernel's port programs SysTick for
// configCPU_CLOCK_HZ / configTICK_RATE_HZ = 99 000 cycles of the 100 MHz core: a tick is
// 0.99 ms, not the 1 ms that portTICK_RATE_MS says, so a bound read on the tick converts.
#pragma once

#include <stdint.h>

#include "FreeRTOS.h"

static_assert(configCPU_CLOCK_HZ / configTICK_RATE_HZ == 99000u, "the conversions take a tick of 99 000 core cycles");

// Ticks that cover at least `ms` milliseconds.
#define TICKS_COVERING_MS(ms) (((ms) * 100u + 98u) / 99u)

// Whole milliseconds that `ticks` ticks last, rounded down; exact for any 32-bit count.
#define MS_IN_TICKS(ticks) ((ticks) / 100u * 99u + (ticks) % 100u * 99u / 100u)
