// GPIO interrupts of ports 0 and 2: enabled edges set sticky status, IRQ 21 follows
// the status ORed with the EINT3 flag.
#include <gtest/gtest.h>

#include "LPC17xx.h"
#include "sim/core/machine.h"
#include "sim/periph/gpio_interrupts.h"
#include "sim/periph/pins.h"

namespace {

// Checks how edges on port 0 and port 2 pads become interrupt status and an interrupt request.
// Each test powers up, enables edges in the device registers, moves pads through the pin model,
// and then reads back the status registers and the request line. The table test runs one pad per
// row through a falling and a rising edge, while the others cover clearing and the external
// interrupts that share pads or the request line. Enables must be written before the pad moves,
// since status records edges as they happen.
struct EdgeCase {
    const char* what;
    int port;
    int pin;
    bool enable_rising;
    bool enable_falling;
    int level;  // the pad goes from its pulled-up 1 to this, and back to 1 when it is 0
    bool stat_rising;
    bool stat_falling;
};

class GpioEdge : public testing::TestWithParam<EdgeCase> {};

// Only ports 0 and 2 have these registers, so a port other than 0 is read as port 2.
uint32_t stat_r(int port) { return port == 0 ? LPC_GPIOINT->IO0IntStatR : LPC_GPIOINT->IO2IntStatR; }
uint32_t stat_f(int port) { return port == 0 ? LPC_GPIOINT->IO0IntStatF : LPC_GPIOINT->IO2IntStatF; }

TEST_P(GpioEdge, SetsTheStatusOfEnabledEdgesOnly)
{
    sim::power_up();
    const EdgeCase& c = GetParam();
    const uint32_t b = 1u << c.pin;
    if (c.port == 0) {
        LPC_GPIOINT->IO0IntEnR = c.enable_rising ? b : 0u;
        LPC_GPIOINT->IO0IntEnF = c.enable_falling ? b : 0u;
    } else {
        LPC_GPIOINT->IO2IntEnR = c.enable_rising ? b : 0u;
        LPC_GPIOINT->IO2IntEnF = c.enable_falling ? b : 0u;
    }
    // Both edges are produced in each case: the fall from the pulled-up level, then the rise. An
    // edge that isn't enabled must therefore stay out of the status even though it took place.
    // Pins such as P0.12 must show nothing with both enables written.
    sim::pins::drive(c.port, c.pin, 0);
    sim::pins::drive(c.port, c.pin, 1);
    EXPECT_EQ(stat_r(c.port), c.stat_rising ? b : 0u);
    EXPECT_EQ(stat_f(c.port), c.stat_falling ? b : 0u);
    const bool any = c.stat_rising || c.stat_falling;
    // IntStatus has one summary bit per port: bit 0 for port 0 and bit 2, value 4, for port 2.
    EXPECT_EQ(LPC_GPIOINT->IntStatus, any ? (c.port == 0 ? 1u : 4u) : 0u);
    EXPECT_EQ(sim::gpioint::irq_line(), any);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, GpioEdge, testing::Values(
    //       what                     port pin rise   fall   level statR  statF
    EdgeCase{"port 2 falling",         2,  12, false, true,  0,    false, true},
    EdgeCase{"port 2 rising",          2,  11, true,  false, 0,    true,  false},
    EdgeCase{"port 2 both",            2,   0, true,  true,  0,    true,  true},
    EdgeCase{"port 0 falling",         0,  30, false, true,  0,    false, true},
    EdgeCase{"port 0 nothing enabled", 0,   1, false, false, 0,    false, false},
    EdgeCase{"port 0 pin 12 has none", 0,  12, true,  true,  0,    false, false},
    EdgeCase{"port 2 pin 14 has none", 2,  14, true,  true,  0,    false, false}));
// clang-format on

TEST(GpioInterrupts, StatusStaysUntilClearedPinByPin)
{
    sim::power_up();
    LPC_GPIOINT->IO2IntEnF = (1u << 10) | (1u << 11);
    // Pin 10 falls twice before its status is cleared, and the single clear below must remove
    // both. Releasing the pad lets the pull-up raise it, so that the next drive to 0 is an edge
    // again.
    for (int pin : {10, 11, 10}) {
        sim::pins::drive(2, pin, 0);
        sim::pins::release(2, pin);
    }
    EXPECT_EQ(LPC_GPIOINT->IO2IntStatF, (1u << 10) | (1u << 11));
    LPC_GPIOINT->IO2IntClr = 1u << 10;
    EXPECT_EQ(LPC_GPIOINT->IO2IntStatF, 1u << 11);
    // Pin 11 is still pending, so clearing pin 10 must not drop the request.
    EXPECT_TRUE(sim::gpioint::irq_line());
    LPC_GPIOINT->IO2IntClr = 1u << 11;
    EXPECT_EQ(LPC_GPIOINT->IntStatus, 0u);
    EXPECT_FALSE(sim::gpioint::irq_line());
}

// An EINT pin still feeds the GPIO interrupt: one edge, two flags.
TEST(GpioInterrupts, AnEintPinAlsoSetsItsGpioStatus)
{
    sim::power_up();
    LPC_PINCON->PINSEL4 = 1u << 24;  // P2.12 as EINT2
    // Selects edge mode for EINT2. EXTPOLAR keeps its reset value of 0, which makes the falling
    // edge the active one.
    LPC_SC->EXTMODE = 1u << 2;
    LPC_GPIOINT->IO2IntEnF = 1u << 12;
    sim::pins::drive(2, 12, 0);
    EXPECT_EQ(LPC_SC->EXTINT, 1u << 2);
    EXPECT_EQ(LPC_GPIOINT->IO2IntStatF, 1u << 12);
}

TEST(GpioInterrupts, Irq21IsTheOrOfGpioStatusAndEint3)
{
    sim::power_up();
    LPC_PINCON->PINSEL4 = 1u << 26;  // P2.13 as EINT3
    LPC_SC->EXTMODE = 1u << 3;
    LPC_GPIOINT->IO0IntEnF = 1u << 2;
    sim::pins::drive(0, 2, 0);
    sim::pins::drive(2, 13, 0);
    // Removes one of the two sources, so whatever keeps the request up from here on is EINT3.
    LPC_GPIOINT->IO0IntClr = 1u << 2;
    EXPECT_TRUE(sim::gpioint::irq_line()) << "EINT3 still holds it";
    EXPECT_TRUE(NVIC->ISPR[0] & (1u << EINT3_IRQn));
    // EINT3 is in edge mode, so writing its bit clears the flag although the pad is still low, and
    // the request falls.
    LPC_SC->EXTINT = 1u << 3;
    EXPECT_FALSE(sim::gpioint::irq_line());
}

}  // namespace
