// Mutexes between tasks on the simulated board: nesting, blocking without limit and
// with a limit, hand-over to the first waiter, priority inheritance.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "portable.h"
#include "semphr.h"

namespace {

// Runs small sets of tasks that contend for g_mutex on the simulated board, then checks from the
// test body the order in which they logged their steps. Each setup creates the mutex before the
// tasks, and the scheduler starts only after the setup returns, so the tasks find the mutex and
// the handles stored there. Setups and task bodies capture nothing and share their data through
// globals. No test clears these, so each needs them empty when it starts.
xSemaphoreHandle g_mutex;
xTaskHandle g_a, g_b;
std::vector<bool> g_a_still_holds;

// Compares the whole log, so a missing, extra or misplaced note fails the test.
void order_is(const std::vector<std::string>& expected)
{
    std::vector<std::string> seen;
    for (const kt::Event& e : kt::g_events)
        seen.push_back(e.what);
    EXPECT_EQ(seen, expected);
}

void nesting_holder(void*)
{
    for (int i = 0; i < 3; ++i)
        xSemaphoreTakeRecursive(g_mutex, portMAX_DELAY);
    kt::note("A took 3");
    for (int i = 1; i <= 3; ++i) {
        // The spin is long enough for ticks to give B its slices: B runs, sleeps one tick and is
        // blocked on the mutex before the first give.
        kt::spin_ticks(3);
        xSemaphoreGiveRecursive(g_mutex);
        kt::note("A gave " + std::to_string(i));
        g_a_still_holds.push_back(xSemaphoreGetMutexHolder(g_mutex) == g_a);
    }
    kt::yield_forever();
}

void recursive_waiter(void*)
{
    vTaskDelay(1);  // A runs first and takes the mutex
    kt::note("B waits");
    const portBASE_TYPE got = xSemaphoreTakeRecursive(g_mutex, portMAX_DELAY);
    kt::note(got == pdPASS && xSemaphoreGetMutexHolder(g_mutex) == g_b ? "B got" : "B failed");
    xSemaphoreGiveRecursive(g_mutex);
    kt::yield_forever();
}

}  // namespace

