// The emulated engine: the board image (Corvane.elf) executed instruction by instruction
// by Unicorn's Cortex-M3, on the same simulated board as the native build.
//
// The emulator executes the instructions; the engine supplies what it lacks of the
// v7-M core: exception entry and return (stacking with the 8-byte alignment, EXC_RETURN,
// tail-chaining as a return then an entry), SVC, priorities with BASEPRI and PRIMASK.
// The NVIC, SCB and SysTick state is the core model the native engine uses, and every
// memory-mapped access goes to the same bus devices. Time is the board's cycle clock,
// advanced by the executed instructions' Cortex-M3 cycle counts.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/emu/elf_image.h"

namespace sim::emu {

struct EngineOptions {
    // Compares each task's registers (r0-r12, SP, LR, PC, flags) when it resumes with
    // what they were when it was interrupted: a context switch that loses anything is a fault.
    bool check_contexts = true;
    // Measures the deepest use of each task's stack and of the main stack.
    bool stacks = false;
    // Keeps a record of every exception entry (for tests).
    bool log_exceptions = false;
};

// An exception entry or return as the engine took it.
struct ExceptionEvent {
    uint64_t cycle;
    int exception;
    bool entry;            // false: the return
    uint32_t pc;           // entry: the return address it stacked; return: where execution goes on
    bool thread;           // entry: from thread mode; return: to thread mode
    uint8_t basepri;       // entry: the interrupted code's mask
    bool held_by_mask;     // entry: it was pending in thread mode while BASEPRI or PRIMASK was up
    uint32_t r0;           // the frame's r0
    uint32_t xpsr;         // the frame's xPSR
    uint32_t task;         // the kernel's running task record after the event, 0 if none
};

// A stretch of time a mask held interrupts off: from the end of the block that raised it to
// the end of the block that dropped it (so within a block's length), and where it went up.
struct MaskStretch {
    uint64_t cycles = 0;
    uint64_t from = 0;    // the cycle it went up
    uint32_t raised = 0;  // the address of the block that raised it
};

struct Statistics {
    uint64_t instructions = 0;
    uint64_t exceptions = 0;
    uint64_t context_checks = 0;  // task resumes compared with their switch-out
    uint64_t deferred_inside_it = 0;  // blocks inside an IT block where a due service waited
    MaskStretch longest_primask;      // PRIMASK set: every exception of configurable priority
    MaskStretch longest_basepri;      // BASEPRI non-zero: the kernel's tick and switch, at least
};

// Loads the image onto the board (power_up() must have run) and takes the reset: SP from
// vector word 0, PC from word 1. From here on run_until() executes the image. False with
// `error` when the image cannot run here.
bool boot_image(const std::string& elf_path, const EngineOptions& options, std::string& error);

Statistics statistics();
// Forgets the masks' longest stretches so far, so that what follows is measured alone (not the
// start-up, which holds the kernel's mask up until the scheduler starts).
void restart_mask_statistics();
// The word at `address` in flash or SRAM as the image sees it now; empty elsewhere.
std::optional<uint32_t> read_word(uint32_t address);
const std::vector<ExceptionEvent>& exception_log();

// One line per stack (each task's, the main stack): the deepest use in bytes of its size.
std::string stack_report();

}  // namespace sim::emu
