// The native engine stops on an access that no model serves, as the emulated one does:
// the firmware's context is left for good and the harness gets the report.
#include <gtest/gtest.h>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/registers.h"

namespace {

bool g_went_on = false;

void firmware_reading_timer0()
{
    (void)sim::bus_read(0x40004008u, 4);  // TIMER0: no model on this board
    g_went_on = true;
    for (;;)
        sim::point(14);
}

TEST(NativeFault, AnAccessNoModelServesStopsTheRunWithItsReport)
{
    sim::power_up();
    sim::boot(firmware_reading_timer0);
    sim::run_until(sim::cycles_from_ms(1));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->cause, "read of an address no model serves");
    ASSERT_TRUE(fault->address);
    EXPECT_EQ(*fault->address, 0x40004008u);
    EXPECT_FALSE(g_went_on) << "the firmware ran on after the fault";
    const std::string report = sim::fault_report(*fault);
    EXPECT_NE(report.find("native engine"), std::string::npos) << report;
    EXPECT_NE(report.find("firmware_reading_timer0"), std::string::npos) << report;

    // A faulted run is never resumed.
    const uint64_t stopped = sim::now();
    sim::run_until(sim::cycles_from_ms(5));
    EXPECT_EQ(sim::now(), stopped);
}

}  // namespace
