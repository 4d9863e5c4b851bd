// The busy-wait delay in virtual time: 7140 passes are one millisecond of CPU time.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "utils.h"

namespace {

class UtilsDelayTakes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UtilsDelayTakes, ItsMillisecondsWithinOnePercentWhenAlone)
{
    sim::power_up();
    const uint32_t ms = GetParam();
    // Reading the start after the power-up leaves its cycles out of the measure. The clock is
    // virtual, so the 1 % band covers the loop's calibration and overhead, not the load of the
    // host: 1000 ms may come out between 990 and 1010.
    const uint64_t start = sim::now();
    Utils_delayMs(ms);
    const double elapsed = static_cast<double>(sim::now() - start);
    RecordProperty("elapsed_us", std::to_string(sim::us_from_cycles(sim::now() - start)));
    const double expected = static_cast<double>(sim::cycles_from_ms(ms));
    EXPECT_GE(elapsed, expected * 0.99);
    EXPECT_LE(elapsed, expected * 1.01);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, UtilsDelayTakes, ::testing::Values(1u, 5u, 1000u));

TEST(UtilsDelay, ZeroReturnsAtOnce)
{
    sim::power_up();
    const uint64_t start = sim::now();
    Utils_delayMs(0);
    // No band here: a single cycle spent fails.
    EXPECT_EQ(sim::now(), start);
}

}  // namespace
