// The clock set-up against the simulated system-control block: exactly the writes
// the LPC1768 needs, in the order it needs them, and a finished start-up.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "LPC17xx.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"
#include "sim/periph/system_control.h"
#include "system_LPC17xx.h"
#include "tests/image/system_init_sequence.h"

namespace {

using namespace system_init;
static_assert(kSc == LPC_SC_BASE);

constexpr uint32_t kOscReady = 1u << 6;
constexpr uint32_t kPllEnabled = 1u << 24;
constexpr uint32_t kPllConnected = 1u << 25;
constexpr uint32_t kPllLocked = 1u << 26;

// A start-up that has not finished after this long of virtual time never will.
constexpr uint64_t kStartUpBound = sim::cycles_from_ms(100);

bool is_sc(const sim::BusAccess& a) { return a.address - kSc < sizeof(LPC_SC_TypeDef); }

class SystemInitOnTheBoard : public ::testing::Test {
protected:
    void SetUp() override { sim::power_up(); }

    // Runs SystemInit with every bus access recorded. A wait that never ends fails
    // the test at the bound instead of spinning for ever.
    void run()
    {
        log_.clear();
        const sim::EventId watchdog = sim::schedule_in(kStartUpBound, [] {
            std::fprintf(stderr, "SystemInit did not finish within %llu cycles\n",
                         static_cast<unsigned long long>(kStartUpBound));
            std::abort();
        });
        sim::record_bus(&log_);
        SystemInit();
        sim::record_bus(nullptr);
        sim::cancel(watchdog);
    }

    std::vector<Write> sc_writes() const
    {
        std::vector<Write> writes;
        for (const sim::BusAccess& a : log_)
            if (a.write && is_sc(a))
                writes.push_back({a.address, a.value});
        return writes;
    }

    // Index in the log of the first write of `value` to `address`.
    size_t write_index(uint32_t address, uint32_t value) const
    {
        for (size_t i = 0; i < log_.size(); ++i)
            if (log_[i].write && log_[i].address == address && log_[i].value == value)
                return i;
        ADD_FAILURE() << "no write of " << value << " to SC+" << (address - kSc);
        return log_.size();
    }

    // The last read of `address` before log index `before`.
    const sim::BusAccess* last_read(uint32_t address, size_t before) const
    {
        for (size_t i = before; i-- > 0;)
            if (!log_[i].write && log_[i].address == address)
                return &log_[i];
        return nullptr;
    }

    std::vector<sim::BusAccess> log_;
};

TEST_F(SystemInitOnTheBoard, WritesTheClockRegistersInOrderWithAFeedAfterEachPllWrite)
{
    run();
    const sim::BusAccess* flashcfg = last_read(kFLASHCFG, log_.size());
    ASSERT_NE(flashcfg, nullptr) << "FLASHCFG written without reading the bits it keeps";
    const uint32_t flashcfg_before = flashcfg->value;
    const std::vector<Write> expected = expected_writes(flashcfg_before);
    EXPECT_EQ(sc_writes(), expected);
    // From the reset value 0x303A: five clocks per flash access, the rest kept.
    EXPECT_EQ(sc_writes().back().value, 0x403Au);
    for (const sim::BusAccess& a : log_)
        EXPECT_TRUE(is_sc(a)) << "access outside the system-control block at " << a.address;
}

TEST_F(SystemInitOnTheBoard, NothingTouchesTheSystemControlBlockBetweenTheTwoFeedWrites)
{
    run();
    for (size_t i = 0; i < log_.size(); ++i) {
        const sim::BusAccess& a = log_[i];
        if (!a.write || (a.address != kPLL0CFG && a.address != kPLL0CON))
            continue;
        ASSERT_LT(i + 2, log_.size());
        EXPECT_EQ((Write{log_[i + 1].address, log_[i + 1].value}), (Write{kPLL0FEED, 0xAA}));
        EXPECT_TRUE(log_[i + 1].write);
        EXPECT_EQ((Write{log_[i + 2].address, log_[i + 2].value}), (Write{kPLL0FEED, 0x55}));
        EXPECT_TRUE(log_[i + 2].write);
    }
}

TEST_F(SystemInitOnTheBoard, EachStepWaitsForTheHardwareItDependsOn)
{
    run();
    // The divider and clock source change only once the oscillator runs.
    const size_t cclkcfg = write_index(kCCLKCFG, 3);
    const sim::BusAccess* osc = last_read(kSCS, cclkcfg);
    ASSERT_NE(osc, nullptr) << "CCLKCFG written without polling SCS";
    EXPECT_NE(osc->value & kOscReady, 0u);
    EXPECT_GT(osc->cycle, log_[write_index(kSCS, 0x20)].cycle);

    // PLL0 is connected only once locked, and only after it was enabled.
    const size_t connect = write_index(kPLL0CON, 3);
    const sim::BusAccess* lock = last_read(kPLL0STAT, connect);
    ASSERT_NE(lock, nullptr) << "PLL0 connected without polling PLL0STAT";
    EXPECT_NE(lock->value & kPllLocked, 0u);
    EXPECT_GT(lock->cycle, log_[write_index(kPLL0CON, 1)].cycle);

    // The rest of the set-up runs from the PLL.
    const size_t usb = write_index(kUSBCLKCFG, 0);
    const sim::BusAccess* connected = last_read(kPLL0STAT, usb);
    ASSERT_NE(connected, nullptr);
    EXPECT_GT(connected->cycle, log_[connect].cycle);
    EXPECT_NE(connected->value & (kPllEnabled | kPllConnected), 0u);
}

TEST_F(SystemInitOnTheBoard, KeepsTheReservedFlashConfigurationBits)
{
    // The set-up changes only the access time, whatever the rest holds.
    for (const uint32_t before : {0x303Au, 0x0000u, 0x5FFFu, 0x1A5Cu}) {
        LPC_SC->FLASHCFG = before;
        const uint32_t seen = LPC_SC->FLASHCFG;
        run();
        EXPECT_EQ(sc_writes().back(), (Write{kFLASHCFG, (seen & ~0xF000u) | 0x4000u})) << before;
    }
}

TEST_F(SystemInitOnTheBoard, FinishesAndLeavesTheCoreClockAt100MHz)
{
    const uint64_t start = sim::now();
    run();
    EXPECT_LT(sim::now() - start, kStartUpBound);
    EXPECT_EQ(SystemCoreClock, 100000000u);
    EXPECT_EQ(LPC_SC->PLL0STAT & (kPllEnabled | kPllConnected | kPllLocked),
              kPllEnabled | kPllConnected | kPllLocked);
    EXPECT_EQ(LPC_SC->PLL0STAT & 0x00FF7FFFu, 0x00050063u) << "PLL0 runs with M = 100, N = 6";
    EXPECT_DOUBLE_EQ(sim::sc::cclk_hz(), 100e6);
    for (int uart = 0; uart < 4; ++uart)
        EXPECT_DOUBLE_EQ(sim::sc::uart_pclk_hz(uart), 25e6) << "UART" << uart;
    EXPECT_TRUE(sim::sc::powered(3) && sim::sc::powered(4) && sim::sc::powered(15));
    EXPECT_FALSE(sim::sc::powered(24) || sim::sc::powered(25)) << "UART2/3 stay off until opened";
}

}  // namespace
