// The boot ROM's IAP entry on the emulated engine (tests/emu/images/flash.cpp): the image
// calls the real address; the statuses, the time the calls take and what flash holds after.
// One image per program: CORVANE_FLASH_COMMANDS_IMAGE or CORVANE_FLASH_RAM_TICKS_IMAGE.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"
#include "sim/periph/flash.h"

namespace {

// One boot serves the whole suite: the image runs once for 400 ms, and each test then only reads
// what it left in SRAM, in flash and in the trace. The tests can therefore run in any order.
class FlashImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(image_.load(kImage, error_)) << error_;
        sim::power_up();
        ASSERT_TRUE(sim::emu::boot_image(kImage, {}, error_)) << error_;
        sim::run_until(sim::cycles_from_ms(400));
    }

    // Runs before each test, so a fault or an unfinished image fails it with the reason instead of
    // with wrong values.
    void SetUp() override
    {
        const sim::Fault* fault = sim::current_fault();
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
        ASSERT_EQ(word("g_flash_done"), 1u) << "the image went through its calls";
    }

    // Finds the variable by its symbol and reads the word 4 * index bytes on. An unknown name
    // fails the expectation and gives 0, so the test goes on.
    static uint32_t word(const char* name, uint32_t index = 0)
    {
        const auto symbol = image_.find(name);
        EXPECT_TRUE(symbol) << name;
        return symbol ? sim::emu::read_word(symbol->address + 4 * index).value_or(0) : 0;
    }

    // How long P0.7 was high each time.
    static std::vector<uint64_t> busy_lengths()
    {
        std::vector<uint64_t> out;
        // 0 means no rise seen yet, so a low level recorded before the first rise gives no length.
        uint64_t rose = 0;
        for (const sim::trace::Record& r : sim::trace::records()) {
            if (r.kind != sim::trace::Kind::Pin || r.name != "P0.7")
                continue;
            if (r.level)
                rose = r.cycle;
            else if (rose)
                out.push_back(r.cycle - rose);
        }
        return out;
    }

#if defined(CORVANE_FLASH_COMMANDS_IMAGE)
    static constexpr const char* kImage = CORVANE_FLASH_COMMANDS_IMAGE;
#else
    static constexpr const char* kImage = CORVANE_FLASH_RAM_TICKS_IMAGE;
#endif
    static inline sim::emu::ElfImage image_;
    static inline std::string error_;
};

#if defined(CORVANE_FLASH_COMMANDS_IMAGE)

TEST_F(FlashImage, EachCallGivesItsStatus)
{
    // Indexed as the image's commands() fills g_flash_status, so the order here must follow its
    // calls.
    const uint32_t expected[] = {
        0,  // part ID
        0,  // prepare
        0,  // erase
        0,  // prepare
        0,  // copy RAM to flash
        0,  // compare
        8,  // blank check: SECTOR_NOT_BLANK
    };
    for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        EXPECT_EQ(word("g_flash_status", i), expected[i]) << "call " << i;
    EXPECT_EQ(word("g_flash_part_id"), 0x26013F37u);
    // The sector starts with the programmed word 0x03020100, so the first word that is not blank
    // is at offset 0.
    EXPECT_EQ(word("g_flash_blank_offset"), 0u);
}

TEST_F(FlashImage, TheProgrammedBytesAreInFlashAndTheImageReadsThemThere)
{
    // The word at 0x78004 holds the bytes 4, 5, 6 and 7, lowest first.
    EXPECT_EQ(word("g_flash_word"), 0x07060504u);
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(sim::flash::bytes()[0x78000 + i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(sim::flash::bytes()[0x78000 + 512], 0xFF);
    EXPECT_EQ(sim::flash::erase_counts()[29], 1u);
}

TEST_F(FlashImage, AnEraseLasts100MsAndAProgrammeAMillisecondPer256Bytes)
{
    const std::vector<uint64_t> lengths = busy_lengths();
    // One pulse for the erase, then one for the programme of 512 bytes, 2 * 256, hence 2 ms. The
    // 500 cycles allow for the pin writes and the call around each.
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_GE(lengths[0], sim::cycles_from_ms(100));
    EXPECT_LT(lengths[0], sim::cycles_from_ms(100) + 500);
    EXPECT_GE(lengths[1], sim::cycles_from_ms(2));
    EXPECT_LT(lengths[1], sim::cycles_from_ms(2) + 500);
}

TEST_F(FlashImage, TheRomLeavesItsWorkingWordsInTheTopOfLocalSram)
{
    EXPECT_EQ(sim::emu::read_word(0x10007FE0).value_or(0), 53u) << "the last command, a blank check";
    // 0x10007FE0 + 5 * 4 = 0x10007FF4.
    EXPECT_EQ(sim::emu::read_word(0x10007FF4).value_or(0), 8u) << "and its status, after the five command words";
}

#else

TEST_F(FlashImage, InterruptsFromAVectorTableAndHandlerInSramRunDuringAnErase)
{
    // The erase need not start on a tick, so the count may be one off 100.
    EXPECT_GE(word("g_ticks_during_erase"), 99u) << "a tick a millisecond for 100 ms";
    EXPECT_LE(word("g_ticks_during_erase"), 101u);
}

#endif

}  // namespace
