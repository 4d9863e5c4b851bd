// Resets of the chip on the native engine, with a test's own entry in place of the firmware:
// each reset runs the entry again from the start, on a fresh stack, with the models back in
// their reset state, while what the entry keeps in its variables stays (as SRAM does).
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "LPC17xx.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"

namespace {

constexpr uint32_t kWden = 1u << 0;
constexpr uint32_t kWdreset = 1u << 1;
constexpr uint64_t kCyclesPerCount = 100;  // the RC oscillator's 4 MHz, divided by 4

// What each start of the entry found.
struct Start {
    uint64_t cycle;
    uint32_t rsid;
    uint32_t wdmod;
    uintptr_t stack;  // an address on the entry's stack
};
std::vector<Start> g_starts;

// What the entry does at its n-th start.
using Plan = void (*)(size_t start);
Plan g_plan;

void spin()
{
    for (;;)
        __NOP();
}

void feed()
{
    LPC_WDT->WDFEED = 0xAA;
    LPC_WDT->WDFEED = 0x55;
}

void start_watchdog(uint32_t constant)
{
    LPC_WDT->WDTC = constant;
    LPC_WDT->WDMOD = kWden | kWdreset;
    feed();
}

void entry()
{
    volatile int on_stack = 0;
    g_starts.push_back({sim::now(), LPC_SC->RSID, LPC_WDT->WDMOD, reinterpret_cast<uintptr_t>(&on_stack)});
    LPC_SC->RSID = 0x3F;  // what the next start finds is the next reset's alone
    g_plan(g_starts.size() - 1);
    spin();
}

void run(Plan plan, uint64_t cycles)
{
    g_plan = plan;
    sim::power_up();
    sim::boot(entry);
    sim::run_until(cycles);
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
}

TEST(NativeReset, AWatchdogThatIsNotFedRunsTheEntryAgainAfterItsTimeOut)
{
    run([](size_t start) {
            if (start == 0)
                start_watchdog(1000);
        },
        sim::cycles_from_ms(20));
    ASSERT_EQ(g_starts.size(), 2u);
    EXPECT_EQ(g_starts[0].rsid, 0x1u) << "power-on";
    EXPECT_EQ(g_starts[1].rsid, 0x4u) << "the watchdog";
    EXPECT_EQ(g_starts[1].wdmod, 0x4u) << "only its time-out flag is left";
    const uint64_t fed = g_starts[0].cycle;
    EXPECT_GE(g_starts[1].cycle - fed, 1000 * kCyclesPerCount);
    EXPECT_LT(g_starts[1].cycle - fed, 1000 * kCyclesPerCount + 200) << "the start of the entry, at once";
    EXPECT_NE(g_starts[1].stack, g_starts[0].stack) << "a fresh stack";
}

TEST(NativeReset, AWatchdogFedInTimeNeverResets)
{
    run([](size_t start) {
            if (start != 0)
                return;
            start_watchdog(1000);
            for (;;) {
                const uint64_t until = sim::now() + 800 * kCyclesPerCount;
                while (sim::now() < until)
                    __NOP();
                feed();
            }
        },
        sim::cycles_from_ms(50));
    EXPECT_EQ(g_starts.size(), 1u);
    EXPECT_EQ(sim::reset::count(), 0u);
}

TEST(NativeReset, AFeedBrokenByAnotherAccessResetsAtOnce)
{
    static uint64_t broken_at;
    run([](size_t start) {
            if (start != 0)
                return;
            start_watchdog(100'000);  // a second
            LPC_WDT->WDFEED = 0xAA;
            broken_at = sim::now();
            (void)static_cast<uint32_t>(LPC_WDT->WDTV);
        },
        sim::cycles_from_ms(5));
    ASSERT_EQ(g_starts.size(), 2u);
    EXPECT_EQ(g_starts[1].rsid, 0x4u);
    EXPECT_LT(g_starts[1].cycle - broken_at, 100u);
}

TEST(NativeReset, TheResetPinClearsTheWatchdogFlagAndEachResetStartsAgain)
{
    sim::schedule_at(sim::cycles_from_ms(5), [] { sim::reset::request(sim::reset::Cause::Pin); });
    sim::schedule_at(sim::cycles_from_ms(10), [] { sim::reset::request(sim::reset::Cause::Pin); });
    run([](size_t start) {
            if (start == 0)
                start_watchdog(0xFF);  // its reset comes first
        },
        sim::cycles_from_ms(15));
    ASSERT_EQ(g_starts.size(), 4u);
    EXPECT_EQ(g_starts[1].rsid, 0x4u);
    EXPECT_EQ(g_starts[1].wdmod, 0x4u);
    EXPECT_EQ(g_starts[2].rsid, 0x2u) << "the RESET pin";
    EXPECT_EQ(g_starts[2].wdmod, 0u) << "the pin's reset clears the watchdog's flag";
    EXPECT_EQ(g_starts[3].rsid, 0x2u);
    EXPECT_GE(g_starts[2].cycle, sim::cycles_from_ms(5));
    EXPECT_LT(g_starts[2].cycle, sim::cycles_from_ms(5) + 100) << "at the next sim point";
}

TEST(NativeReset, NothingRunsWhileThePowerIsOffAndThePowerUpIsAReset)
{
    sim::schedule_at(sim::cycles_from_ms(2), [] { sim::reset::power_off(); });
    sim::schedule_at(sim::cycles_from_ms(7), [] { sim::reset::power_on(); });
    static uint64_t last_pass;
    run([](size_t) {
            for (;;) {
                last_pass = sim::now();
                __NOP();
            }
        },
        sim::cycles_from_ms(10));
    ASSERT_EQ(g_starts.size(), 2u);
    EXPECT_EQ(g_starts[1].cycle, sim::cycles_from_ms(7));
    EXPECT_EQ(g_starts[1].rsid, 0x1u) << "power-on alone";
    EXPECT_GT(last_pass, sim::cycles_from_ms(9)) << "it runs again after the power-up";
}

}  // namespace
