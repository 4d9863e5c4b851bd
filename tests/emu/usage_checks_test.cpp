// The instructions of a block whose operands may take a UsageFault, where the engine may
// check them, and the faults their operands give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/emu/usage_checks.h"

namespace {

using sim::emu::UsageCheck;

// Halfwords are laid out low byte first, so the offsets in the checks count bytes: an instruction
// after one 16-bit instruction is at 2.
std::vector<UsageCheck> checks(const std::vector<uint16_t>& halfwords)
{
    std::vector<uint8_t> bytes;
    for (uint16_t hw : halfwords) {
        bytes.push_back(static_cast<uint8_t>(hw));
        bytes.push_back(static_cast<uint8_t>(hw >> 8));
    }
    return sim::emu::usage_checks(bytes.data(), bytes.size());
}

struct Case {
    const char* what;
    std::vector<uint16_t> code;
    uint32_t offset;  // of the one check expected
    sim::emu::UsageCheckKind kind;
    const char* mnemonic;
    // The number of the address's base register, or of the divisor for a divide: udiv r0, r3, r0
    // gives 0 and sdiv r7, r3, r6 gives 6.
    uint8_t base;
    // True when the registers as they are at the block's start already decide the check, so that
    // nothing earlier in the block can change its outcome.
    bool at_block_start;
};

class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, FindsTheCheckAndWhetherItsOperandsHoldAtTheBlockStart)
{
    const Case& c = GetParam();
    // Other instructions of the block may have checks of their own, such as the ldmia ahead of an
    // stmia, so only those with the expected mnemonic are kept.
    std::vector<UsageCheck> found;
    for (const UsageCheck& check : checks(c.code))
        if (check.mnemonic == std::string(c.mnemonic))
            found.push_back(check);
    // Must stop the test on a mismatch, as found[0] is read below.
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].offset, c.offset) << c.what;
    EXPECT_EQ(found[0].kind, c.kind) << c.what;
    EXPECT_EQ(found[0].base, c.base) << c.what;
    EXPECT_EQ(found[0].at_block_start, c.at_block_start) << c.what;
}

using sim::emu::kCheckDivide;
using sim::emu::kCheckMultiple;
using sim::emu::kCheckSingle;

