// Kernel ticks as the tick hook counts them, for the interrupt handlers: they may not call
// the kernel, so they read this word instead of its tick count. One tick is 99 000 core
// cycles (0.99 ms); the count runs once the scheduler has started.
#pragma once

#include <stdint.h>

#include "kernel_tick.h"  // TICKS_COVERING_MS

// Written by the tick hook alone, one store per tick.
extern volatile uint32_t tickCount;
