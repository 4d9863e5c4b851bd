// Cycle counts of the Cortex-M3 for the emulated engine: each translated block of
// Thumb-2 code is decoded once and charged by instruction class (zero-wait-state timing
// of the processor's reference, with the flash accelerator folded into the refill).
//
// A block ends at its first branch. Its count takes every branch as not taken; a taken
// branch adds kBranchRefill, charged when the next block is not the fall-through.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim::emu {

// Pipeline refill of a taken branch. With it, the firmware's calibrated delay loop (8
// instructions, two taken branches) takes 14 cycles a pass, as on the board.
constexpr uint32_t kBranchRefill = 2;
// Exception entry (stacking, vector fetch) and return (unstacking).
constexpr uint32_t kExceptionEntryCycles = 12;
constexpr uint32_t kExceptionReturnCycles = 10;
// An IAP call that returns at once: the ROM's decoding of the command and its return, as
// a few dozen instructions.
constexpr uint32_t kIapCallCycles = 60;
constexpr uint32_t kIapCallInstructions = 40;

struct BlockTiming {
    uint32_t cycles = 0;
    uint32_t instructions = 0;
    bool masks = false;  // holds an MSR or a CPS: the execution priority may change in it
    // Instructions of an IT block that the next block still holds (counted from an IT in
    // this block only).
    uint8_t it_open = 0;
};

// `code` holds the block's `size` bytes of Thumb code.
BlockTiming time_block(const uint8_t* code, size_t size);

}  // namespace sim::emu
