// Code and a vector table in SRAM (tests/emu/images/ram_code.cpp): the engine takes SysTick
// through the table VTOR points at in SRAM, runs the handler and the function copied there,
// and both do their work.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"

namespace {

constexpr int kSysTick = 15;

uint32_t word_of(const sim::emu::ElfImage& image, const char* name)
{
    const auto symbol = image.find(name);
    EXPECT_TRUE(symbol) << name;
    const auto word = symbol ? sim::emu::read_word(symbol->address) : std::nullopt;
    EXPECT_TRUE(word) << name;
    return word.value_or(0);
}

TEST(RamCode, SysTickTakenFromAVectorTableInSramRunsAHandlerInSram)
{
    sim::emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(image.load(CORVANE_RAM_CODE_IMAGE, error)) << error;
    sim::power_up();
    sim::emu::EngineOptions options;
    options.log_exceptions = true;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_RAM_CODE_IMAGE, options, error)) << error;
    sim::run_until(sim::cycles_from_ms(50));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    const auto table = image.find("g_ram_vectors");
    ASSERT_TRUE(table);
    EXPECT_EQ(sim::cpu::vector_table(), table->address);
    size_t ticks = 0;
    for (const sim::emu::ExceptionEvent& e : sim::emu::exception_log())
        if (e.entry && e.exception == kSysTick)
            ++ticks;
    EXPECT_GT(ticks, 40u) << "a tick a millisecond since SysTick started";
    EXPECT_EQ(word_of(image, "g_ram_ticks"), ticks) << "each tick counted by the handler in SRAM";
    EXPECT_EQ(word_of(image, "g_ram_result"), 338'350u) << "1 + 4 + ... + 10000, from the function in SRAM";
}

}  // namespace
