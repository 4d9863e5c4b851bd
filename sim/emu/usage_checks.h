// The Cortex-M3's UsageFaults that depend on operands, which the emulator does not take:
// LDRD, STRD, LDM and STM at an address not word-aligned (always), any other word or
// half-word load or store at an unaligned address (with CCR.UNALIGN_TRP), and SDIV or UDIV
// by zero (with CCR.DIV_0_TRP). The core keeps bits [1:0] of SP zero, so PUSH, POP and the
// multiples and duals through SP (word offsets) are always aligned and need no check.
//
// A translated block is decoded once for the instructions that may fault so. Where an
// instruction's operands are what they were at the block's start (no instruction before it
// in the block may write them, none of it conditional), the engine checks them there; any
// other, and any found to fault, gets an instruction hook that checks it exactly before it
// executes. A change of CCR holds from the next block on: the firmware follows it with an
// ISB, as the architecture asks, which ends the block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim::emu {

enum UsageCheckKind : uint8_t {
    kCheckMultiple = 1,  // LDRD, STRD, LDM, STM: word alignment, always checked
    kCheckSingle = 2,    // LDR, STR, LDRH, STRH, LDRSH: their size's alignment, under UNALIGN_TRP
    kCheckDivide = 4,    // SDIV, UDIV: a zero divisor, under DIV_0_TRP
};

constexpr uint8_t kNoRegister = 0xFF;

struct UsageCheck {
    uint32_t offset = 0;  // from the block's start
    UsageCheckKind kind = kCheckMultiple;
    uint8_t base = 0;     // the address's base register (15: the aligned PC); the divisor
    uint8_t index = kNoRegister;  // a register offset, shifted left by `shift`
    uint8_t shift = 0;
    uint8_t bytes = 4;      // the alignment the access needs
    int32_t immediate = 0;  // added to the base (0 when post-indexed)
    bool at_block_start = false;  // its operands hold at the block's start
    bool hooked = false;          // the engine checks it with an instruction hook
    const char* mnemonic = "";
};

// The checks of a block of Thumb code, `size` bytes.
std::vector<UsageCheck> usage_checks(const uint8_t* code, size_t size);
// Bit set of the kinds in `checks`.
uint8_t usage_check_kinds(const std::vector<UsageCheck>& checks);

// The kinds the core checks now, from CCR.
uint8_t active_usage_checks(uint32_t ccr);

// The registers a check reads, as a bit set (r0 bit 0); the PC is the instruction's own.
uint16_t usage_check_reads(const UsageCheck& check);

// Whether `check` faults with these register values (r0-r14 by number), and why.
bool usage_faults(const UsageCheck& check, uint32_t instruction_address, const uint32_t* registers);
std::string usage_fault(const UsageCheck& check, uint32_t instruction_address, const uint32_t* registers);

}  // namespace sim::emu
