#include "sim/emu/usage_checks.h"

#include <stdio.h>

namespace sim::emu {
namespace {

constexpr uint8_t kSp = 13;
constexpr uint8_t kPc = 15;

uint16_t bit(unsigned reg) { return static_cast<uint16_t>(1u << reg); }

// An instruction as far as the checks need it: the check it needs, if any, and every
// register it may write (a superset: any field that names a register in a writing form),
// with those it only moves by a multiple of 4 (a write-back of a load or store multiple or
// dual, SP's 16-bit ADD and SUB), which keeps their alignment.
struct Decoded {
    bool checked = false;
    UsageCheck check;
    uint16_t writes = 0;
    uint16_t keeps_alignment = 0;
    unsigned it_length = 0;  // an IT instruction: how many it makes conditional
};

UsageCheck multiple(uint8_t base, const char* mnemonic)
{
    UsageCheck c;
    c.kind = kCheckMultiple;
    c.base = base;
    c.mnemonic = mnemonic;
    return c;
}

UsageCheck single(uint8_t base, uint8_t bytes, int32_t immediate, const char* mnemonic)
{
    UsageCheck c;
    c.kind = kCheckSingle;
    c.base = base;
    c.bytes = bytes;
    c.immediate = immediate;
    c.mnemonic = mnemonic;
    return c;
}

// The registers a 16-bit instruction may write, by its encoding's class.
uint16_t written_by16(uint16_t hw)
{
    const unsigned low = hw & 7;
    const unsigned high = (hw >> 8) & 7;
    if (hw < 0x2000)
        return bit(low);  // shifts, ADD and SUB of three operands
    if (hw < 0x4000)
        return bit(high);  // MOV, CMP, ADD, SUB of an 8-bit immediate
    if (hw < 0x4400)
        return bit(low);  // data processing
    if (hw < 0x4800)
        return bit(((hw >> 4) & 8) | low);  // ADD, MOV of high registers (BX ends the block)
    if (hw < 0x5000)
        return bit(high);  // LDR (literal)
    if (hw < 0x9000)
        return bit(low);  // loads by register or immediate offset
    if (hw < 0xB000)
        return bit(high);  // SP-relative loads, ADR, ADD Rd, SP
    if (hw < 0xC000)  // ADD and SUB SP, PUSH, POP and its list, extends, REV
        return static_cast<uint16_t>(bit(kSp) | bit(low) | ((hw & 0xFE00) == 0xBC00 ? (hw & 0xFF) : 0));
    if (hw < 0xD000)  // STM, LDM: the base written back, the list loaded
        return static_cast<uint16_t>(bit(high) | ((hw & 0x0800) ? (hw & 0xFF) : 0));
    return 0;  // branches, SVC, UDF
}

Decoded decode16(uint16_t hw)
{
    Decoded d;
    const auto mid = static_cast<uint8_t>((hw >> 3) & 7);
    const auto high = static_cast<uint8_t>((hw >> 8) & 7);
    d.writes = written_by16(hw);
    if ((hw & 0xFF00) == 0xB000 || (hw & 0xF600) == 0xB400)
        d.keeps_alignment = bit(kSp);  // ADD and SUB SP of imm7 * 4, PUSH, POP
    if ((hw & 0xF000) == 0xC000 && !((hw & 0x0800) && (hw & bit(high))))
        d.keeps_alignment = bit(high);  // the base written back, unless loaded
    if ((hw & 0xF000) == 0x5000) {  // register offset
        static const char* const kNames[8] = {"STR", "STRH", "", "", "LDR", "LDRH", "", "LDRSH"};
        static const uint8_t kBytes[8] = {4, 2, 0, 0, 4, 2, 0, 2};
        const unsigned op = (hw >> 9) & 7;
        if (kBytes[op]) {
            d.checked = true;
            d.check = single(mid, kBytes[op], 0, kNames[op]);
            d.check.index = static_cast<uint8_t>((hw >> 6) & 7);
        }
    } else if ((hw & 0xF000) == 0x6000) {  // word, immediate offset
        d.checked = true;
        d.check = single(mid, 4, static_cast<int32_t>(((hw >> 6) & 0x1F) * 4), (hw & 0x0800) ? "LDR" : "STR");
    } else if ((hw & 0xF000) == 0x8000) {  // half-word, immediate offset
        d.checked = true;
        d.check = single(mid, 2, static_cast<int32_t>(((hw >> 6) & 0x1F) * 2), (hw & 0x0800) ? "LDRH" : "STRH");
    } else if ((hw & 0xF000) == 0x9000) {  // SP-relative
        d.checked = true;
        d.check = single(kSp, 4, static_cast<int32_t>((hw & 0xFF) * 4), (hw & 0x0800) ? "LDR" : "STR");
    } else if ((hw & 0xF000) == 0xC000) {  // STM, LDM: the base written back, the list loaded
        d.checked = true;
        d.check = multiple(high, (hw & 0x0800) ? "LDM" : "STM");
    } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) {
        d.it_length = 4u - static_cast<unsigned>(__builtin_ctz(hw & 0xFu));
    }
    return d;
}

Decoded decode32(uint16_t hw1, uint16_t hw2)
{
    Decoded d;
    const auto rn = static_cast<uint8_t>(hw1 & 0xF);
    d.writes = static_cast<uint16_t>(bit(rn) | bit((hw2 >> 12) & 0xF) | bit((hw2 >> 8) & 0xF));
    const bool load = (hw1 & 0x0010) != 0;
    const bool write_back = (hw1 & 0x0020) != 0;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM, and PUSH and POP of more than the low registers
        d.checked = rn != kSp;
        d.check = multiple(rn, load ? "LDM" : "STM");
        d.writes = static_cast<uint16_t>((write_back ? bit(rn) : 0) | (load ? hw2 : 0));
        if (write_back && !(load && (hw2 & bit(rn))))
            d.keeps_alignment = bit(rn);
    } else if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0 && rn != kPc) {  // LDRD, STRD
        d.checked = rn != kSp;
        const uint16_t loaded = load ? static_cast<uint16_t>(bit((hw2 >> 12) & 0xF) | bit((hw2 >> 8) & 0xF)) : 0;
        d.writes = static_cast<uint16_t>((write_back ? bit(rn) : 0) | loaded);
        if (write_back && !(loaded & bit(rn)))
            d.keeps_alignment = bit(rn);
        const int32_t imm = static_cast<int32_t>((hw2 & 0xFF) * 4);
        const bool pre = (hw1 & 0x0100) != 0;
        d.check = multiple(rn, load ? "LDRD" : "STRD");
        d.check.immediate = pre ? ((hw1 & 0x0080) ? imm : -imm) : 0;
    } else if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
        const unsigned size = (hw1 >> 5) & 3;
        const auto rt = static_cast<uint8_t>((hw2 >> 12) & 0xF);
        const bool hint = size == 1 && load && rt == kPc;
        if ((size == 1 || size == 2) && !hint) {
            const bool sign = (hw1 & 0x0100) != 0;
            const char* name = size == 2 ? (load ? "LDR" : "STR") : load ? (sign ? "LDRSH" : "LDRH") : "STRH";
            const auto bytes = static_cast<uint8_t>(size == 2 ? 4 : 2);
            d.checked = true;
            if (rn == kPc) {  // literal
                const auto imm = static_cast<int32_t>(hw2 & 0xFFF);
                d.check = single(kPc, bytes, (hw1 & 0x0080) ? imm : -imm, name);
            } else if (hw1 & 0x0080) {
                d.check = single(rn, bytes, static_cast<int32_t>(hw2 & 0xFFF), name);
            } else if (hw2 & 0x0800) {  // 8-bit immediate: P U W
                const auto imm = static_cast<int32_t>(hw2 & 0xFF);
                const bool pre = (hw2 & 0x0400) != 0;
                d.check = single(rn, bytes, pre ? ((hw2 & 0x0200) ? imm : -imm) : 0, name);
            } else {
                d.check = single(rn, bytes, 0, name);
                d.check.index = static_cast<uint8_t>(hw2 & 0xF);
                d.check.shift = static_cast<uint8_t>((hw2 >> 4) & 3);
            }
        }
    } else if (((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) && (hw2 & 0x00F0) == 0x00F0) {
        d.checked = true;
        d.check.kind = kCheckDivide;
        d.check.base = static_cast<uint8_t>(hw2 & 0xF);
        d.check.mnemonic = (hw1 & 0x0020) ? "UDIV" : "SDIV";
    }
    return d;
}

