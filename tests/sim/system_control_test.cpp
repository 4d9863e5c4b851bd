// System control: reset values, PLL0 feed rules, oscillator and lock timing, the
// clocks the UARTs see, and the external interrupts EINT0..3.
#include <gtest/gtest.h>

#include "LPC17xx.h"
#include "chip.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/core/registers.h"
#include "sim/periph/pins.h"
#include "sim/periph/system_control.h"

namespace {

// Checks the system control registers and what follows from them: the PLL's state, the clock rates
// and the external interrupt flags. Tests write through the device header or by offset on the bus,
// advance simulated time where a change takes time, and read back status or ask the model for a
// frequency. PLL settings take effect only after a feed sequence, so most PLL tests write the
// settings, feed, and then read PLL0STAT. The last part moves port 2 pads and follows them into
// EXTINT and the pending interrupts.
constexpr uint32_t kPll0Enabled = 1u << 24;
constexpr uint32_t kPll0Connected = 1u << 25;
constexpr uint32_t kPll0Locked = 1u << 26;
constexpr uint32_t kOscReady = 1u << 6;

struct ResetCase {
    uint32_t offset;
    uint32_t value;
};

TEST(SystemControl, ResetValues)
{
    sim::power_up();
    const ResetCase cases[] = {
        {0x000, 0x303A},     {0x040, 0},          {0x080, 0}, {0x084, 0}, {0x088, 0},
        {0x0C0, 0},          {0x0C4, 0x042887DE}, {0x104, 0}, {0x108, 0}, {0x10C, 0},
        {0x140, 0},          {0x148, 0},          {0x14C, 0}, {0x180, 1}, {0x1A0, 0},
        {0x1A8, 0},          {0x1AC, 0},          {0x1C0, 0x80000000u},   {0x1C8, 0},
    };
    // The offsets are read through the bus, which checks the address of each register
    // independently of the device header. A failure prints its offset in hexadecimal.
    for (const ResetCase& c : cases)
        EXPECT_EQ(sim::bus_read(LPC_SC_BASE + c.offset, 4), c.value) << std::hex << c.offset;
}

TEST(SystemControl, PlainRegistersHoldTheirBits)
{
    sim::power_up();
    // Written and read values differ where a register has fewer bits than were written: 0x1FF to
    // CCLKCFG reads back as 0xFF.
    const struct {
        uint32_t offset;
        uint32_t written;
        uint32_t read;
    } cases[] = {
        {0x104, 0x1FF, 0xFF},            // CCLKCFG
        {0x108, 0xFF, 0xF},              // USBCLKCFG
        {0x10C, 0xFF, 0x3},              // CLKSRCSEL
        {0x0C4, 0x03000000, 0x03000000}, // PCONP
        {0x1A8, 0xAAAAAAAA, 0xAAAAAAAA}, // PCLKSEL0
        {0x1AC, 0x55555555, 0x55555555}, // PCLKSEL1
        {0x1C8, 0xFFFF, 0x3FF},          // CLKOUTCFG
        {0x000, 0x403A, 0x403A},         // FLASHCFG
    };
    for (const auto& c : cases) {
        sim::bus_write(LPC_SC_BASE + c.offset, c.written, 4);
        EXPECT_EQ(sim::bus_read(LPC_SC_BASE + c.offset, 4), c.read) << std::hex << c.offset;
    }
}

// What happens between writing PLL0CFG/PLL0CON and the next read of PLL0STAT.
enum class Feed { Correct, OtherReadBetween, OtherWriteBetween, Reversed, WrongValue, RepeatedAa, None };

struct FeedCase {
    Feed feed;
    bool applied;
};

class Pll0Feed : public testing::TestWithParam<FeedCase> {};

TEST_P(Pll0Feed, AppliesTheSettingsOnlyAfterAnUninterruptedPair)
{
    sim::power_up();
    // These writes only stage the settings. PLL0STAT shows them once a valid feed has been seen,
    // while PLL0CON reads back as written in each case.
    LPC_SC->PLL0CFG = 0x00050063;
    LPC_SC->PLL0CON = 1;
    switch (GetParam().feed) {
    case Feed::Correct: chip::pll0_feed(); break;
    case Feed::OtherReadBetween:
        LPC_SC->PLL0FEED = 0xAA;
        (void)static_cast<uint32_t>(LPC_SC->SCS);
        LPC_SC->PLL0FEED = 0x55;
        break;
    case Feed::OtherWriteBetween:
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->CCLKCFG = 3;
        LPC_SC->PLL0FEED = 0x55;
        break;
    case Feed::Reversed:
        LPC_SC->PLL0FEED = 0x55;
        LPC_SC->PLL0FEED = 0xAA;
        break;
    // The wrong byte cancels the 0xAA before it, so the 0x55 that follows has no partner and
    // applies nothing.
    case Feed::WrongValue:
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PLL0FEED = 0x56;
        LPC_SC->PLL0FEED = 0x55;
        break;
    // A second 0xAA doesn't spoil the sequence, because it can itself be the first half of the
    // pair that 0x55 completes.
    case Feed::RepeatedAa:
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PLL0FEED = 0x55;
        break;
    case Feed::None: break;
    }
    const uint32_t stat = LPC_SC->PLL0STAT;
    if (GetParam().applied) {
        // The mask keeps the configuration fields and leaves out the enabled, connected and locked
        // bits, 24 to 26.
        EXPECT_EQ(stat & 0x00FF7FFFu, 0x00050063u);
        EXPECT_TRUE(stat & kPll0Enabled);
    } else {
        // With no valid feed, neither the configuration nor the enable may have got through, so
        // the whole register is still 0.
        EXPECT_EQ(stat, 0u);
    }
    EXPECT_EQ(LPC_SC->PLL0CON, 1u) << "the register reads back what was written";
}

INSTANTIATE_TEST_SUITE_P(Table, Pll0Feed,
                         testing::Values(FeedCase{Feed::Correct, true}, FeedCase{Feed::OtherReadBetween, false},
                                         FeedCase{Feed::OtherWriteBetween, false}, FeedCase{Feed::Reversed, false},
                                         FeedCase{Feed::WrongValue, false}, FeedCase{Feed::RepeatedAa, true},
                                         FeedCase{Feed::None, false}));

TEST(SystemControl, Pll0ConfigChangesOnlyWhileDisabledAndLocksTensOfMicrosecondsAfterEnable)
{
    sim::power_up();
    LPC_SC->PLL0CFG = 0x00050063;
    LPC_SC->PLL0CON = 1;
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT & kPll0Locked, 0u);
    sim::run_for(sim::cycles_from_us(10));
    EXPECT_EQ(LPC_SC->PLL0STAT & kPll0Locked, 0u) << "not yet after 10 us";
    // With the 10 us above this makes 100 us since the enable, so the lock must fall somewhere
    // between the two checks.
    sim::run_for(sim::cycles_from_us(90));
    EXPECT_EQ(LPC_SC->PLL0STAT & kPll0Locked, kPll0Locked) << "locked within 100 us";

