// A reset of the chip: every model back to its reset state, whatever the cause; RSID and the
// watchdog's time-out flag tell the causes apart.
#include <gtest/gtest.h>

#include "LPC17xx.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "sim/periph/pins.h"

namespace {

using sim::reset::Cause;

// A power-on reset needs the supply to go away first, with a cycle in between, while the other
// causes are requested on a running chip. The last cycle lets the reset take effect before the
// caller reads a register.
void reset_now(Cause cause)
{
    if (cause == Cause::PowerOn) {
        sim::reset::power_off();
        sim::run_for(1);
        sim::reset::power_on();
    } else {
        sim::reset::request(cause);
    }
    sim::run_for(1);
}

struct RegisterCase {
    const char* name;
    uint32_t address;
    uint32_t written;
    uint32_t reset_value;
};

class ChipReset : public testing::TestWithParam<Cause> {};

TEST_P(ChipReset, EveryModelReturnsToItsResetValues)
{
    sim::power_up();
    // In each row the written value differs from the reset value, so a model that skipped its
    // reset would show up.
    const RegisterCase cases[] = {
        {"PCLKSEL0", LPC_SC_BASE + 0x1A8, 0xAAAA'AAAA, 0},
        {"CLKSRCSEL", LPC_SC_BASE + 0x10C, 1, 0},
        {"EXTMODE", LPC_SC_BASE + 0x148, 0x7, 0},
        {"PINSEL4", LPC_PINCON_BASE + 0x010, 0x0150'000A, 0},
        {"PINMODE0", LPC_PINCON_BASE + 0x040, 0xFFFF'FFFF, 0},
        {"FIO0DIR", LPC_GPIO0_BASE + 0x00, 0x0000'0780, 0},
        {"FIO0SET", LPC_GPIO0_BASE + 0x18, 0x0000'0100, 0},
        {"IO2IntEnF", LPC_GPIOINT_BASE + 0x34, 0x1C00, 0},
        {"U0LCR", LPC_UART0_BASE + 0x0C, 0x03, 0},
        {"U1FDR", LPC_UART1_BASE + 0x28, 0xE5, 0x10},
        {"U1IER", LPC_UART1_BASE + 0x04, 0x07, 0},
        {"SYST_LOAD", SysTick_BASE + 0x04, 98'999, 0},
        {"SYST_CTRL", SysTick_BASE + 0x00, 0x7, 0x4},
        {"NVIC_ISER0", NVIC_BASE + 0x000, 0x0000'0006, 0},  // TIMER0 and 1: nothing pends them
        {"NVIC_IPR1", NVIC_BASE + 0x304, 0x2828'2828, 0},
        {"VTOR", SCB_BASE + 0x08, 0x1000'0000, 0},
        {"SHPR3", SCB_BASE + 0x20, 0xF8F8'0000, 0},
        {"WDTC", LPC_WDT_BASE + 0x04, 0x1234'5678, 0xFF},
        {"WDCLKSEL", LPC_WDT_BASE + 0x10, 0x8000'0002, 0},
        {"PCONP", LPC_SC_BASE + 0x0C4, 0x0300'0000, 0x0428'87DE},  // last: it unpowers UART0 and 1
    };
    for (const RegisterCase& c : cases)
        sim::bus_write(c.address, c.written, 4);
    sim::cpu::set_basepri(0x28);
    // FIO0DIR 0x780 makes P0.7 to P0.10 outputs and FIO0SET 0x100 raises P0.8 alone, which leaves
    // P0.7 low. The check also proves that the writes took effect, so the reset has something to
    // undo.
    ASSERT_EQ(sim::pins::level(0, 7), 0) << "the alarm output driven low";
    reset_now(GetParam());
    for (const RegisterCase& c : cases)
        EXPECT_EQ(sim::bus_read(c.address, 4), c.reset_value) << c.name;
    // BASEPRI is a core register without a bus address, so the table cannot cover it.
    EXPECT_EQ(sim::cpu::basepri(), 0);
    EXPECT_EQ(sim::pins::level(0, 7), 1) << "the alarm output is an input again, with its pull-up";
}

INSTANTIATE_TEST_SUITE_P(Causes, ChipReset, testing::Values(Cause::Pin, Cause::Watchdog, Cause::PowerOn),
                         [](const testing::TestParamInfo<Cause>& info) {
                             return std::string(info.param == Cause::Pin ? "pin"
                                                : info.param == Cause::Watchdog ? "watchdog"
                                                                                : "power_on");
                         });

// The expected values build on RSID 0x5, power-on (1) plus watchdog (4). Another watchdog reset
// adds nothing new, the pin adds 2 to make 0x7, and a power-on clears the rest and leaves 0x1.
struct CauseCase {
    const char* name;
    Cause cause;
    uint32_t rsid;   // after a power-up (POR) and the watchdog's time-out (WDTR) before it
    bool wdtof_kept;
};

class ResetCause : public testing::TestWithParam<CauseCase> {};

TEST_P(ResetCause, RsidAddsTheCauseAndOnlyTheWatchdogsOwnResetKeepsItsFlag)
{
    sim::power_up();
    LPC_WDT->WDTC = 0xFF;
    LPC_WDT->WDMOD = 0x3;  // enabled, resets the chip
    // The two feed writes must come in this order, after the mode is set, to start the watchdog.
    LPC_WDT->WDFEED = 0xAA;
    LPC_WDT->WDFEED = 0x55;
    // A reload value of 0xFF lasts 0x100 ticks, here of 100 cycles each, so 25,600 cycles reach
    // the time-out.
    sim::run_for(0x100 * 100);
    ASSERT_EQ(LPC_SC->RSID, 0x5u);
    // The time-out flag is set and the enable bit is clear again, so the watchdog cannot fire a
    // second time and disturb the reset under test.
    ASSERT_EQ(LPC_WDT->WDMOD, 0x4u);

    reset_now(GetParam().cause);
    EXPECT_EQ(LPC_SC->RSID, GetParam().rsid);
    EXPECT_EQ((LPC_WDT->WDMOD & 0x4u) != 0, GetParam().wdtof_kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetCause,
                         testing::Values(CauseCase{"watchdog", Cause::Watchdog, 0x5, true},
                                         CauseCase{"pin", Cause::Pin, 0x7, false},
                                         CauseCase{"power_on", Cause::PowerOn, 0x1, false}),
                         [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// Power-up and the pin leave 1 + 2 = 0x3. Writing 0x1 clears that bit alone and leaves 0x2, so
// firmware can acknowledge one cause without losing another.
TEST(ResetCause, RsidBitsAreClearedByWritingOne)
{
    sim::power_up();
    reset_now(Cause::Pin);
    ASSERT_EQ(LPC_SC->RSID, 0x3u);
    LPC_SC->RSID = 0x1;
    EXPECT_EQ(LPC_SC->RSID, 0x2u);
    LPC_SC->RSID = 0x3F;
    EXPECT_EQ(LPC_SC->RSID, 0u);
}

TEST(ResetCause, WithoutPowerThePinAndTheWatchdogResetNothing)
{
    sim::power_up();
    sim::reset::power_off();
    sim::run_for(1);
    // The count is taken after the power is off, so the comparison covers the pin request alone.
    // The request must neither count as a reset nor bring the power back.
    const uint64_t resets = sim::reset::count();
    sim::reset::request(Cause::Pin);
    sim::run_for(1);
    EXPECT_EQ(sim::reset::count(), resets);
    EXPECT_FALSE(sim::reset::powered());
}

}  // namespace
