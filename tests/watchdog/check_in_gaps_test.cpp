// How long each task goes without checking in with the watchdog, on the whole firmware in the
// busiest example scenarios (a backlog behind a slow relay, every relay condition, the demo):
// the longest gap must stay far inside the time-out, or a busy panel would restart. The loop
// check-ins and the busy waits' steps are wrapped at link time to note when they came.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "tests/panel/panel_support.h"
#include "watchdog.h"

namespace {

constexpr uint32_t kTaskBits = 3;  // app/main.cpp: supervision, access, mail
constexpr uint32_t kMailTask = 1u << 2;

struct Gaps {
    bool supervised = false;       // the first loop check-in came: the tasks run
    uint64_t last[kTaskBits] = {};
    uint64_t longest[kTaskBits] = {};
    uint64_t lastWait = 0;
    uint64_t longestStartUpWait = 0;  // between the start-up's waits, which feed
};
Gaps g_gaps;

void note(uint32_t task)
{
    const uint64_t now = sim::now();
    for (uint32_t i = 0; i < kTaskBits; ++i) {
        if ((task & (1u << i)) == 0u)
            continue;
        if (g_gaps.last[i] != 0)
            g_gaps.longest[i] = std::max(g_gaps.longest[i], now - g_gaps.last[i]);
        g_gaps.last[i] = now;
    }
}

}  // namespace

extern "C" {

void __real_watchdogCheckIn(uint32_t task);
void __wrap_watchdogCheckIn(uint32_t task)
{
    if (!g_gaps.supervised) {
        g_gaps.supervised = true;
        for (uint64_t& last : g_gaps.last)
            last = sim::now();
    }
    note(task);
    __real_watchdogCheckIn(task);
}

void __real_watchdogWaitStep(void);
void __wrap_watchdogWaitStep(void)
{
    const uint64_t now = sim::now();
    if (g_gaps.supervised) {
        note(kMailTask);
    } else {
        if (g_gaps.lastWait != 0)
            g_gaps.longestStartUpWait = std::max(g_gaps.longestStartUpWait, now - g_gaps.lastWait);
        g_gaps.lastWait = now;
    }
    __real_watchdogWaitStep();
}

}  // extern "C"

namespace {

class CheckInGaps : public ::testing::TestWithParam<const char*> {};

TEST_P(CheckInGaps, StayFarInsideTheTimeOut)
{
    std::ifstream file(std::string(CORVANE_SCENARIO_DIR) + "/" + GetParam() + ".scn");
    ASSERT_TRUE(file) << GetParam();
    std::ostringstream text;
    text << file.rdbuf();
    const uint64_t stop = panel::play(text.str());
    sim::run_until(stop);
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
    ASSERT_TRUE(g_gaps.supervised);

    const uint64_t bound = sim::cycles_from_ms(WATCHDOG_TIMEOUT_MS / 4);
    const char* const names[kTaskBits] = {"supervision", "access", "mail"};
    for (uint32_t i = 0; i < kTaskBits; ++i) {
        // The run's end is a gap too: a task that stopped checking in shows here.
        const uint64_t longest = std::max(g_gaps.longest[i], stop - g_gaps.last[i]);
        printf("%s: longest gap %.3f ms\n", names[i], sim::us_from_cycles(longest) / 1000.0);
        EXPECT_LT(longest, bound) << names[i];
    }
    printf("start-up: longest gap between feeds %.3f ms\n", sim::us_from_cycles(g_gaps.longestStartUpWait) / 1000.0);
    EXPECT_LT(g_gaps.longestStartUpWait, bound);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CheckInGaps,
                         ::testing::Values("mail-backlog", "alarm-during-backlog", "relay-conditions", "demo"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
