#include "sim/emu/thumb_timing.h"

namespace sim::emu {
namespace {

enum class Access { None, Load, Store };

struct Instruction {
    uint32_t cycles;  // for a load: not counting the pipelining with a load before it
    Access access = Access::None;
    bool masks = false;
};

unsigned registers_in(uint32_t list) { return static_cast<unsigned>(__builtin_popcount(list)); }

Instruction load() { return {2, Access::Load}; }
Instruction store() { return {1, Access::Store}; }

Instruction decode16(uint16_t hw)
{
    if ((hw & 0xF800) == 0x4800)  // LDR (literal)
        return load();
    if ((hw & 0xF000) == 0x5000)  // register offset: STR, STRH, STRB, then the loads
        return ((hw >> 9) & 7) >= 3 ? load() : store();
    if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 || (hw & 0xF000) == 0x9000)
        return (hw & 0x0800) ? load() : store();  // immediate offset, half-word, SP-relative
    if ((hw & 0xFE00) == 0xB400)  // PUSH
        return {1 + registers_in(hw & 0x1FF), Access::Store};
    if ((hw & 0xFE00) == 0xBC00)  // POP (with PC: the refill comes from the branch)
        return {1 + registers_in(hw & 0x1FF), Access::Load};
    if ((hw & 0xF000) == 0xC000)  // STM, LDM
        return {1 + registers_in(hw & 0xFF), (hw & 0x0800) ? Access::Load : Access::Store};
    if ((hw & 0xFFEC) == 0xB660)  // CPSIE, CPSID
        return {1, Access::None, true};
    return {1};  // data processing, MUL, compares, branches not taken, hints
}

Instruction decode32(uint16_t hw1, uint16_t hw2)
{
    switch ((hw1 >> 11) & 3) {
    case 1:
        if ((hw1 & 0xFE40) == 0xE800 || (hw1 & 0xFE40) == 0xE900)  // LDM, STM
            return {1 + registers_in(hw2), (hw1 & 0x0010) ? Access::Load : Access::Store};
        if ((hw1 & 0xFE40) == 0xE840 || (hw1 & 0xFE40) == 0xE940) {
            if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000)
                return {2, Access::Load};  // TBB, TBH: the refill comes from the branch
            const bool dual = (hw1 & 0x0120) != 0;  // LDRD/STRD: P or W set
            return {dual ? 3u : 2u, (hw1 & 0x0010) ? Access::Load : Access::Store};
        }
        return {1};  // data processing (shifted register), coprocessor
    case 2:
        if (!(hw2 & 0x8000))
            return {1};  // data processing (immediate)
        if ((hw1 & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000)
            return {1, Access::None, true};  // MSR
        if (hw1 == 0xF3BF && (hw2 & 0xFFF0) == 0x8F60)
            return {1 + kBranchRefill};  // ISB flushes the pipeline
        return {1};  // B, BL (refill when taken), MRS, DSB, DMB, hints
    default:
        if ((hw1 & 0xFE00) == 0xF800)  // single loads and stores
            return (hw1 & 0x0010) ? load() : store();
        if ((hw1 & 0xFF80) == 0xFB00)  // MUL 1, MLA/MLS 2
            return {((hw2 >> 12) & 0xF) == 0xF ? 1u : 2u};
        if ((hw1 & 0xFF80) == 0xFB80) {
            const unsigned op = (hw1 >> 4) & 7;
            if (op == 1 || op == 3)
                return {6};  // SDIV, UDIV: 2 to 12 with early termination
            return {op >= 4 ? 5u : 4u};  // long multiply (accumulating: one more)
        }
        return {1};  // data processing (register), coprocessor
    }
}

bool is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// IT with a non-zero mask (a zero mask is one of the hints): the instructions it makes
// conditional, one to four, from the mask's lowest set bit.
unsigned it_length(uint16_t hw)
{
    if ((hw & 0xFF00) != 0xBF00 || (hw & 0xF) == 0)
        return 0;
    return 4u - static_cast<unsigned>(__builtin_ctz(hw & 0xFu));
}

}  // namespace

BlockTiming time_block(const uint8_t* code, size_t size)
{
    BlockTiming timing;
    Access previous = Access::None;
    unsigned it_left = 0;
    for (size_t at = 0; at + 2 <= size;) {
        const uint16_t hw = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        if (it_left > 0)
            --it_left;
        if (const unsigned length = it_length(hw))
            it_left = length;
        Instruction insn;
        if (is_32bit(hw) && at + 4 <= size) {
            const uint16_t hw2 = static_cast<uint16_t>(code[at + 2] | (code[at + 3] << 8));
            insn = decode32(hw, hw2);
            at += 4;
        } else {
            insn = decode16(hw);
            at += 2;
        }
        // A load right after a load pipelines with it.
        if (insn.access == Access::Load && previous == Access::Load && insn.cycles == 2)
            insn.cycles = 1;
        timing.cycles += insn.cycles;
        timing.instructions += 1;
        timing.masks = timing.masks || insn.masks;
        previous = insn.access;
    }
    timing.it_open = static_cast<uint8_t>(it_left);
    return timing;
}

}  // namespace sim::emu
