// Resets and power of the simulated chip.
//
// A reset of the chip (its RESET pin, a watchdog time-out, a power-up) returns every
// peripheral model and the core to their reset state and runs the image from its reset
// vector again; SRAM keeps what it holds, except after a power-up. Models register how
// they return to their reset state; a request takes effect where the engine that runs the
// firmware can restart its core (the next sim point natively, the next block emulated).
// While the board's power is off the chip is held in reset: nothing executes, time and
// the board's devices go on.
#pragma once

#include <stdint.h>

namespace sim::reset {

enum class Cause {
    PowerOn,   // the supply came (back): RSID shows POR alone, SRAM holds a power-up pattern
    Pin,       // the RESET pin (RSID EXTR)
    Watchdog,  // a watchdog time-out with WDRESET set (RSID WDTR)
    PowerOff,  // the supply is cut: the chip is held in reset until it comes back
};

const char* name(Cause cause);

// A model's return to its reset state; `cause` tells what each kind of reset keeps.
using Hook = void (*)(Cause cause);
void on_reset(Hook hook);
// Told of each reset before any model returns to its reset state (what the board shows).
void on_reset_notice(Hook hook);

// Asks for a reset. Several before it takes effect make one, of the strongest cause.
void request(Cause cause);
void power_off();
void power_on();
bool powered();

// For the engines: whether a reset waits (asked once the events due have fired: a request
// comes with an event due at once), and carrying it out (every model's hook, in the order
// they registered); the engine then restarts its core from the reset vector.
extern bool g_pending;
inline bool pending() { return g_pending; }
Cause carry_out();

// Resets carried out since power-up, and the cycle of the last one.
uint64_t count();
uint64_t last_cycle();

// The seed of this power-up's SRAM pattern: drawn from the time the supply came back, so
// that the same run gives the same pattern.
uint64_t power_up_seed();

}  // namespace sim::reset
