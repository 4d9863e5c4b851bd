// CCR as after reset (tests/emu/images/usage_traps_off.cpp): it reads STKALIGN alone, keeps
// what is written to it, and with the trap bits clear the emulated core loads and stores
// words at unaligned addresses and divides by zero to 0, as the chip does.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"

namespace {

class UsageTrapsOff : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(image_.load(CORVANE_USAGE_TRAPS_OFF_IMAGE, error)) << error;
        sim::power_up();
        ASSERT_TRUE(sim::emu::boot_image(CORVANE_USAGE_TRAPS_OFF_IMAGE, {}, error)) << error;
        sim::run_until(sim::cycles_from_ms(5));
    }

    static uint32_t word_of(const char* name, uint32_t offset = 0)
    {
        const auto symbol = image_.find(name);
        EXPECT_TRUE(symbol) << name;
        const auto word = symbol ? sim::emu::read_word(symbol->address + offset) : std::nullopt;
        EXPECT_TRUE(word) << name;
        return word.value_or(0);
    }

    void SetUp() override
    {
        const sim::Fault* fault = sim::current_fault();
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
        ASSERT_EQ(word_of("g_done"), 1u) << "the image ran to its end";
    }

    static sim::emu::ElfImage image_;
};

sim::emu::ElfImage UsageTrapsOff::image_;

TEST_F(UsageTrapsOff, CcrReadsStackAlignmentAtResetAndKeepsWhatIsWritten)
{
    EXPECT_EQ(word_of("g_ccr_at_reset"), 0x200u) << "STKALIGN";
    EXPECT_EQ(word_of("g_ccr_with_traps"), 0x218u) << "UNALIGN_TRP and DIV_0_TRP kept";
    EXPECT_EQ(word_of("g_ccr_cleared"), 0x200u);
}

TEST_F(UsageTrapsOff, UnalignedWordAndHalfWordAccessesRun)
{
    EXPECT_EQ(word_of("g_unaligned_word"), 0x55443322u) << "the four bytes from g_bytes + 1";
    EXPECT_EQ(word_of("g_unaligned_half"), 0x5544u) << "the two bytes from g_bytes + 3";
    // 0xA1B2C3D4 at g_stored + 1: bytes D4 C3 B2 A1 from the second on.
    EXPECT_EQ(word_of("g_stored") & 0xFFFFFF00u, 0xB2C3D400u);
    EXPECT_EQ(word_of("g_stored", 4) & 0xFFu, 0xA1u);
}

TEST_F(UsageTrapsOff, DivisionByZeroGivesZero)
{
    EXPECT_EQ(word_of("g_unsigned_quotient"), 0u);
    EXPECT_EQ(word_of("g_signed_quotient"), 0u);
}

}  // namespace
