// Virtual time of the simulated board: one 100 MHz core, one cycle counter.
//
// Firmware runs in zero time between sim points. At a sim point the counter moves
// by the modelled cost; when it reaches `due` the slow path fires the events that
// are due and takes the interrupts that may run.
#pragma once

#include <stdint.h>

namespace sim {

constexpr uint64_t kCoreHz = 100'000'000;

struct Clock {
    uint64_t now = 0;  // cycles since power-up
    uint64_t due = 0;  // the slow path must run once now >= due
};

extern Clock g_clock;

// Fires due events, takes pending interrupts, hands over to the harness when asked.
void service();

inline void point(uint32_t cycles)
{
    g_clock.now += cycles;
    if (g_clock.now >= g_clock.due) [[unlikely]]
        service();
}

// Makes the next sim point take the slow path (an interrupt became pending, a mask dropped).
inline void request_service() { g_clock.due = 0; }

inline uint64_t now() { return g_clock.now; }

constexpr uint64_t cycles_from_us(uint64_t us) { return us * (kCoreHz / 1'000'000); }
constexpr uint64_t cycles_from_ms(uint64_t ms) { return ms * (kCoreHz / 1'000); }
constexpr uint64_t cycles_from_s(uint64_t s) { return s * kCoreHz; }
constexpr double us_from_cycles(uint64_t c) { return static_cast<double>(c) / (kCoreHz / 1'000'000); }

namespace cost {
// 7140 passes of the firmware's delay loop make one millisecond of the 100 MHz core.
constexpr uint32_t kLoopPass = 14;
// A load or store of a peripheral register, with its address set-up.
constexpr uint32_t kRegisterAccess = 4;
// Entry into a kernel service (critical section, list work).
constexpr uint32_t kKernelEntry = 40;
// Exception entry plus exit (stacking, vector fetch, unstacking).
constexpr uint32_t kExceptionEntryExit = 24;
// PendSV: saving r4-r11 and the PSP, choosing the next task, restoring.
constexpr uint32_t kContextSwitch = 120;
}  // namespace cost

}  // namespace sim