TEST(MutexTasks, ARecursiveMutexNestsThreeDeepAndPassesOnOnlyAtTheLastGive)
{
    kt::boot_and_run(
        [] {
            g_mutex = xSemaphoreCreateRecursiveMutex();
            g_b = kt::spawn("B", 1, recursive_waiter);
            g_a = kt::spawn("A", 1, nesting_holder);
        },
        30);
    // An equal-priority waiter takes over at the next switch, after A's own note.
    order_is({"A took 3", "B waits", "A gave 1", "A gave 2", "A gave 3", "B got"});
    EXPECT_EQ(g_a_still_holds, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(xSemaphoreGetMutexHolder(g_mutex), nullptr);
}

namespace {

constexpr portTickType kLongHold = 2000;  // two seconds, as an e-mail keeps the module's mutex
// Loop passes of the holder; times the cost of one pass they give the cycles it really ran.
uint64_t g_holder_spins;

void long_holder(void*)
{
    xSemaphoreTakeRecursive(g_mutex, portMAX_DELAY);
    kt::note("A took");
    const portTickType start = xTaskGetTickCount();
    // The same wait as spin_ticks, with a count of the passes.
    while (xTaskGetTickCount() - start < kLongHold) {
        g_holder_spins = g_holder_spins + 1;
        __NOP();
    }
    kt::note("A gives");
    xSemaphoreGiveRecursive(g_mutex);
    kt::yield_forever();
}

void plain_waiter(void*)
{
    vTaskDelay(1);
    kt::note("B waits");
    // The serial layer's use: a plain take and give of a recursive-type mutex.
    const portBASE_TYPE got = xSemaphoreTake(g_mutex, portMAX_DELAY);
    kt::note(got == pdPASS ? "B got" : "B failed");
    xSemaphoreGive(g_mutex);
    kt::note("B gave");
    kt::yield_forever();
}

}  // namespace

// The hold is 2000 ticks and the run 2020 ms, which leaves B time to finish. B has A's priority,
// so it gets the processor when A yields after the give or at the next tick, hence the limit of 1
// tick. The spin check wants 97 percent of the 2000 ms in A's loop; a waiter that polled would
// take a large share of it.
TEST(MutexTasks, AWaiterWithoutLimitBlocksAndGetsTheMutexAtTheHoldersGive)
{
    kt::boot_and_run(
        [] {
            g_mutex = xSemaphoreCreateRecursiveMutex();
            g_b = kt::spawn("B", 1, plain_waiter);
            g_a = kt::spawn("A", 1, long_holder);
        },
        kLongHold + 20);
    order_is({"A took", "B waits", "A gives", "B got", "B gave"});
    EXPECT_GE(kt::at("B got").tick - kt::at("A took").tick, kLongHold);
    EXPECT_LE(kt::at("B got").tick - kt::at("A gives").tick, 1u);
    // A blocked task gets no slices: the holder had the processor to itself.
    EXPECT_GT(static_cast<double>(g_holder_spins * sim::cost::kLoopPass),
              0.97 * static_cast<double>(sim::cycles_from_ms(kLongHold)));
    EXPECT_EQ(xSemaphoreGetMutexHolder(g_mutex), nullptr);
}

namespace {

std::vector<portTickType> g_timed_out_after;
std::vector<bool> g_timed_results;

void holder_for_ten_ticks(void*)
{
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    kt::spin_ticks(10);
    xSemaphoreGive(g_mutex);
    kt::yield_forever();
}

void timed_waiter(void*)
{
    vTaskDelay(1);
    // The waits add up to 6 ticks and B starts them at about tick 2, so all three end before A
    // gives at tick 10.
    for (portTickType wait : {portTickType{5}, portTickType{1}, portTickType{0}}) {
        const portTickType before = xTaskGetTickCount();
        g_timed_results.push_back(xSemaphoreTake(g_mutex, wait) == pdPASS);
        g_timed_out_after.push_back(xTaskGetTickCount() - before);
    }
    // Only the holder can give.
    g_timed_results.push_back(xSemaphoreGive(g_mutex) == pdPASS);
    g_timed_results.push_back(xSemaphoreGiveRecursive(g_mutex) == pdPASS);
    g_timed_results.push_back(xSemaphoreGetMutexHolder(g_mutex) == g_a);
    kt::yield_forever();
}

}  // namespace

TEST(MutexTasks, ATimedTakeOfAHeldMutexFailsAfterItsTicksAndOnlyTheHolderGives)
{
    kt::boot_and_run(
        [] {
            g_mutex = xSemaphoreCreateMutex();
            kt::spawn("B", 1, timed_waiter);
            g_a = kt::spawn("A", 1, holder_for_ten_ticks);
        },
        20);
    EXPECT_EQ(g_timed_out_after, (std::vector<portTickType>{5, 1, 0}));
    // Three takes that fail, two gives refused to a task that is not the holder, then true for A
    // still holding.
    EXPECT_EQ(g_timed_results, (std::vector<bool>{false, false, false, false, false, true}));
    EXPECT_EQ(xSemaphoreGetMutexHolder(g_mutex), nullptr) << "a wait that ran out left no waiter behind";
}

namespace {

std::vector<unsigned long> g_low_priorities;

void inversion_high(void*)
{
    kt::note("H waits");
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    kt::note("H got");
    xSemaphoreGive(g_mutex);
    // H must sleep here rather than yield: a ready task at priority 3 would keep M and L from
    // running.
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

void inversion_middle(void*)
{
    vTaskDelay(2);  // wakes while the low task still holds the mutex
    kt::note("M runs");
    kt::spin_ticks(3);
    kt::note("M done");
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

// L takes the mutex at priority 1 before the others exist. M preempts at its creation and sleeps 2
// ticks; H preempts, finds the mutex held and blocks, which lifts L to 3. M wakes during the
// 5-tick spin, but its 2 is below 3. The give drops L back to 1, so H runs, then M, and L goes on
// last.
void inversion_low(void*)
{
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    kt::note("L took");
    kt::spawn("M", 2, inversion_middle);
    kt::spawn("H", 3, inversion_high);  // runs at once and blocks on the mutex
    g_low_priorities.push_back(uxTaskPriorityGet(nullptr));
    kt::spin_ticks(5);
    kt::note("L gives");
    xSemaphoreGive(g_mutex);
    g_low_priorities.push_back(uxTaskPriorityGet(nullptr));
    kt::note("L after give");
    kt::yield_forever();
}

}  // namespace

TEST(MutexTasks, TheHolderInheritsTheWaitersPriorityAndAHigherWaiterPreemptsAtTheGive)
{
    kt::boot_and_run(
        [] {
            g_mutex = xSemaphoreCreateRecursiveMutex();
            kt::spawn("L", 1, inversion_low);
        },
        30);
    // M woke during L's hold but could not preempt L, which ran at H's priority.
    order_is({"L took", "H waits", "L gives", "H got", "M runs", "M done", "L after give"});
    EXPECT_EQ(g_low_priorities, (std::vector<unsigned long>{3, 1}));
    // 2,000 cycles are about a fiftieth of a 99,000-cycle tick, so the switch came from the give
    // and not from the next tick.
    EXPECT_EQ(kt::at("H got").cycle - kt::at("L gives").cycle < 2'000u, true) << "H preempted at the give";
}

namespace {

void fifo_waiter(void*)
{
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    kt::note(kt::name_of_current());
    xSemaphoreGive(g_mutex);
    vTaskDelay(portMAX_DELAY);
    kt::yield_forever();
}

void fifo_holder(void*)
{
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    // The holder sleeps after each creation, so the new task runs and blocks on the mutex.
    for (const auto& [name, priority] : {std::pair{"W1", 2}, {"W2", 2}, {"W3", 3}, {"W4", 2}}) {
        kt::spawn(name, static_cast<unsigned long>(priority), fifo_waiter);
        // Once W1 waits, T has inherited priority 2, so a new task at 2 would not preempt it; the
        // sleep lets W2 and W4 reach the mutex in turn.
        vTaskDelay(1);
    }
    kt::note("T gives");
    xSemaphoreGive(g_mutex);
    kt::note("T after give");
    kt::yield_forever();
}

}  // namespace

TEST(MutexTasks, WaitersGetTheMutexByPriorityThenInTheOrderTheyCame)
{
    kt::boot_and_run(
        [] {
            g_mutex = xSemaphoreCreateRecursiveMutex();
            kt::spawn("T", 1, fifo_holder);
        },
        10);
    // W3 comes first by its priority 3, then the three at 2 in order of arrival. T falls back to 1
    // at the give, so its last note comes after them all.
    order_is({"T gives", "W3", "W1", "W2", "W4", "T after give"});
}

namespace {

std::vector<std::string> g_startup_checks;

void startup_task(void*)
{
    // A free mutex left by the start-up code is taken and given by a task at once.
    const bool took = xSemaphoreTake(g_mutex, portMAX_DELAY) == pdPASS;
    const bool gave = xSemaphoreGive(g_mutex) == pdPASS;
    if (g_startup_checks.size() < 3)
        g_startup_checks.push_back(std::string(kt::name_of_current()) + (took && gave ? " ok" : " failed"));
    kt::yield_forever();
}

}  // namespace

TEST(MutexTasks, MainsStartUpSetFitsTheHeapAndRuns)
{
    kt::boot_and_run(
        [] {
            xSemaphoreHandle log_mutex = xSemaphoreCreateRecursiveMutex();
            g_mutex = xSemaphoreCreateRecursiveMutex();
            xSemaphoreTake(log_mutex, portMAX_DELAY);
            xSemaphoreGive(log_mutex);
            xSemaphoreTakeRecursive(g_mutex, portMAX_DELAY);
            xSemaphoreTakeRecursive(g_mutex, portMAX_DELAY);
            xSemaphoreGiveRecursive(g_mutex);
            xSemaphoreGiveRecursive(g_mutex);
            xTaskCreate(startup_task, reinterpret_cast<const signed char*>("CheckPeripherals"), 1024, nullptr, 1,
                        nullptr);
            xTaskCreate(startup_task, reinterpret_cast<const signed char*>("accessControl"), 1024, nullptr, 1,
                        nullptr);
            xTaskCreate(startup_task, reinterpret_cast<const signed char*>("mail"), 1024, nullptr, 1, nullptr);
        },
        10);
    // vTaskStartScheduler returns when the idle task cannot be created, and the boot entry then
    // sets this flag.
    EXPECT_FALSE(kt::g_scheduler_returned) << "the idle task fitted";
    EXPECT_EQ(uxTaskGetNumberOfTasks(), 4u);
    // The last created of equal tasks runs first, then the others in the order of creation; names
    // are cut to 11 characters.
    EXPECT_EQ(g_startup_checks, (std::vector<std::string>{"mail ok", "CheckPeriph ok", "accessContr ok"}));
    EXPECT_LT(xPortGetFreeHeapSize(), size_t{2048});
}
