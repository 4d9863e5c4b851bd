// The whole firmware reset on the native engine: its start-up runs again, on fresh task
// stacks, from the values its variables had before its first instruction, and the panel works
// as after a power-up.
#include <gtest/gtest.h>

#include "sim/board/devices.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/firmware_data.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "portable.h"
#include "tests/panel/panel_support.h"

namespace {

constexpr uint64_t kStartLimit = sim::cycles_from_s(20);

// A variable outside the gathered ranges keeps its value across a reset and is not RAM to the
// boot ROM: each of the firmware's parts has its variables inside.
TEST(FirmwareReset, TheFirmwareVariablesLieInTheRangesAResetGivesBack)
{
    const auto inside = [](const volatile void* variable) {
        const char* p = static_cast<const char*>(const_cast<const void*>(variable));
        for (const sim::firmware_data::Span& s : sim::firmware_data::spans())
            if (p >= s.begin && p < s.end)
                return true;
        return false;
    };
    EXPECT_TRUE(inside(&armed)) << "the application's";
    EXPECT_TRUE(inside(&pxCurrentTCB)) << "the kernel's";
}

TEST(FirmwareReset, TheStartUpRunsAgainAndThePanelWorksAsAfterAPowerUp)
{
    panel::start();
    // Disarmed and in an alarm before the reset: neither survives it.
    sim::devices::door(true);
    ASSERT_TRUE(panel::wait_line("Alarma Activada\r", sim::cycles_from_s(1)));
    sim::devices::door(false);
    sim::devices::button_press();
    ASSERT_TRUE(panel::run_until([] { return armed == 0; }, sim::cycles_from_s(2)));

    const size_t before = panel::line_count();
    const uint64_t reset_at = sim::now();
    sim::reset::request(sim::reset::Cause::Pin);
    ASSERT_TRUE(panel::wait_line("Reposo\r", kStartLimit, before)) << "the supervision task's first turn again";
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    EXPECT_EQ(armed, 1) << "armed at start-up";
    EXPECT_EQ(panel::count_line("Iniciando Wifly\r", before), 1u);
    for (const char* output : {"P0.7", "P0.8"}) {
        const auto changes = panel::pin_changes(output, reset_at);
        ASSERT_FALSE(changes.empty()) << output;
        EXPECT_EQ(changes.back().level, 0) << output << ": no alarm after the reset";
    }

    const size_t after = panel::line_count();
    sim::devices::door(true);
    EXPECT_TRUE(panel::wait_line("Alarma Activada\r", sim::cycles_from_s(1), after)) << "armed, it sees the door";
}

}  // namespace