bool is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::vector<UsageCheck> usage_checks(const uint8_t* code, size_t size)
{
    std::vector<UsageCheck> out;
    uint16_t written = 0;    // by the instructions before, in this block
    uint16_t misaligned = 0;  // of those, perhaps to another alignment
    unsigned conditional = 0;
    for (size_t at = 0; at + 2 <= size;) {
        const uint16_t hw = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        Decoded d;
        const size_t offset = at;
        if (is_32bit(hw) && at + 4 <= size) {
            d = decode32(hw, static_cast<uint16_t>(code[at + 2] | (code[at + 3] << 8)));
            at += 4;
        } else {
            d = decode16(hw);
            at += 2;
        }
        if (d.checked) {
            UsageCheck c = d.check;
            c.offset = static_cast<uint32_t>(offset);
            const uint16_t reads = static_cast<uint16_t>(bit(c.base) | (c.index != kNoRegister ? bit(c.index) : 0));
            // An alignment holds through moves by multiples of 4; a divisor only unwritten.
            const uint16_t changed = c.kind == kCheckDivide ? written : misaligned;
            c.at_block_start = conditional == 0 && (reads & changed) == 0;
            out.push_back(c);
        }
        written |= d.writes;
        misaligned |= static_cast<uint16_t>(d.writes & ~d.keeps_alignment);
        if (conditional > 0)
            --conditional;
        if (d.it_length)
            conditional = d.it_length;
    }
    return out;
}

