// Running the firmware on the simulated board.
//
// The harness (a test or corvane-sim) owns the process stack. boot() makes the
// firmware's reset context; run_until() resumes whichever firmware context was
// running and comes back once virtual time reaches the given cycle. Without a boot,
// run_until() only lets time pass: events fire and interrupts are taken on the
// harness's own stack, which is how unit tests drive single modules.
#pragma once

#include <stdint.h>

namespace sim {

// Builds the board once: core devices, peripheral models, board devices.
void power_up();

// The firmware reset: SystemInit, then main. A test may give its own entry instead.
void boot(void (*entry)() = nullptr);
bool booted();

// Another engine runs the firmware instead of the native build's code (the emulated
// engine): from its boot on, run_until() hands each stretch of time to it.
class Executor {
public:
    virtual ~Executor() = default;
    // Runs until virtual time reaches `cycle`, or until a fault stops the run.
    virtual void run_until(uint64_t cycle) = 0;
};
void boot_executor(Executor& executor);

// Returns at `cycle`, or at once after a fault (see fault.h): a faulted run never resumes.
void run_until(uint64_t cycle);
void run_for(uint64_t cycles);

}  // namespace sim
