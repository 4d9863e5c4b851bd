// Interrupts that fall inside an IT block (tests/emu/images/it_block.cpp): the engine
// takes them after the IT block, and the task's conditional instructions and the tick's
// handler both run as written.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/engine.h"

namespace {

constexpr int kSysTick = 15;

TEST(ItBlock, AnInterruptDueInsideAnItBlockWaitsForItsEndAndNothingRunsUnderItsCondition)
{
    sim::power_up();
    sim::emu::EngineOptions options;
    options.check_contexts = true;
    options.log_exceptions = true;
    std::string error;
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_IT_BLOCK_IMAGE, options, error)) << error;
    sim::run_until(sim::cycles_from_ms(300));

    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
    EXPECT_GT(sim::emu::statistics().deferred_inside_it, 20u) << "ticks that fell due inside the IT block";
    size_t ticks = 0;
    for (const sim::emu::ExceptionEvent& e : sim::emu::exception_log())
        if (e.entry && e.exception == kSysTick)
            ++ticks;
    EXPECT_GT(ticks, 250u);
}

}  // namespace
