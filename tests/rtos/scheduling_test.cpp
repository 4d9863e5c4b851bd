// Scheduling on the simulated board: yields, time slices, preemption, delays, the tick.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "rtos/kernel.h"

namespace {

// Boots tasks that yield, spin or sleep and checks from their records who ran, when and for how
// long. The tasks write to globals, often with the tick or the cycle, and the test body reads
// these after the virtual time of the run has passed. Spinning loops count their passes, which
// times the cost of one pass gives processor time. Some tests share vectors and counters and none
// clears them, so each needs them empty or zero at its start.
struct Turn {
    char task;
    portTickType tick;
};
std::vector<Turn> g_turns;
constexpr size_t kMaxTurns = 100000;

// Only the first letter of the task's name is kept, so tasks compared in a test need different
// initials.
void record_turn() { g_turns.push_back({kt::name_of_current()[0], xTaskGetTickCount()}); }

void yielder(void*)
{
    for (;;) {
        // The cap bounds the memory of the log; the task keeps yielding after it is full.
        if (g_turns.size() < kMaxTurns)
            record_turn();
        vTaskDelay(0);
    }
}

}  // namespace

TEST(Scheduling, TwoEqualTasksAlternateAtEachYield)
{
    kt::boot_and_run(
        [] {
            kt::spawn("A", 1, yielder);
            kt::spawn("B", 1, yielder);
        },
        20);
    ASSERT_GT(g_turns.size(), 2000u);
    EXPECT_EQ(g_turns[0].task, 'B') << "the last created runs first";
    EXPECT_EQ(g_turns[1].task, 'A');
    size_t repeats = 0;
    for (size_t i = 1; i < g_turns.size(); ++i) {
        if (g_turns[i].task != g_turns[i - 1].task)
            continue;
        ++repeats;
        // Only a tick's switch between two yields gives a task two turns in a row.
        EXPECT_NE(g_turns[i].tick, g_turns[i - 1].tick) << "turn " << i;
    }
    EXPECT_LE(repeats, xTaskGetTickCount());
    EXPECT_FALSE(kt::g_scheduler_returned);
}

namespace {

uint64_t g_spins[2];

// Never yields, so another task of its priority runs only when a tick switches to it.
void spinner(void* arg)
{
    uint64_t* const count = static_cast<uint64_t*>(arg);
    for (;;) {
        *count = *count + 1;
        __NOP();
    }
}

}  // namespace

TEST(Scheduling, ASpinningTaskLetsAYieldingOneRunInEveryTick)
{
    kt::boot_and_run(
        [] {
            kt::spawn("Spin", 1, spinner, &g_spins[0]);
            kt::spawn("Yield", 1, yielder);
        },
        100);
    std::set<portTickType> ticks;
    for (const Turn& t : g_turns)
        ticks.insert(t.tick);
    // The present tick may have just begun, so the loop stops before it.
    const portTickType now = xTaskGetTickCount();
    EXPECT_GE(now, 100u);
    for (portTickType t = 1; t < now; ++t)
        EXPECT_EQ(ticks.count(t), 1u) << "no turn for the yielding task in tick " << t;
    // The yielding task hands back at once: the spinner has nearly all the processor.
    const uint64_t spin_cycles = g_spins[0] * sim::cost::kLoopPass;
    EXPECT_GT(spin_cycles, sim::cycles_from_ms(90));
}

namespace {

struct Switch {
    int task;
    portTickType tick;
};
std::vector<Switch> g_switches;
// -1 matches no task, so the first runner is logged too; volatile makes each task reread what the
// other wrote.
volatile int g_last_runner = -1;

void sliced_spinner(void* arg)
{
    // The argument is the index itself, carried in the pointer, not an address to read.
    const int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        if (g_last_runner != me) {
            g_last_runner = me;
            g_switches.push_back({me, xTaskGetTickCount()});
        }
        g_spins[me] = g_spins[me] + 1;
        __NOP();
    }
}

}  // namespace

TEST(Scheduling, TwoSpinningTasksShareTheProcessorInSlicesOfOneTick)
{
    kt::boot_and_run(
        [] {
            kt::spawn("S0", 1, sliced_spinner, reinterpret_cast<void*>(intptr_t{0}));
            kt::spawn("S1", 1, sliced_spinner, reinterpret_cast<void*>(intptr_t{1}));
        },
        100);
    const double total = static_cast<double>(g_spins[0] + g_spins[1]);
    EXPECT_NEAR(static_cast<double>(g_spins[0]) / total, 0.5, 0.02);
    EXPECT_GT(total * sim::cost::kLoopPass, static_cast<double>(sim::cycles_from_ms(95)));
    // A run of 100 ms holds about 100 slices of one tick. Each slice must belong to the other task
    // and begin one tick after the one before.
    ASSERT_GE(g_switches.size(), 99u);
    for (size_t i = 1; i < g_switches.size(); ++i) {
        EXPECT_NE(g_switches[i].task, g_switches[i - 1].task);
        EXPECT_EQ(g_switches[i].tick, g_switches[i - 1].tick + 1) << "a switch at every tick, switch " << i;
    }
}