// What comes before the access decides the last field. A write-back of two registers moves r1 by 8
// and leaves its word alignment as it was, so the check still holds at the start; a base loaded
// from memory may be anything, so it does not. A changed index also gives false, even where lsl #2
// makes the step 4 bytes, and so does an IT, whose condition is not known at the start. Cases are
// named by index because their labels hold characters gtest does not take in a test name.
INSTANTIATE_TEST_SUITE_P(
    UsageChecks, Decoding,
    ::testing::Values(
        Case{"ldrd r0, r3, [r0]", {0xE9D0, 0x0300}, 0, kCheckMultiple, "LDRD", 0, true},
        Case{"ldr r0, [pc, #8]; ldrd r0, r3, [r0]: the base loaded before", {0x4802, 0xE9D0, 0x0300}, 2,
             kCheckMultiple, "LDRD", 0, false},
        Case{"movs r2, #1; stmia r1!, {r2, r3}", {0x2201, 0xC10C}, 2, kCheckMultiple, "STM", 1, true},
        Case{"ldmia r1!, {r2, r3}; stmia r1!, {r2, r3}: the base written back", {0xC90C, 0xC10C}, 2, kCheckMultiple,
             "STM", 1, true},
        Case{"ldmia r1, {r1, r2}; stmia r1!, {r2, r3}: the base loaded", {0xC906, 0xC10C}, 2, kCheckMultiple, "STM",
             1, false},
        Case{"ldr r0, [r0, #0]", {0x6800}, 0, kCheckSingle, "LDR", 0, true},
        Case{"str r0, [sp, #0]", {0x9000}, 0, kCheckSingle, "STR", 13, true},
        Case{"mov sp, r0; str r0, [sp, #0]: SP written before", {0x4685, 0x9000}, 2, kCheckSingle, "STR", 13, false},
        Case{"sub sp, #8; str r0, [sp, #0]: SP moved by a multiple of 4", {0xB082, 0x9000}, 2, kCheckSingle, "STR",
             13, true},
        Case{"str.w r5, [r6, r4, lsl #2]", {0xF846, 0x5024}, 0, kCheckSingle, "STR", 6, true},
        Case{"adds r4, #1; str.w r5, [r6, r4, lsl #2]: the index moved before", {0x3401, 0xF846, 0x5024}, 2,
             kCheckSingle, "STR", 6, false},
        Case{"it eq; ldreq r0, [r1]: conditional", {0xBF08, 0x6808}, 2, kCheckSingle, "LDR", 1, false},
        Case{"ldrh r0, [r2, #2]", {0x8850}, 0, kCheckSingle, "LDRH", 2, true},
        Case{"udiv r0, r3, r0", {0xFBB3, 0xF0F0}, 0, kCheckDivide, "UDIV", 0, true},
        Case{"sdiv r7, r3, r6", {0xFB93, 0xF7F6}, 0, kCheckDivide, "SDIV", 6, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// A byte has no alignment to break, and a literal load adds a multiple of 4 to the PC rounded down
// to a word.
TEST(UsageChecks, ByteAccessesAndLiteralWordLoadsNeedNoCheck)
{
    EXPECT_TRUE(checks({0x7808, 0x7008, 0x4802}).empty()) << "ldrb, strb, ldr literal";
}

// The low two bits of SP read as zero and these offsets are whole words, so the addresses are
// word-aligned whatever the block did before.
TEST(UsageChecks, MultiplesThroughTheStackPointerNeedNoCheck)
{
    // push {r0-r6, lr}; pop {r4, pc}; strd r0, r1, [sp, #8]; push.w {r4-r11, lr}
    EXPECT_TRUE(checks({0xB57F, 0xBD10, 0xE9CD, 0x0102, 0xE92D, 0x4FF0}).empty());
}

TEST(UsageChecks, OperandsDecideTheFault)
{
    // Indexed by register number, as the check's base is.
    uint32_t r[16] = {};
    const UsageCheck ldrd = checks({0xE9D0, 0x0300})[0];
    r[0] = 0x10000200;
    EXPECT_EQ(sim::emu::usage_fault(ldrd, 0x388, r), "");
    // A multiple of 2 but not of 4: LDRD needs a whole word's alignment.
    r[0] = 0x1000020A;
    EXPECT_EQ(sim::emu::usage_fault(ldrd, 0x388, r), "UsageFault (UNALIGNED): LDRD at 0x1000020A, not word-aligned");

    const UsageCheck ldrh = checks({0x8850})[0];  // ldrh r0, [r2, #2]
    // The offset counts too: 0x10000101 + 2 is the odd 0x10000103, which the message gives instead
    // of the base.
    r[2] = 0x10000101;
    EXPECT_NE(sim::emu::usage_fault(ldrh, 0x388, r).find("LDRH at 0x10000103"), std::string::npos);
    r[2] = 0x10000102;
    EXPECT_EQ(sim::emu::usage_fault(ldrh, 0x388, r), "");

    const UsageCheck udiv = checks({0xFBB3, 0xF0F0})[0];
    // r3, the dividend, stays 0 throughout; the divisor alone decides.
    r[0] = 3;
    EXPECT_EQ(sim::emu::usage_fault(udiv, 0x388, r), "");
    r[0] = 0;
    EXPECT_NE(sim::emu::usage_fault(udiv, 0x388, r).find("division by zero"), std::string::npos);
}

// Multiples are checked with both trap bits clear, since the core faults them unaligned
// regardless. Bit 3 (0x8, UNALIGN_TRP) adds single accesses and bit 4 (0x10, DIV_0_TRP) adds
// divides; 0x200 is STKALIGN and adds none.
TEST(UsageChecks, TheTrapBitsOfCcrAddTheirKinds)
{
    EXPECT_EQ(sim::emu::active_usage_checks(0x200), kCheckMultiple);
    EXPECT_EQ(sim::emu::active_usage_checks(0x208), kCheckMultiple | kCheckSingle);
    EXPECT_EQ(sim::emu::active_usage_checks(0x210), kCheckMultiple | kCheckDivide);
}

}  // namespace