    LPC_SC->PLL0CFG = 0x0001000F;  // ignored: PLL0 is enabled
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT & 0x00FF7FFFu, 0x00050063u);

    // The PLL has to be disabled, with a feed of its own, before a new configuration is accepted.
    // The next feed then applies 0x0001000F, and the whole register equals it because the status
    // bits are 0.
    LPC_SC->PLL0CON = 0;
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT & (kPll0Enabled | kPll0Locked), 0u) << "disabling drops the lock";
    LPC_SC->PLL0CFG = 0x0001000F;
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT, 0x0001000Fu);
}

TEST(SystemControl, ConnectWithoutEnableIsNotConnected)
{
    sim::power_up();
    // Bit 1 asks for the connection and bit 0 for the enable. Alone, the connect request has no
    // effect; 3 sets both.
    LPC_SC->PLL0CON = 2;
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT & (kPll0Enabled | kPll0Connected), 0u);
    LPC_SC->PLL0CON = 3;
    chip::pll0_feed();
    EXPECT_EQ(LPC_SC->PLL0STAT & (kPll0Enabled | kPll0Connected), kPll0Enabled | kPll0Connected);
}

TEST(SystemControl, OscillatorReadyAboutHalfAMillisecondAfterEnable)
{
    sim::power_up();
    // Bit 5 enables the oscillator. It reads back at once without the ready bit, which appears
    // between 450 and 550 us later.
    LPC_SC->SCS = 1u << 5;
    EXPECT_EQ(LPC_SC->SCS, 1u << 5);
    sim::run_for(sim::cycles_from_us(450));
    EXPECT_EQ(LPC_SC->SCS & kOscReady, 0u);
    sim::run_for(sim::cycles_from_us(100));
    EXPECT_EQ(LPC_SC->SCS & kOscReady, kOscReady);
    // The value has bit 5 clear, so the write turns the oscillator off, and its 1 in the ready bit
    // is ignored. Ready drops immediately.
    LPC_SC->SCS = kOscReady;  // read-only bit; OSCEN off stops the oscillator
    EXPECT_EQ(LPC_SC->SCS, 0u);
}

