// A power cycle of the board image (tests/emu/images/watchdog.cpp): the supply's return is a
// power-up, SRAM holds the pattern drawn for it (so the image's record from before is gone),
// and the image starts again from its reset vector, its watchdog resets and all.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/random.h"
#include "sim/core/reset.h"
#include "sim/emu/engine.h"

namespace {

constexpr uint32_t kRecord = 0x2007C000u;   // the image's record, in AHB SRAM
constexpr uint32_t kUntouched = 0x2007C100u;  // a word of AHB SRAM the image never writes
constexpr uint64_t kOff = sim::cycles_from_ms(40);
constexpr uint64_t kOn = sim::cycles_from_ms(45);

uint32_t word_at(uint32_t address) { return sim::emu::read_word(address).value_or(0); }

TEST(PowerCycle, ThePowerUpStartsTheImageAfreshOverSramsPowerUpPattern)
{
    sim::power_up();
    std::string error;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_WATCHDOG_IMAGE, {}, error)) << error;
    sim::schedule_at(kOff, [] { sim::reset::power_off(); });
    sim::schedule_at(kOn, [] { sim::reset::power_on(); });
    sim::run_until(kOff - 1);
    ASSERT_EQ(word_at(kRecord + 4), 3u) << "three starts before the cut";
    ASSERT_EQ(word_at(kUntouched), 0xA5A5A5A5u) << "the first power-up's fill";

    sim::run_until(kOn + 1);
    // Local SRAM's 32 KiB come first from the generator, eight bytes a draw.
    sim::SplitMix64 random(sim::reset::power_up_seed());
    uint64_t draw = 0;
    for (uint32_t i = 0; i <= (32 * 1024 + (kUntouched - kRecord)) / 8; ++i)
        draw = random.next();
    EXPECT_EQ(sim::reset::power_up_seed(), kOn);
    EXPECT_EQ(word_at(kUntouched), static_cast<uint32_t>(draw)) << "the pattern drawn for this power-up";

    sim::run_until(kOn + sim::cycles_from_ms(30));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
    EXPECT_EQ(word_at(kRecord + 4), 3u) << "a record begun afresh, three starts again";
    EXPECT_EQ(word_at(kRecord + 8), 0x1u) << "RSID at the first start: power-on alone";
    EXPECT_EQ(sim::reset::count(), 6u) << "two watchdog resets, the cut, the power-up, two watchdog resets";
}

}  // namespace
