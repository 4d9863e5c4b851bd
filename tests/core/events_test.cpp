/*
 * Callbacks are queued on the simulated clock, and the tests check which have run once run_until
 * or point moves it. They hold references to locals of the test, so each must have run or been
 * cancelled before the test returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/machine.h"

TEST(Events, FireInTimeOrderThenInOrderOfScheduling)
{
    std::vector<int> fired;
    std::vector<uint64_t> at;
    auto note = [&](int n) {
        // n is copied, because note's parameter is gone when the callback runs.
        return [&, n] {
            fired.push_back(n);
            at.push_back(sim::now());
        };
    };
    sim::schedule_at(300, note(3));
    sim::schedule_at(100, note(1));
    sim::schedule_at(300, note(4));
    const sim::EventId dropped = sim::schedule_at(200, note(99));
    sim::schedule_at(200, note(2));
    sim::cancel(dropped);

    sim::run_until(250);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(sim::now(), 250u);
    sim::run_until(1000);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(at, (std::vector<uint64_t>{100, 200, 300, 300}));
}

TEST(Events, SimPointsLetScheduledTimePass)
{
    int fired = 0;
    sim::schedule_in(1000, [&] { ++fired; });
    for (int i = 0; i < 71; ++i)  // 71 passes of 14 cycles: 994 cycles
        sim::point(sim::cost::kLoopPass);
    EXPECT_EQ(fired, 0);
    // 72 * 14 = 1008, past the 1000 due.
    sim::point(sim::cost::kLoopPass);
    EXPECT_EQ(fired, 1);
}
