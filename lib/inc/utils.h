// Busy-wait delay and the library's truth values.
#pragma once

#include <stdint.h>

#ifndef TRUE
#define TRUE (static_cast<uint8_t>(1))
#endif
#ifndef FALSE
#define FALSE (static_cast<uint8_t>(0))
#endif

// Passes of the delay loop per millisecond on the 100 MHz core, for a pass that
// re-reads and re-writes its counter in memory.
#define UTILS_LOOPS_PER_MS 7140u

// Waits about `ms` milliseconds of processor time by counting; never yields and
// uses no timer, so interrupts and other tasks lengthen it in wall-clock time.
void Utils_delayMs(uint32_t ms);

// Work done after each millisecond of a busy wait, such as writing what tasks have posted
// while the waiting task goes on (nullptr: none). Set before the scheduler starts.
void Utils_setWaitWork(void (*work)(void));