TEST(SystemControl, UartClocksFollowThePllAndPclksel)
{
    sim::power_up();
    EXPECT_DOUBLE_EQ(sim::sc::cclk_hz(), 4e6) << "IRC before the clock set-up";
    // A clock selection field of 0 divides the CPU clock by 4: 4 MHz gives 1 MHz here, and 100 MHz
    // gives 25 MHz after the set-up.
    EXPECT_DOUBLE_EQ(sim::sc::uart_pclk_hz(1), 1e6);
    chip::clocks_100mhz();
    EXPECT_DOUBLE_EQ(sim::sc::cclk_hz(), 100e6);
    for (int uart = 0; uart < 4; ++uart)
        EXPECT_DOUBLE_EQ(sim::sc::uart_pclk_hz(uart), 25e6) << uart;

    // The fields 0, 1, 2 and 3 divide by 4, 1, 2 and 8, so field 3 at 100 MHz gives 12.5 MHz.
    const struct {
        int uart;
        int field;
        double hz;
    } cases[] = {{0, 1, 100e6}, {1, 2, 50e6}, {2, 3, 12.5e6}, {3, 1, 100e6}, {3, 0, 25e6}};
    for (const auto& c : cases) {
        // Bit position of each UART's two-bit field. UART0 and UART1 are in PCLKSEL0, UART2 and
        // UART3 in PCLKSEL1.
        static constexpr uint32_t kShift[4] = {6, 8, 16, 18};
        // Both registers return to 0 for each case, so the other three UARTs must still run at 25
        // MHz. A write that hit a neighbour's field would show there.
        LPC_SC->PCLKSEL0 = 0;
        LPC_SC->PCLKSEL1 = 0;
        if (c.uart < 2)
            LPC_SC->PCLKSEL0 = static_cast<uint32_t>(c.field) << kShift[c.uart];
        else
            LPC_SC->PCLKSEL1 = static_cast<uint32_t>(c.field) << kShift[c.uart];
        EXPECT_DOUBLE_EQ(sim::sc::uart_pclk_hz(c.uart), c.hz) << c.uart << " field " << c.field;
        for (int other = 0; other < 4; ++other) {
            if (other != c.uart) {
                EXPECT_DOUBLE_EQ(sim::sc::uart_pclk_hz(other), 25e6);
            }
        }
    }
}

// ------------------------------------------------------------------ EINT
struct EintCase {
    const char* what;
    int line;
    int start_level;
    bool eint_function;
    bool edge;
    bool high_active;
    int end_level;
    bool flag;
};

