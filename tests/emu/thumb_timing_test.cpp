// Cycle counts of Thumb-2 code by instruction class.
#include <gtest/gtest.h>

#include <vector>

#include "sim/emu/thumb_timing.h"

namespace {

using sim::emu::BlockTiming;
using sim::emu::kBranchRefill;
using sim::emu::time_block;

// Each halfword goes in low byte first, as Thumb code lies in memory: 0x9301 becomes 01 93. A
// 32-bit instruction is given as two entries, its leading halfword first.
BlockTiming timing(const std::vector<uint16_t>& halfwords)
{
    std::vector<uint8_t> bytes;
    for (uint16_t hw : halfwords) {
        bytes.push_back(static_cast<uint8_t>(hw));
        bytes.push_back(static_cast<uint8_t>(hw >> 8));
    }
    return time_block(bytes.data(), bytes.size());
}

TEST(ThumbTiming, TheDelayLoopTakesFourteenCyclesAPass)
{
    // Utils_delayMs at -Os: two blocks, each ending in a taken branch.
    const BlockTiming head = timing({0x9301, 0x9b01, 0x4283, 0xd301});  // str, ldr, cmp, bcc
    const BlockTiming tail = timing({0xbf00, 0x9b01, 0x3301, 0xe7f5});  // nop, ldr, adds, b
    EXPECT_EQ(head.instructions + tail.instructions, 8u);
    // A block's cycles leave out the refill of the branch that ends it, so it is added here once
    // for each of the two taken branches.
    EXPECT_EQ(head.cycles + tail.cycles + 2 * kBranchRefill, 14u);
}

struct Case {
    const char* what;
    std::vector<uint16_t> code;
    uint32_t cycles;
    // Set for the cases that write an interrupt mask, BASEPRI or PRIMASK.
    bool masks;
};

class Classes : public ::testing::TestWithParam<Case> {};

TEST_P(Classes, AreCharged)
{
    const BlockTiming t = timing(GetParam().code);
    EXPECT_EQ(t.cycles, GetParam().cycles) << GetParam().what;
    EXPECT_EQ(t.masks, GetParam().masks) << GetParam().what;
}

// Load and store multiples cost one cycle plus one a register: push {r4-r7, lr} moves 5 and takes
// 6. A lone load takes 2, and one right after it adds 1, hence 3 for the pair. The pop into pc and
// the bl are charged without a refill, while isb has it in its own count.
INSTANTIATE_TEST_SUITE_P(
    ThumbTiming, Classes,
    ::testing::Values(Case{"adds", {0x3301}, 1, false},
                      Case{"ldr after ldr pipelines", {0x6801, 0x6842}, 3, false},
                      Case{"str", {0x6001}, 1, false},
                      Case{"push {r4-r7, lr}", {0xb5f0}, 6, false},
                      Case{"pop {r4, pc}", {0xbd10}, 3, false},
                      Case{"stmdb r0!, {r4-r11}", {0xe920, 0x0ff0}, 9, false},
                      Case{"ldmia r0!, {r4-r11}", {0xe8b0, 0x0ff0}, 9, false},
                      Case{"ldr.w r0, [r1, #4]", {0xf8d1, 0x0004}, 2, false},
                      Case{"mul", {0xfb00, 0xf001}, 1, false},
                      Case{"mla", {0xfb00, 0x2001}, 2, false},
                      Case{"udiv", {0xfbb0, 0xf0f1}, 6, false},
                      Case{"umull", {0xfba0, 0x0101}, 4, false},
                      Case{"msr basepri, r0", {0xf380, 0x8811}, 1, true},
                      Case{"cpsie i", {0xb662}, 1, true},
                      Case{"isb", {0xf3bf, 0x8f6f}, 1 + kBranchRefill, false},
                      Case{"bl", {0xf000, 0xf800}, 1, false}));

struct ItCase {
    const char* what;
    std::vector<uint16_t> code;
    // Instructions the IT still covers past the end of the code.
    unsigned left_open;
};

class ItBlocks : public ::testing::TestWithParam<ItCase> {};

TEST_P(ItBlocks, LeaveTheirRestToTheNextBlock)
{
    EXPECT_EQ(timing(GetParam().code).it_open, GetParam().left_open) << GetParam().what;
}

// The lowest set bit of the IT's low four bits gives its length: 0xbf04 ends in 0100, so it covers
// two instructions, and with one streq after it 1 stays open. The ldr.w counts once though it
// fills two halfwords. With those four bits zero, as in 0xbf00, the encoding is a hint and opens
// nothing.
INSTANTIATE_TEST_SUITE_P(
    ThumbTiming, ItBlocks,
    ::testing::Values(ItCase{"itt eq; streq: the moveq is in the next block", {0xbf04, 0x600a}, 1},
                      ItCase{"itt eq; streq; moveq: closed", {0xbf04, 0x600a, 0x2301}, 0},
                      ItCase{"itttt ne cut after the IT", {0xbf1f}, 4},
                      ItCase{"ite ne cut after the IT", {0xbf14}, 2},
                      ItCase{"it eq with a 32-bit ldr.w", {0xbf08, 0xf8d1, 0x0004}, 0},
                      ItCase{"nop (an IT's encoding with no mask)", {0xbf00}, 0},
                      ItCase{"no IT", {0x3301, 0x6001}, 0}));

}  // namespace
