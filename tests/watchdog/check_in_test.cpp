// The watchdog's feeding rule on the native engine's chip model, with a test entry in place of
// the firmware: a feed needs a check-in of every supervised task since the last one, the busy
// waits check in the waiting task, and before supervision the waits feed by themselves.
// Whether the chip restarted, and when, says whether and when it was last fed.
#include <gtest/gtest.h>

#include <stdint.h>

#include <optional>
#include <vector>

#include "LPC17xx.h"
#include "reset_cause.h"
#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "watchdog.h"

namespace {

constexpr uint32_t kA = 1u << 0;
constexpr uint32_t kB = 1u << 1;
constexpr uint32_t kWaiter = 1u << 2;
constexpr uint32_t kAll = kA | kB | kWaiter;
constexpr uint32_t kWait = 1u << 8;  // a round's millisecond of a busy wait
constexpr uint64_t kRoundCycles = sim::cycles_from_s(1);
constexpr size_t kRounds = 14;

struct Case {
    const char* name;
    bool supervise;
    std::vector<uint32_t> cycle;  // each second, from 1 s on: the check-ins, in a cycle
    std::optional<uint64_t> restart_s;  // when the watchdog restarts the chip
    size_t cycles = kRounds;            // rounds the cycle runs, then no check-in at all
};

const Case kCases[] = {
    {"every task every second", true, {kAll}, std::nullopt},
    {"one task never checks in", true, {kA | kB}, 8},
    {"no task checks in", true, {0}, 8},
    {"each task on a second of its own", true, {kA, kB, kWaiter}, std::nullopt},
    {"one task often, another never", true, {kA, kA | kWaiter}, 8},
    {"a feed starts the count again", true, {kAll}, 10, 2},
    {"the waits check the waiting task in", true, {kA | kB | kWait}, std::nullopt},
    {"the waits alone keep no other task", true, {kWait}, 8},
    {"before supervision the waits feed", false, {kWait}, std::nullopt},
    {"a start-up that stops waiting", false, {kWait}, 11, 3},
};

struct Start {
    uint64_t cycle;
    ResetCause cause;
};
std::vector<Start> g_starts;
const Case* g_case;

void pass_round()
{
    for (int ms = 0; ms < 1000; ++ms)
        sim::point(static_cast<uint32_t>(kRoundCycles / 1000));
}

void entry()
{
    g_starts.push_back({sim::now(), resetCauseTake()});
    if (g_starts.size() == 1) {
        watchdogStart();
        if (g_case->supervise)
            watchdogSupervise(kAll, kWaiter);
        for (size_t round = 0; round < kRounds; ++round) {
            pass_round();
            const uint32_t in = round < g_case->cycles ? g_case->cycle[round % g_case->cycle.size()] : 0u;
            for (uint32_t task : {kA, kB, kWaiter})
                if ((in & task) != 0u)
                    watchdogCheckIn(task);
            if ((in & kWait) != 0u)
                watchdogWaitStep();
        }
    }
    for (;;)
        __NOP();
}

class CheckIn : public ::testing::TestWithParam<Case> {};

TEST_P(CheckIn, RestartsExactlyWhenATaskMissedItsCheckInForTheTimeOut)
{
    g_case = &GetParam();
    sim::power_up();
    sim::boot(entry);
    sim::run_until(sim::cycles_from_s(kRounds + 1));
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

    ASSERT_GE(g_starts.size(), 1u);
    EXPECT_EQ(g_starts[0].cause, RESET_POWER_ON);
    if (!g_case->restart_s) {
        EXPECT_EQ(g_starts.size(), 1u) << "fed in time, never restarted";
        return;
    }
    ASSERT_EQ(g_starts.size(), 2u) << "one restart, the entry then only spins";
    EXPECT_EQ(g_starts[1].cause, RESET_WATCHDOG);
    const uint64_t expected = sim::cycles_from_s(*g_case->restart_s);
    EXPECT_GE(g_starts[1].cycle, expected) << "the time-out counts from the last feed";
    EXPECT_LT(g_starts[1].cycle, expected + sim::cycles_from_ms(1));
}

INSTANTIATE_TEST_SUITE_P(Rounds, CheckIn, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == ' ' || c == ',' || c == '-')
            c = '_';
    return name;
});

static_assert(WATCHDOG_TIMEOUT_MS == 8000u, "the cases' restart times take an 8 s time-out");

}  // namespace