class Eint : public testing::TestWithParam<EintCase> {};

TEST_P(Eint, FlagOnTheSelectedEdgeOrLevelOnlyInEintFunction)
{
    sim::power_up();
    const EintCase& c = GetParam();
    const int pin = 10 + c.line;
    const uint32_t b = 1u << c.line;
    // The start level and the mode are in place before the pad is connected to EINT. With the
    // reset setting, low level active, a pad starting at 0 would otherwise raise the flag before
    // the row's own mode applied.
    sim::pins::drive(2, pin, c.start_level);
    LPC_SC->EXTMODE = c.edge ? b : 0u;
    LPC_SC->EXTPOLAR = c.high_active ? b : 0u;
    LPC_PINCON->PINSEL4 = c.eint_function ? 1u << (2 * pin) : 0u;
    sim::pins::drive(2, pin, c.end_level);
    EXPECT_EQ(LPC_SC->EXTINT, c.flag ? b : 0u);
    // EINT3 is left out because it shares its interrupt with the GPIO interrupts instead of having
    // a number in sequence after EINT2.
    if (c.line < 3) {
        const uint32_t irq = 1u << (EINT0_IRQn + c.line);
        EXPECT_EQ(NVIC->ISPR[0] & irq, c.flag ? irq : 0u) << "the flag drives the IRQ line";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Eint, testing::Values(
    //       what                            line start eint   edge   high   end flag
    EintCase{"falling edge",                  2,   1,   true,  true,  false, 0,  true},
    EintCase{"falling edge, GPIO function",   2,   1,   false, true,  false, 0,  false},
    EintCase{"rising edge",                   0,   0,   true,  true,  true,  1,  true},
    EintCase{"falling edge, rising selected", 0,   1,   true,  true,  true,  0,  false},
    EintCase{"rising edge, falling selected", 1,   0,   true,  true,  false, 1,  false},
    EintCase{"low level",                     1,   1,   true,  false, false, 0,  true},
    EintCase{"low level, pad high",           1,   1,   true,  false, false, 1,  false},
    EintCase{"high level already there",      2,   1,   true,  false, true,  1,  true},
    EintCase{"low level, GPIO function",      2,   0,   false, false, false, 0,  false},
    EintCase{"EINT3 falling edge",            3,   1,   true,  true,  false, 0,  true}));
// clang-format on

TEST(Eint, WriteOneClearsAnEdgeFlagButNotAnActiveLevel)
{
    sim::power_up();
    LPC_PINCON->PINSEL4 = (1u << 20) | (1u << 22);  // EINT0 and EINT1
    LPC_SC->EXTMODE = 0x1;                           // EINT0 edge, EINT1 level; both low-active
    sim::pins::drive(2, 10, 0);
    sim::pins::drive(2, 11, 0);
    EXPECT_EQ(LPC_SC->EXTINT, 0x3u);
    // Both bits are written, but the low pad of EINT1 still meets its level condition, so only the
    // edge flag of EINT0 goes away.
    LPC_SC->EXTINT = 0x3;
    EXPECT_EQ(LPC_SC->EXTINT, 0x2u) << "the level flag stays while its pad is low";
    // The pull-up takes the pad to its inactive level. That alone doesn't clear the flag, but it
    // lets the next write of 1 succeed.
    sim::pins::release(2, 11);
    EXPECT_EQ(LPC_SC->EXTINT, 0x2u) << "sticky until cleared";
    LPC_SC->EXTINT = 0x2;
    EXPECT_EQ(LPC_SC->EXTINT, 0u);
    // The pad was still low from the first edge, so it has to rise before it can fall again.
    sim::pins::release(2, 10);
    sim::pins::drive(2, 10, 0);
    EXPECT_EQ(LPC_SC->EXTINT, 0x1u) << "each falling edge sets it again";
}

}  // namespace
