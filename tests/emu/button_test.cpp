// The arm/disarm button on the board image, instruction by instruction: a bounce of 80 ms
// and a release that chatters each toggle the panel once, while every edge reaches EINT2.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/engine.h"

namespace {

constexpr int kEint2 = 16 + 20;
// The tasks run from about 10.4 s on; the presses come after that.
constexpr uint64_t kDisarmPress = sim::cycles_from_ms(11'000);
constexpr uint64_t kArmPress = sim::cycles_from_ms(11'500);
constexpr uint64_t kRunEnd = sim::cycles_from_ms(12'000);
constexpr int kBounce = 80;
constexpr int kReleaseBounce = 20;

TEST(BoardImageButton, ALongBounceAndAChatteringReleaseToggleOncePerPress)
{
    sim::power_up();
    sim::emu::EngineOptions options;
    options.log_exceptions = true;
    std::string error;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_IMAGE, options, error)) << error;
    sim::schedule_at(kDisarmPress, [] { sim::devices::button_press(kBounce); });
    sim::schedule_at(kArmPress, [] { sim::devices::button_press(0, kReleaseBounce); });
    sim::run_until(kRunEnd);
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    // The armed indicator (P0.0, high while armed) falls at the first press and rises at
    // the second, each once.
    std::vector<std::pair<bool, int>> indicator;  // (after the second press began, level)
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == "P0.0" && r.cycle >= kDisarmPress)
            indicator.emplace_back(r.cycle >= kArmPress, r.level);
    const std::vector<std::pair<bool, int>> expected = {{false, 0}, {true, 1}};
    EXPECT_EQ(indicator, expected);

    int entries = 0;
    for (const sim::emu::ExceptionEvent& e : sim::emu::exception_log())
        entries += e.entry && e.exception == kEint2 && e.cycle >= kDisarmPress;
    EXPECT_EQ(entries, 1 + kBounce + 1 + kReleaseBounce) << "every falling edge is taken";
}

}  // namespace
