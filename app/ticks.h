// Kernel ticks as the tick hook counts them, for the interrupt handlers: they may not call
// the kernel, so they read this word instead of its tick count. One tick is 99 000 core
// cycles (0.99 ms); the count runs once the scheduler has started.
#pragma once

#include <stdint.h>

// Written by the tick hook alone, one store per tick.
extern volatile uint32_t tickCount;

// Ticks that cover at least `ms` milliseconds of 0.99 ms ticks.
#define TICKS_COVERING_MS(ms) (((ms) * 100u + 98u) / 99u)