namespace {

void high_task(void*)
{
    kt::note("H runs");
    vTaskDelay(3);
    kt::note("H woke");
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

void low_task(void*)
{
    kt::note("L start");
    kt::spawn("H", 2, high_task);
    kt::note("L after create");
    kt::spin_ticks(10);
    kt::note("L done");
    kt::yield_forever();
}

}  // namespace

TEST(Scheduling, AHigherPriorityTaskPreemptsAtOnce)
{
    kt::boot_and_run([] { kt::spawn("L", 1, low_task); }, 20);
    const std::vector<std::string> order = {"L start", "H runs", "L after create", "H woke", "L done"};
    ASSERT_EQ(kt::g_events.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(kt::g_events[i].what, order[i]);
    // Created by L, H ran before xTaskCreate returned; woken by the tick, it preempted L's spin.
    EXPECT_EQ(kt::at("H woke").tick, kt::at("H runs").tick + 3);
    // H goes to sleep partway through a tick, so a delay of 3 spans two full ticks and part of a
    // third: above 198,000 cycles and below 297,000, with 1,000 more allowed for the switches.
    const uint64_t slept = kt::at("H woke").cycle - kt::at("H runs").cycle;
    EXPECT_GT(slept, 2 * 99'000u);
    EXPECT_LT(slept, 3 * 99'000u + 1'000u);
}

namespace {

// Set before the boot, because the task body has no captures to carry the test's parameter.
portTickType g_delay;
std::vector<portTickType> g_slept;

void delaying_task(void*)
{
    for (int i = 0; i < 4; ++i) {
        const portTickType before = xTaskGetTickCount();
        vTaskDelay(g_delay);
        g_slept.push_back(xTaskGetTickCount() - before);
    }
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

class Delay : public ::testing::TestWithParam<portTickType> {};

}  // namespace

// D's priority 2 is above the spinner's, so it runs as soon as the tick wakes it and measures the
// exact count. The run covers four delays and 10 ticks more: 4 * 40 + 10 = 170 ms for the longest.
TEST_P(Delay, WakesAfterItsTicksWhileAnotherTaskSpins)
{
    g_delay = GetParam();
    kt::boot_and_run(
        [] {
            kt::spawn("Spin", 1, spinner, &g_spins[0]);
            kt::spawn("D", 2, delaying_task);
        },
        4 * GetParam() + 10);
    EXPECT_EQ(g_slept, std::vector<portTickType>(4, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Ticks, Delay, ::testing::Values(1, 2, 7, 40));

namespace {

std::vector<uint64_t> g_wakes;
uint32_t g_reload, g_pendsv_priority, g_systick_priority;

void tick_watcher(void*)
{
    // Read from inside a task, when starting the scheduler has already set these registers. Bytes
    // 10 and 11 of SHP hold the PendSV and SysTick priorities.
    g_reload = SysTick->LOAD;
    g_pendsv_priority = SCB->SHP[10];
    g_systick_priority = SCB->SHP[11];
    for (int i = 0; i < 50; ++i) {
        vTaskDelay(1);
        g_wakes.push_back(sim::now());
    }
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

}  // namespace

TEST(Scheduling, TheTickIs99000CyclesAtTheKernelsPriority)
{
    kt::boot_and_run([] { kt::spawn("W", 1, tick_watcher); }, 60);
    // SysTick counts from the reload value down through zero, so a period is one cycle more than
    // it: 98,999 + 1 = 99,000.
    EXPECT_EQ(g_reload, 98'999u);
    EXPECT_EQ(g_pendsv_priority, 0xF8u);
    EXPECT_EQ(g_systick_priority, 0xF8u);
    ASSERT_EQ(g_wakes.size(), 50u);
    for (size_t i = 1; i < g_wakes.size(); ++i)
        EXPECT_NEAR(static_cast<double>(g_wakes[i] - g_wakes[i - 1]), 99'000.0, 40.0) << i;
    // 49 gaps make 4,851,000 cycles, with the same 40 allowed as for a single gap, so errors may
    // not add up.
    EXPECT_NEAR(static_cast<double>(g_wakes.back() - g_wakes.front()), 49 * 99'000.0, 40.0);
}

namespace {

xTaskHandle g_self;
struct Queries {
    portBASE_TYPE state;
    unsigned long tasks;
    unsigned long priority;
    std::string name;
    xTaskHandle handle;
} g_queries;

void querying_task(void*)
{
    g_queries = {xTaskGetSchedulerState(), uxTaskGetNumberOfTasks(), uxTaskPriorityGet(nullptr),
                 kt::name_of_current(), xTaskGetCurrentTaskHandle()};
    // Far longer than the 50 ms run, so the idle task is the running one when the test looks.
    for (;;)
        vTaskDelay(1000);
}

}  // namespace

TEST(Scheduling, TheIdleTaskRunsWhenNoOtherTaskIsReady)
{
    kt::boot_and_run([] { g_self = kt::spawn("Query", 3, querying_task); }, 50);
    EXPECT_EQ(g_queries.state, taskSCHEDULER_RUNNING);
    EXPECT_EQ(g_queries.tasks, 2u) << "the task and the idle task";
    EXPECT_EQ(g_queries.priority, 3u);
    EXPECT_EQ(g_queries.name, "Query");
    EXPECT_EQ(g_queries.handle, g_self);
    // The query task sleeps: the idle task holds the processor. (Read without a kernel
    // call: from the test body a kernel call could take the board's pending tick.)
    xTaskHandle running = xTaskGetCurrentTaskHandle();
    EXPECT_STREQ(reinterpret_cast<const char*>(pcTaskGetTaskName(running)), "IDLE");
    EXPECT_EQ(static_cast<tskTCB*>(running)->uxPriority, tskIDLE_PRIORITY);
}
