// The kernel's mask on the real instructions: a task sends a line on UART1 inside a
// critical section several ticks long (tests/emu/images/critical_section.cpp). The
// UART's interrupts run inside it; each tick that falls due waits for its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"

namespace {

using sim::emu::ExceptionEvent;

constexpr int kSysTick = 15;
constexpr int kUart1 = 16 + 6;
constexpr uint8_t kKernelMask = 0x28;
constexpr uint64_t kTickCycles = 99'000;

uint16_t halfword_at(const sim::emu::ElfImage& image, uint32_t address)
{
    for (const sim::emu::Segment& s : image.segments())
        if (address - s.load_address + 1 < s.bytes.size())
            return static_cast<uint16_t>(s.bytes[address - s.load_address] |
                                         (s.bytes[address - s.load_address + 1] << 8));
    return 0;
}

TEST(KernelMask, DeviceInterruptsRunInsideACriticalSectionAndTheTickWaitsForItsEnd)
{
    sim::emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(image.load(CORVANE_CRITICAL_SECTION_IMAGE, error)) << error;
    sim::power_up();
    sim::emu::EngineOptions options;
    options.check_contexts = true;
    options.log_exceptions = true;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_CRITICAL_SECTION_IMAGE, options, error)) << error;
    sim::run_until(sim::cycles_from_ms(60));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    size_t uart_inside = 0;
    std::vector<ExceptionEvent> ticks;
    for (const ExceptionEvent& e : sim::emu::exception_log()) {
        if (!e.entry)
            continue;
        if (e.exception == kUart1 && e.thread && e.basepri == kKernelMask)
            ++uart_inside;
        if (e.exception == kSysTick)
            ticks.push_back(e);
    }
    EXPECT_GT(uart_inside, 40u) << "UART1's interrupts while the mask is up";

    ASSERT_GT(ticks.size(), 10u) << "(ticks that fall due while one waits are one pending tick)";
    size_t held = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        const ExceptionEvent& tick = ticks[i];
        ASSERT_EQ(tick.basepri, 0) << "a tick inside the critical section, at " << image.describe(tick.pc);
        if (!tick.held_by_mask)
            continue;
        ++held;
        // Taken at the instruction after the one that dropped the mask, late by up to a section.
        const uint16_t hw1 = halfword_at(image, tick.pc - 4);
        const uint16_t hw2 = halfword_at(image, tick.pc - 2);
        EXPECT_TRUE((hw1 & 0xFFF0) == 0xF380 && hw2 == 0x8811) << "held tick taken at " << image.describe(tick.pc);
        if (i > 0) {
            EXPECT_GT(tick.cycle - ticks[i - 1].cycle, kTickCycles) << "the held tick came late";
        }
    }
    EXPECT_GT(held, 5u) << "ticks that fell due inside the section";
}

}  // namespace
