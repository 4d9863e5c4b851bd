// The board's stall watch. Firmware that holds every interrupt off (PRIMASK), or keeps the
// kernel's tick from running once the tick runs (SysTick counting with its interrupt, and not
// taken: a mask left up, a handler that never returns), for kQuietCycles of virtual time has
// stopped: nothing it promises happens any more, and a run must not end as if it went well.
//
// With no watchdog to restart the board, a stall is a fault of the run (fault.h), reported
// with where the mask went up. A running watchdog restarts the board as the chip's would: the
// stall is told to the listeners and the run goes on; the reset ends the stall, and a run
// that ends still stalled ends as a fault.
//
// One second: ten times the longest stretch the firmware keeps its kernel from ticking on
// purpose (a flash erase, 100 ms, which the flash port's own tick in SRAM bridges anyway, the
// kernel catching up after it), and well inside the panel's watchdog time-out (8 s), so a
// stall is told before the restart it causes.
#pragma once

#include <stdint.h>

#include <string>

#include "sim/core/clock.h"

namespace sim::stall {

constexpr uint64_t kQuietCycles = cycles_from_s(1);

struct Stall {
    uint64_t cycle;     // when the watch found it
    std::string cause;  // what stopped, since when, and where the mask went up
    std::string where;  // the engine's account of where the core was then
};

// Whether a running watchdog will restart the board (the watchdog model tells).
void set_guard(bool (*restarts)());
// Told of each stall the guard will end.
void on_stall(void (*listener)(const Stall& stall));
// The stall the board is in now, null if none: a reset of the chip ends it.
const Stall* stalled();

// Starts watching (machine.cpp, when something executes the firmware).
void watch();

}  // namespace sim::stall
