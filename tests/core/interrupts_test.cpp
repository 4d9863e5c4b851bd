/*
 * Raises interrupt requests and lets simulated time pass, then checks how often the two handlers
 * ran and when. The handlers report through globals that no test clears, so the expected counts
 * assume they start at zero. Each test calls power_up before it touches the core's registers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "LPC17xx.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/machine.h"

namespace {

int g_uart0_entries;
bool g_hold_line;
std::vector<uint64_t> g_ticks;

}  // namespace

extern "C" void UART0_IRQHandler(void)
{
    ++g_uart0_entries;
    // Normally the first entry drops the request. With g_hold_line set, entries 1 and 2 leave it
    // up and the third drops it, which ends the re-entry.
    if (!g_hold_line || g_uart0_entries >= 3)
        sim::cpu::set_irq_line(UART0_IRQn, false);
}

extern "C" void xPortSysTickHandler(void) { g_ticks.push_back(sim::now()); }

TEST(Interrupts, TakenAtTheNextSimPointOnlyWhileEnabled)
{
    sim::power_up();
    sim::cpu::set_irq_line(UART0_IRQn, true);
    sim::point(1);
    EXPECT_EQ(g_uart0_entries, 0) << "not enabled in the NVIC";
    NVIC_EnableIRQ(UART0_IRQn);
    // No point() in between: enabling an interrupt whose line is already up takes it at once.
    EXPECT_EQ(g_uart0_entries, 1);
    EXPECT_TRUE(sim::cpu::is_enabled_irq(UART0_IRQn));
    NVIC_DisableIRQ(UART0_IRQn);
    EXPECT_EQ(NVIC->ISER[0] & (1u << UART0_IRQn), 0u);
}

TEST(Interrupts, ARequestStillHeldAtReturnEntersAgain)
{
    sim::power_up();
    NVIC_EnableIRQ(UART0_IRQn);
    g_hold_line = true;
    sim::cpu::set_irq_line(UART0_IRQn, true);
    sim::point(1);
    EXPECT_EQ(g_uart0_entries, 3) << "re-entered while the request stayed up, then stopped";
}

TEST(Interrupts, BasepriHoldsTheKernelExceptionsButNotDevices)
{
    sim::power_up();
    SCB->SHP[11] = 0xF8;  // SysTick at the lowest priority
    // BASEPRI 0x28 holds back priorities numerically 0x28 and above: SysTick at 0xF8 waits, UART0
    // at its reset priority 0 does not.
    sim::cpu::set_basepri(0x28);
    sim::cpu::pend(sim::cpu::kSysTick);
    NVIC_EnableIRQ(UART0_IRQn);
    sim::cpu::set_irq_line(UART0_IRQn, true);
    sim::point(1);
    EXPECT_EQ(g_uart0_entries, 1);
    EXPECT_TRUE(g_ticks.empty());
    sim::cpu::set_basepri(0);
    sim::point(1);
    EXPECT_EQ(g_ticks.size(), 1u);
}

TEST(Interrupts, SysTickWrapsEveryLoadPlusOneCycles)
{
    sim::power_up();
    SysTick->LOAD = 98'999;
    SysTick->VAL = 0;
    const uint64_t start = sim::now();
    SysTick->CTRL = 7;
    // Ten cycles past the third wrap, well short of a fourth.
    sim::run_for(3 * 99'000 + 10);
    ASSERT_EQ(g_ticks.size(), 3u);
    // The first wrap counts from the write of CTRL; the handler runs after the exception entry.
    EXPECT_GE(g_ticks[0] - start, 99'000u);
    EXPECT_LE(g_ticks[0] - start, 99'000u + 2 * sim::cost::kExceptionEntryExit);
    EXPECT_EQ(g_ticks[1] - g_ticks[0], 99'000u);
    EXPECT_EQ(g_ticks[2] - g_ticks[1], 99'000u);
}
