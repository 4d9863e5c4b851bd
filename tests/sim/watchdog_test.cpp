// The watchdog model: set-only bits, WDTC's least value, the feed sequence and what breaks
// it, the counter's three clocks, the interrupt and the reset of the chip, WDTOF across it.
#include <gtest/gtest.h>

#include <functional>

#include "LPC17xx.h"
#include "chip.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"

namespace {

constexpr uint32_t kWden = 1u << 0;
constexpr uint32_t kWdreset = 1u << 1;
constexpr uint32_t kWdtof = 1u << 2;
constexpr uint32_t kWdint = 1u << 3;
constexpr uint32_t kWdlock = 1u << 31;
// Exceptions are numbered from the core's own, so the device interrupt number is added to the
// first device one.
constexpr int kWdtException = sim::cpu::kFirstDeviceIrq + WDT_IRQn;
constexpr uint64_t kIrcCyclesPerCount = 100;  // 4 MHz, divided by 4, on the 100 MHz core

// The two writes must follow each other directly. While the watchdog runs, another access to its
// registers in between times it out at once.
void feed()
{
    LPC_WDT->WDFEED = 0xAA;
    LPC_WDT->WDFEED = 0x55;
}

// The watchdog on the internal RC oscillator in interrupt mode, started with `constant`.
void start_interrupt_mode(uint32_t constant)
{
    // The constant goes in first because the counter takes it at the feed. WDMOD without WDRESET
    // makes a time-out raise the interrupt instead of resetting the chip.
    LPC_WDT->WDTC = constant;
    LPC_WDT->WDMOD = kWden;
    feed();
}

// Asks the processor whether the interrupt is pending, so it needs no handler and touches no
// watchdog register. It says nothing about reset mode, where a time-out raises no interrupt.
bool timed_out() { return sim::cpu::is_pending(kWdtException); }

TEST(Watchdog, ResetValues)
{
    sim::power_up();
    EXPECT_EQ(LPC_WDT->WDMOD, 0u);
    EXPECT_EQ(LPC_WDT->WDTC, 0xFFu);
    EXPECT_EQ(LPC_WDT->WDTV, 0xFFu);
    EXPECT_EQ(LPC_WDT->WDCLKSEL, 0u);
}

TEST(Watchdog, EnableAndResetAreSetOnlyAndTheInterruptFlagIsReadOnly)
{
    sim::power_up();
    LPC_WDT->WDMOD = kWden | kWdreset;
    // Both bits must survive a write of 0: once enabled, the watchdog cannot be switched off by
    // software.
    LPC_WDT->WDMOD = 0;
    EXPECT_EQ(LPC_WDT->WDMOD, kWden | kWdreset);
    LPC_WDT->WDMOD = kWdint | kWdtof;
    EXPECT_EQ(LPC_WDT->WDMOD, kWden | kWdreset) << "software sets neither flag";
}

TEST(Watchdog, TheConstantIsAtLeast0xFF)
{
    sim::power_up();
    // Values around the limit: 0xFE is raised to 0xFF, while 0x100 is the first above it and is
    // kept unchanged.
    const struct {
        uint32_t written;
        uint32_t read;
    } cases[] = {{0, 0xFF}, {0x10, 0xFF}, {0xFE, 0xFF}, {0xFF, 0xFF}, {0x100, 0x100}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        LPC_WDT->WDTC = c.written;
        EXPECT_EQ(LPC_WDT->WDTC, c.read) << std::hex << c.written;
    }
}

TEST(Watchdog, TheCounterRunsDownOnceEveryFourOscillatorCyclesFromTheFirstFeed)
{
    sim::power_up();
    LPC_WDT->WDTC = 1000;
    LPC_WDT->WDMOD = kWden;
    sim::run_for(50'000);
    // WDTV still holds its reset value, not the 1000 in WDTC, because the counter is loaded by a
    // feed and not by a write of the constant.
    EXPECT_EQ(LPC_WDT->WDTV, 0xFFu) << "enabled, not fed yet: not running";
    feed();
    const uint64_t fed = sim::now();
    sim::run_until(fed + 500 * kIrcCyclesPerCount);
    EXPECT_EQ(LPC_WDT->WDTV, 500u);
    sim::run_until(fed + 1000 * kIrcCyclesPerCount - 1);
    EXPECT_FALSE(timed_out());
    sim::run_until(fed + 1000 * kIrcCyclesPerCount);
    EXPECT_TRUE(timed_out()) << "T(WDCLK) x WDTC x 4 after the feed";
    EXPECT_EQ(LPC_WDT->WDMOD, kWden | kWdtof | kWdint);
    EXPECT_EQ(LPC_WDT->WDTV, 0u);
}

TEST(Watchdog, EachFeedReloadsTheCounterFromTheConstant)
{
    sim::power_up();
    start_interrupt_mode(1000);
    for (int i = 0; i < 10; ++i) {
        // Each round uses 900 of the 1000 counts. Ten rounds make 9000 counts, so a single feed
        // that failed to reload would let the counter run out.
        sim::run_for(900 * kIrcCyclesPerCount);
        feed();
    }
    EXPECT_FALSE(timed_out());
    EXPECT_EQ(LPC_WDT->WDTV, 1000u);
}

// What comes between the feed's 0xAA and its 0x55.
enum class Between { Nothing, ReadOfTheCounter, WriteOfTheConstant, SecondAa, OtherValue };

// One way of completing or breaking the feed, with the watchdog running or stopped. The name
// becomes part of the test's name, so it holds just letters, digits and underscores.
struct FeedCase {
    const char* name;
    Between between;
    bool started;    // the watchdog was running before the feed
    bool timed_out;  // at once
};

class WatchdogFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(WatchdogFeed, AnythingBetweenItsTwoWritesTimesARunningWatchdogOut)
{
    sim::power_up();
    const FeedCase& c = GetParam();
    // 100 000 counts last 10 million cycles, so after the 1000 cycles below a time-out can come
    // from the broken feed alone.
    LPC_WDT->WDTC = 100'000;
    if (c.started)
        start_interrupt_mode(100'000);
    sim::run_for(1000);
    LPC_WDT->WDFEED = 0xAA;
    switch (c.between) {
    case Between::Nothing: LPC_WDT->WDFEED = 0x55; break;
    case Between::ReadOfTheCounter: (void)static_cast<uint32_t>(LPC_WDT->WDTV); break;
    case Between::WriteOfTheConstant: LPC_WDT->WDTC = 5000; break;
    case Between::SecondAa: LPC_WDT->WDFEED = 0xAA; break;
    case Between::OtherValue: LPC_WDT->WDFEED = 0x56; break;
    }
    // Checked before WDMOD because this goes through the processor, while the WDMOD read is itself
    // an access to the watchdog.
    EXPECT_EQ(timed_out(), c.timed_out);
    EXPECT_EQ((LPC_WDT->WDMOD & kWdtof) != 0, c.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogFeed,
                         testing::Values(FeedCase{"fed", Between::Nothing, true, false},
                                         FeedCase{"read_between", Between::ReadOfTheCounter, true, true},
                                         FeedCase{"write_between", Between::WriteOfTheConstant, true, true},
                                         FeedCase{"aa_twice", Between::SecondAa, true, true},
                                         FeedCase{"other_value", Between::OtherValue, true, true},
                                         FeedCase{"read_between_stopped", Between::ReadOfTheCounter, false, false},
                                         FeedCase{"aa_twice_stopped", Between::SecondAa, false, false}),
                         [](const testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

TEST(Watchdog, A55WithoutItsAaFeedsNothing)
{
    sim::power_up();
    start_interrupt_mode(1000);
    sim::run_for(600 * kIrcCyclesPerCount);
    LPC_WDT->WDFEED = 0x55;
    // 1000 less the 600 counts gone by. A reload would show 1000 here.
    EXPECT_EQ(LPC_WDT->WDTV, 400u);
}

// The time-out is the constant x 4 clocks x core cycles per clock. The APB row gives 1000 x 4 x 4
// = 16 000. For the 32 768 Hz clock 256 counts are 1024 clocks, 1/32 s, which is a whole number of
// cycles.
struct ClockCase {
    const char* name;
    uint32_t wdsel;
    uint32_t constant;
    uint64_t timeout_cycles;
};

class WatchdogClock : public testing::TestWithParam<ClockCase> {};

TEST_P(WatchdogClock, TimesOutAfterFourClockCyclesPerCount)
{
    chip::clocks_100mhz();  // the APB clock of the watchdog: 25 MHz
    const ClockCase& c = GetParam();
    LPC_WDT->WDCLKSEL = c.wdsel;
    start_interrupt_mode(c.constant);
    const uint64_t fed = sim::now();
    sim::run_until(fed + c.timeout_cycles - 1);
    EXPECT_FALSE(timed_out());
    sim::run_until(fed + c.timeout_cycles);
    EXPECT_TRUE(timed_out());
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogClock,
                         testing::Values(ClockCase{"irc_4mhz", 0, 1'000'000, 100'000'000},  // one second
                                         ClockCase{"apb_25mhz", 1, 1000, 16'000},
                                         ClockCase{"rtc_32khz", 2, 256, 3'125'000}),
                         [](const testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

TEST(Watchdog, TheLockKeepsTheClockChoice)
{
    sim::power_up();
    LPC_WDT->WDCLKSEL = kWdlock | 2;
    // Bit 31 was set together with the choice of clock 2, so from then on writes change neither
    // the choice nor the lock.
    LPC_WDT->WDCLKSEL = 1;
    EXPECT_EQ(LPC_WDT->WDCLKSEL, kWdlock | 2);
    LPC_WDT->WDCLKSEL = 0;
    EXPECT_EQ(LPC_WDT->WDCLKSEL, kWdlock | 2) << "the lock itself stays";
}

TEST(Watchdog, AClockChangeWhileRunningGoesOnAtTheNewRate)
{
    chip::clocks_100mhz();
    start_interrupt_mode(1000);                  // on the RC oscillator: 100 cycles a count
    sim::run_for(500 * kIrcCyclesPerCount);      // 500 counts left
    LPC_WDT->WDCLKSEL = 1;                       // the APB clock: 16 cycles a count
    const uint64_t changed = sim::now();
    // The 500 counts left carry over to the new clock: 500 x 16 = 8000 cycles, where the old one
    // would have taken 50 000.
    sim::run_until(changed + 500 * 16 - 1);
    EXPECT_FALSE(timed_out());
    sim::run_until(changed + 500 * 16);
    EXPECT_TRUE(timed_out());
}

TEST(Watchdog, TheTimeOutFlagIsClearedByWritingZero)
{
    sim::power_up();
    start_interrupt_mode(0xFF);
    // One count more than the constant of 0xFF, so the time-out has passed.
    sim::run_for(0x100 * kIrcCyclesPerCount);
    ASSERT_TRUE(LPC_WDT->WDMOD & kWdtof);
    LPC_WDT->WDMOD = kWdtof;
    EXPECT_TRUE(LPC_WDT->WDMOD & kWdtof) << "a 1 keeps it";
    LPC_WDT->WDMOD = 0;
    EXPECT_FALSE(LPC_WDT->WDMOD & kWdtof);
    EXPECT_TRUE(LPC_WDT->WDMOD & kWdint) << "the interrupt flag waits for a reset";
}

TEST(Watchdog, ATimeOutWithResetResetsTheChipAndKeepsOnlyTheTimeOutFlag)
{
    sim::power_up();
    LPC_WDT->WDTC = 1000;
    LPC_WDT->WDCLKSEL = 2;
    LPC_WDT->WDMOD = kWden | kWdreset;
    feed();
    // A count of the 32 768 Hz clock lasts 12 207.03 cycles. Rounding up to 12 208 ends the run
    // about 970 cycles after the time-out, too soon for a second reset.
    sim::run_for(1000 * 12'208);
    EXPECT_EQ(sim::reset::count(), 1u);
    // The enable and reset bits are gone, so the watchdog is stopped after the reset. WDTOF alone
    // stays to tell the firmware why it restarted.
    EXPECT_EQ(LPC_WDT->WDMOD, kWdtof);
    EXPECT_EQ(LPC_WDT->WDTC, 0xFFu);
    EXPECT_EQ(LPC_WDT->WDCLKSEL, 0u);
    EXPECT_FALSE(timed_out()) << "a reset mode time-out raises no interrupt";
    // Bit 0 is the power-on reset and bit 2 the watchdog's. The causes add up, since a reset does
    // not clear the earlier ones.
    EXPECT_EQ(LPC_SC->RSID, 0x5u) << "POR from power-up, WDTR now";
}

}  // namespace
