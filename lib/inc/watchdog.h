// The chip's watchdog, run from the internal RC oscillator with a reset on time-out: a
// start-up or a task stuck anywhere, or interrupts left off, restarts the board.
//
// Before the tasks are supervised, every millisecond of a busy wait (Utils_delayMs) feeds it,
// so the start-up's module reset and join keep it fed and a start-up stuck anywhere else does
// not. Once supervised, it is fed only when every supervised task has checked in since the
// last feed; the busy waits then check in the one task that waits in the WiFly driver (the
// mail task, the module's only user after start-up), so an e-mail dialogue of minutes keeps
// the board alive while its task goes on, and nothing else does.
#pragma once

#include <stdint.h>

// The time-out, and the watchdog's count for it: the RC oscillator's 4 MHz divided by 4.
#define WATCHDOG_TIMEOUT_MS 8000u
#define WATCHDOG_COUNTS_PER_MS 1000u

// The first thing at start-up: the time-out, the reset on time-out, the first feed. The
// watchdog cannot be stopped once started.
void watchdogStart(void);

// Before the scheduler starts: from now on a feed needs a check-in of every task in `tasks`
// (one bit each); the busy waits check in `waiter`.
void watchdogSupervise(uint32_t tasks, uint32_t waiter);

// Each call holds interrupts off for a few instructions and turns them on again: call it with
// them on. C linkage for the check-ins: the hang and gap tests wrap them at link time.
extern "C" {

// From a task's main loop: `task` has made progress. Feeds once every supervised task has.
void watchdogCheckIn(uint32_t task);

// Each millisecond of a busy wait.
void watchdogWaitStep(void);

}  // extern "C"
