// Natively the firmware is host code: a bad access of its own ends the process, and the
// sanitizers end it on their findings. Each such end still gives the fault report (cause,
// time, the host's call stack from the function at fault) and exit status 3, never the
// status of a failed expectation (1) or of a bare signal (139).
#include <gtest/gtest.h>

#include <stdint.h>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/registers.h"

namespace {

// Addresses read at run time, so that the compiler sees no fault to fold away.
volatile uintptr_t g_address = 0;
volatile uint32_t g_sink = 0;

extern "C" [[gnu::noinline]] void write_through_pointer()
{
    *reinterpret_cast<volatile uint32_t*>(g_address) = 1;
}

extern "C" [[gnu::noinline]] void read_through_pointer() { g_sink = *reinterpret_cast<volatile uint32_t*>(g_address); }

// Deeper than any stack: the depth to go is read at run time.
volatile int g_depth = 1 << 30;

extern "C" [[gnu::noinline]] int recurse_without_end(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depth)
        return frame[0];
    return recurse_without_end(depth + 1) + frame[0];
}

void firmware_recursing() { g_sink = static_cast<uint32_t>(recurse_without_end(0)); }

// Boots `entry` as the firmware and lets it run.
void run_firmware(void (*entry)())
{
    sim::power_up();
    sim::boot(entry);
    sim::run_until(sim::cycles_from_ms(10));
}

struct BadAccess {
    const char* name;
    uintptr_t address;
    void (*entry)();
    const char* report;  // what the report must say, a regular expression
};

class HostCrash : public testing::TestWithParam<BadAccess> {};

TEST_P(HostCrash, EndsWithTheFaultReportAndStatus3)
{
    const BadAccess& c = GetParam();
    g_address = c.address;
    EXPECT_EXIT(run_firmware(c.entry), testing::ExitedWithCode(3), c.report);
}

// A null pointer's write is found by UBSan where it runs (its own report), else by the
// signal; either way the report names the null pointer and the function that wrote.
INSTANTIATE_TEST_SUITE_P(
    Natively, HostCrash,
    testing::Values(
        BadAccess{"null_write", 0, [] { write_through_pointer(); }, "null pointer(.|\n)*write_through_pointer"},
        BadAccess{"null_member_write", 8, [] { write_through_pointer(); },
                  "fault at [0-9.]+ s: write through a null pointer \\(SIGSEGV\\)(.|\n)*"
                  "native engine, host call stack:\n +in write_through_pointer"},
        BadAccess{"raw_register_read", 0x40004008u, [] { read_through_pointer(); },
                  "fault at [0-9.]+ s: read of the chip address 0x40004008 \\(APB peripherals\\) through a raw "
                  "pointer(.|\n)*address 0x40004008(.|\n)*in read_through_pointer(.|\n)*last exceptions taken:"},
        BadAccess{"stack_overflow", 0, firmware_recursing,
                  "past the end of the running context's host stack: it overflowed(.|\n)*recurse_without_end"}),
    [](const testing::TestParamInfo<BadAccess>& info) { return std::string(info.param.name); });

// A block of the device header that the host build has no window for (TIMER0 here): the
// fault names the chip address of the field, and the firmware goes no further.
struct Timer {
    sim::Register<uint32_t> IR, TCR, TC;
};
bool g_went_on = false;

TEST(UnmodelledBlock, AFieldIsNamedByItsChipAddress)
{
    run_firmware([] {
        g_sink = sim::block<Timer>(0x40004000u)->TC;
        g_went_on = true;
    });
    const sim::Fault* fault = sim::current_fault();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->cause, "access to a register that no model serves");
    ASSERT_TRUE(fault->address);
    EXPECT_EQ(*fault->address, 0x40004008u);
    EXPECT_FALSE(g_went_on);
}

#if defined(CORVANE_SANITIZED)
volatile int g_index = 4;
volatile int g_large = INT32_MAX;

// The sanitizers' own findings end the run with status 3 as well.
TEST(SanitizerReport, AHeapOverflowEndsWithStatus3)
{
    EXPECT_EXIT(run_firmware([] {
                    int* volatile block = new int[4];
                    g_sink = static_cast<uint32_t>(block[g_index]);
                    delete[] block;
                }),
                testing::ExitedWithCode(3), "heap-buffer-overflow");
}

TEST(SanitizerReport, UndefinedBehaviourEndsWithStatus3)
{
    EXPECT_EXIT(run_firmware([] { g_sink = static_cast<uint32_t>(g_large + g_index); }),
                testing::ExitedWithCode(3), "runtime error: signed integer overflow");
}
#endif

}  // namespace