uint8_t usage_check_kinds(const std::vector<UsageCheck>& checks)
{
    uint8_t kinds = 0;
    for (const UsageCheck& c : checks)
        kinds |= c.kind;
    return kinds;
}

uint8_t active_usage_checks(uint32_t ccr)
{
    return static_cast<uint8_t>(kCheckMultiple | ((ccr & (1u << 3)) ? kCheckSingle : 0) |
                                ((ccr & (1u << 4)) ? kCheckDivide : 0));
}

uint16_t usage_check_reads(const UsageCheck& check)
{
    const uint16_t index = check.index != kNoRegister ? bit(check.index) : 0;
    return static_cast<uint16_t>((check.base == kPc ? 0 : bit(check.base)) | index);
}

namespace {

uint32_t accessed_address(const UsageCheck& check, uint32_t instruction_address, const uint32_t* registers)
{
    const uint32_t base = check.base == kPc ? (instruction_address + 4) & ~3u : registers[check.base];
    const uint32_t offset =
        check.index != kNoRegister ? registers[check.index] << check.shift : static_cast<uint32_t>(check.immediate);
    return base + offset;
}

}  // namespace

bool usage_faults(const UsageCheck& check, uint32_t instruction_address, const uint32_t* registers)
{
    if (check.kind == kCheckDivide)
        return registers[check.base] == 0;
    return accessed_address(check, instruction_address, registers) % check.bytes != 0;
}

std::string usage_fault(const UsageCheck& check, uint32_t instruction_address, const uint32_t* registers)
{
    if (!usage_faults(check, instruction_address, registers))
        return {};
    if (check.kind == kCheckDivide)
        return std::string("UsageFault (DIVBYZERO): division by zero, ") + check.mnemonic + " with CCR.DIV_0_TRP set";
    return std::string("UsageFault (UNALIGNED): ") + check.mnemonic + " at " +
           hex(accessed_address(check, instruction_address, registers)) +
           (check.kind == kCheckMultiple ? ", not word-aligned" : ", not aligned, with CCR.UNALIGN_TRP set");
}

}  // namespace sim::emu
