// The watchdog resets the board image (tests/emu/images/watchdog.cpp): the core starts again
// from the reset vector, SRAM keeps the record the image writes at each start, and RSID and
// WDMOD tell it why it started.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "sim/emu/engine.h"

namespace {

constexpr uint32_t kRecord = 0x2007C000u;

uint32_t record_word(unsigned index)
{
    const auto word = sim::emu::read_word(kRecord + 4 * index);
    EXPECT_TRUE(word);
    return word.value_or(0);
}

TEST(Watchdog, ResetsTheImageByATimeOutThenByABrokenFeed)
{
    sim::power_up();
    std::string error;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_WATCHDOG_IMAGE, {}, error)) << error;
    sim::run_until(sim::cycles_from_ms(30));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    EXPECT_EQ(sim::reset::count(), 2u);
    ASSERT_EQ(record_word(1), 3u) << "three starts, the record kept across both resets";
    const uint32_t rsid[3] = {record_word(2), record_word(3), record_word(4)};
    const uint32_t wdmod[3] = {record_word(6), record_word(7), record_word(8)};
    EXPECT_EQ(rsid[0], 0x1u) << "power-on";
    EXPECT_EQ(wdmod[0], 0u);
    for (int start : {1, 2}) {
        EXPECT_EQ(rsid[start], 0x4u) << "start " << start << ": the watchdog";
        EXPECT_EQ(wdmod[start], 0x4u) << "start " << start << ": WDTOF alone";
    }
}

}  // namespace
