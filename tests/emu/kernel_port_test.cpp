// The board image's start-up and kernel port, executed instruction by instruction: the
// clock set-up, the first task started by SVC, the switches, the tick, the masks. One boot
// of the real image runs the first 12.5 s; every case reads that run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"
#include "tests/image/system_init_sequence.h"

namespace {

using sim::emu::ExceptionEvent;

constexpr int kSVCall = 11;
constexpr int kPendSV = 14;
constexpr int kSysTick = 15;
constexpr uint64_t kTickCycles = 99'000;
// BASEPRI 0x28 holds off exceptions whose priority value is 0x28 or higher and lets lower values
// through. The part has five priority bits at the top of the byte, so this is level 5 (5 << 3).
constexpr uint8_t kKernelMask = 0x28;
constexpr uint64_t kRecordedCycles = sim::cycles_from_ms(100);  // SystemInit and more
constexpr uint64_t kRunCycles = sim::cycles_from_ms(13'000);    // start-up, join, the tasks
// The door opens as the tasks start: log lines and an e-mail, under the ports' mutexes.
constexpr uint64_t kDoorOpens = sim::cycles_from_ms(10'600);

// The cases share one run through the static members, and none of them advances the clock, so
// their order does not matter. A case that ran the simulation further would change the log the
// others read.
class BoardImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(image_.load(CORVANE_IMAGE, error)) << error;
        sim::power_up();
        sim::emu::EngineOptions options;
        options.check_contexts = true;
        options.log_exceptions = true;
        ASSERT_TRUE(sim::emu::boot_image(CORVANE_IMAGE, options, error)) << error;
        // Scheduled before the first run_until, since the time is absolute; it falls inside the 13
        // s run.
        sim::schedule_at(kDoorOpens, [] { sim::devices::door(true); });
        // Accesses are recorded for the first 100 ms only. The recorder is detached before the
        // long run, so bus_ stops growing there.
        sim::record_bus(&bus_);
        sim::run_until(kRecordedCycles);
        sim::record_bus(nullptr);
        sim::run_until(kRunCycles);
    }

    void SetUp() override
    {
        const sim::Fault* fault = sim::current_fault();
        // The message is evaluated only when the assertion fails, so the null pointer of a good
        // run is not dereferenced.
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
        ASSERT_GE(sim::now(), kRunCycles) << "the run stopped early";
    }

    static std::vector<ExceptionEvent> events(int exception, bool entry)
    {
        std::vector<ExceptionEvent> out;
        for (const ExceptionEvent& e : sim::emu::exception_log())
            if (e.exception == exception && e.entry == entry)
                out.push_back(e);
        return out;
    }

    static uint32_t address_of(const char* name)
    {
        const auto symbol = image_.find(name);
        EXPECT_TRUE(symbol) << name;
        return symbol ? symbol->address : 0;
    }

    static inline sim::emu::ElfImage image_;
    static inline std::vector<sim::BusAccess> bus_;
};

TEST_F(BoardImage, SystemInitWritesTheClockRegistersInOrder)
{
    using namespace system_init;
    std::vector<Write> writes;
    uint32_t flashcfg_before = 0;
    for (const sim::BusAccess& a : bus_) {
        // The expected writes depend on the value FLASHCFG held before, so the last read ahead of
        // its first write is kept.
        if (a.address == kFLASHCFG && !a.write)
            flashcfg_before = a.value;
        // Unsigned subtraction checks both ends at once: kSc + 0x1FC gives 0x1FC and passes, while
        // kSc - 4 wraps to a huge value and fails.
        if (a.write && a.address - kSc < 0x200) {
            writes.push_back({a.address, a.value});
            if (a.address == kFLASHCFG)
                break;  // the set-up's last write; the drivers' own follow
        }
    }
    EXPECT_EQ(writes, expected_writes(flashcfg_before));
    // Nothing but the system-control block before the set-up ends: it is the first code run.
    for (const sim::BusAccess& a : bus_) {
        if (a.write && a.address == kFLASHCFG)
            break;
        EXPECT_LT(a.address - kSc, 0x200u) << std::hex << a.address;
    }
}

TEST_F(BoardImage, TheFirstTaskStartsBySvcFromItsInitialFrame)
{
    const auto svc_entries = events(kSVCall, true);
    const auto svc_returns = events(kSVCall, false);
    ASSERT_EQ(svc_entries.size(), 1u) << "one SVC: the scheduler's start";
    ASSERT_EQ(svc_returns.size(), 1u);
    EXPECT_TRUE(svc_entries[0].thread);
    // SVCall is taken with the mask up, so its priority value must lie below 0x28; an SVC blocked
    // by BASEPRI would escalate to a HardFault.
    EXPECT_EQ(svc_entries[0].basepri, kKernelMask) << "the kernel's mask is up from main's first critical section";
    const ExceptionEvent& start = svc_returns[0];
    EXPECT_TRUE(start.thread);
    const std::set<uint32_t> entries = {address_of("checkPeripherals"), address_of("accessControl"),
                                        address_of("mailService")};
    EXPECT_TRUE(entries.count(start.pc)) << "resumed at " << image_.describe(start.pc);
    EXPECT_EQ(start.r0, 0u) << "the task's parameter";
    EXPECT_EQ(start.xpsr, 0x01000000u) << "Thumb state, no flags, no alignment word";
    EXPECT_NE(start.task, 0u);
}

TEST_F(BoardImage, TheTasksAlternateOverThousandsOfSwitches)
{
    std::vector<uint32_t> resumed;
    // Returns from PendSV to thread mode, where the log's task is the one being resumed.
    for (const ExceptionEvent& e : sim::emu::exception_log())
        if (!e.entry && e.exception == kPendSV && e.thread)
            resumed.push_back(e.task);
    ASSERT_GT(resumed.size(), 1000u);
    const std::set<uint32_t> tasks(resumed.begin(), resumed.end());
    EXPECT_EQ(tasks.size(), 3u) << "the three application tasks, the idle task never needed";
    size_t alternations = 0;
    // Counts neighbours that differ: A B A A gives 2 out of 3 pairs. With 1001 resumes, more than
    // 900 must differ, which leaves room for a switch that picks the same task again.
    for (size_t i = 1; i < resumed.size(); ++i)
        alternations += resumed[i] != resumed[i - 1];
    EXPECT_GT(alternations, resumed.size() * 9 / 10) << "each yield hands over to the other task";
}

// The proof is in the fixture: check_contexts turns the comparison on and SetUp rejects a faulted
// run. The count only shows that the comparisons took place.
TEST_F(BoardImage, EveryTaskResumesWithTheContextItLeft)
{
    // The engine compares r0-r12, SP, LR, PC and the flags at each resume; a difference
    // would have stopped the run with a fault.
    EXPECT_GT(sim::emu::statistics().context_checks, 5000u);
}

TEST_F(BoardImage, TheTickComesEvery99000Cycles)
{
    const auto ticks = events(kSysTick, true);
    ASSERT_GT(ticks.size(), 1000u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        const int64_t gap = static_cast<int64_t>(ticks[i].cycle - ticks[i - 1].cycle);
        // A single entry may come late, for instance while the kernel's mask is up, hence the wide
        // margin for each gap.
        ASSERT_NEAR(gap, static_cast<int64_t>(kTickCycles), 400) << "tick " << i << " at " << ticks[i].cycle;
    }
    // The gaps add up to last minus first, so lateness in between cancels out. An error of 400
    // cycles spread over 1000 gaps shifts the mean by only 0.4, which allows the margin of 2.
    const double mean = static_cast<double>(ticks.back().cycle - ticks.front().cycle) / (ticks.size() - 1);
    EXPECT_NEAR(mean, kTickCycles, 2.0);
}

TEST_F(BoardImage, DeviceInterruptsRunInsideTheKernelsCriticalSectionsTheKernelsNever)
{
    // Exception numbers are interrupt numbers plus 16, so EINT0, interrupt 18, is logged as 34.
    const std::set<int> devices = {16 + 6, 16 + 8, 16 + 18, 16 + 19, 16 + 20};  // UART1, UART3, EINT0-2
    bool device_inside = false;
    // Requiring thread mode leaves out interrupts that nest in a handler, such as PendSV while it
    // holds the mask itself. One such entry is enough.
    for (const ExceptionEvent& e : sim::emu::exception_log())
        if (e.entry && devices.count(e.exception) && e.thread && e.basepri == kKernelMask)
            device_inside = true;
    EXPECT_TRUE(device_inside) << "no device interrupt taken while BASEPRI held 0x28";
    // Here every entry counts: a tick or switch that falls due under the mask stays pending until
    // BASEPRI is back to 0.
    for (const int kernel : {kSysTick, kPendSV})
        for (const ExceptionEvent& e : events(kernel, true))
            ASSERT_EQ(e.basepri, 0) << sim::cpu::exception_name(kernel) << " entered under the mask at "
                                    << image_.describe(e.pc);
}

TEST_F(BoardImage, TheCalibratedDelayLastsItsMillisecondsWithin5Percent)
{
    // The module's reset pulse: P1.30 low for Utils_delayMs(1000), the longest low phase.
    uint64_t fell = 0;
    uint64_t longest = 0;
    // Each fall is remembered and measured at the next rise. Zero means no fall seen yet, so a
    // rise without one is skipped; with no pulse at all, longest stays 0 and the check fails.
    for (const auto& r : sim::trace::records()) {
        if (r.kind != sim::trace::Kind::Pin || r.name != "P1.30")
            continue;
        if (r.level == 0)
            fell = r.cycle;
        else if (fell)
            longest = std::max(longest, r.cycle - fell);
    }
    EXPECT_NEAR(sim::us_from_cycles(longest), 1e6, 0.05e6);
}

}  // namespace
