// The Cortex-M3 core of the simulated board: exception priorities, NVIC, BASEPRI,
// and the order in which pending exceptions are taken.
//
// Exception numbers as on the chip: 11 SVCall, 14 PendSV, 15 SysTick, 16 + n for
// device interrupt n. Device models drive their interrupt request as a level.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

namespace sim::cpu {

constexpr int kHardFault = 3;
constexpr int kSVCall = 11;
constexpr int kPendSV = 14;
constexpr int kSysTick = 15;
constexpr int kFirstDeviceIrq = 16;
constexpr int kExceptionCount = 16 + 35;

// Level of a device's interrupt request line (irq 0..34).
void set_irq_line(int irq, bool asserted);

void pend(int exception);
void unpend(int exception);
bool is_pending(int exception);
bool is_enabled_irq(int irq);
bool is_active(int exception);

// The masks. Each keeps when it went up and where: a code address of whatever executes the
// firmware (a host address natively, an image address emulated), for the stall watch's report.
// Without `site`, the caller's own return address is the site.
uint8_t basepri();
void set_basepri(uint8_t value);
void set_basepri(uint8_t value, uint64_t site);
// PRIMASK: masks every exception of configurable priority (the emulated engine's CPSID).
void set_primask(bool masked);
void set_primask(bool masked, uint64_t site);
bool primask();

struct MaskUp {
    bool up = false;
    uint64_t since = 0;  // the cycle it went up
    uint64_t site = 0;   // the code that raised it
};
MaskUp primask_up();
MaskUp basepri_up();

// The cycle since which SysTick counts with its interrupt enabled; none while it does not.
std::optional<uint64_t> systick_interrupting_since();
// The cycle `exception` was last taken at; 0 if never since the last reset.
uint64_t last_taken(int exception);

// Priority of an exception (its implemented bits); what a pending one must beat.
uint8_t priority(int exception);
int execution_threshold();

// The vector table's address (SCB->VTOR).
uint32_t vector_table();
// SCB->CCR (the trap bits UNALIGN_TRP 3, DIV_0_TRP 4; STKALIGN 9) and SCB->SHCSR's
// enables (USGFAULTENA 18: a UsageFault is taken as such, else it escalates to HardFault).
uint32_t ccr();
uint32_t shcsr();

// Exception currently running, 0 in thread mode.
int current_exception();

// The most urgent pending, enabled exception that may preempt what runs now; 0 if none.
int next_exception();
// Whether any exception is pending and enabled, whatever may preempt now.
bool any_pending();
// Exception entry and return as the core does them: pending to active, and back, a
// level-sensitive request still asserted at the return pending again.
void activate(int exception);
void deactivate(int exception);

// The last exceptions taken, oldest first, for fault reports.
struct TakenException {
    uint64_t cycle;
    int exception;
};
std::vector<TakenException> recent_exceptions();
// How often `exception` has been taken since power-up (for the engines' cost figures).
uint64_t times_taken(int exception);
const char* exception_name(int exception);
// The handler the vector table binds to `exception` ("UART1_IRQHandler"), by the name both
// builds give it; the exception's own name where the table binds nothing of the firmware.
const char* handler_name(int exception);

// Takes the most urgent pending exception that may preempt what runs now, runs its
// handler to completion (it may switch task contexts on the way) and returns true;
// returns false when nothing may be taken.
bool take_one();

// A task context that starts for the first time leaves the exception that switched to it.
void return_to_new_context();

// Attaches the NVIC, SCB and SysTick models to the bus (called by power_up()).
void install_core_devices();

}  // namespace sim::cpu
