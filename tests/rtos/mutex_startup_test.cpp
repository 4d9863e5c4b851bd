// Mutexes before the scheduler starts: the start-up code takes and gives them, and no
// call may wait.
#include <gtest/gtest.h>

#include <vector>

#include "FreeRTOS.h"
#include "portable.h"
#include "semphr.h"
#include "sim/core/clock.h"
#include "task.h"

namespace {

// Exercises mutexes while a task exists but the scheduler has not started, so the calls come from
// start-up code and nothing could end a wait. The fixture creates the task and then one mutex of
// the kind given by the parameter, and each TEST_P runs for both kinds. The later tests cover
// nesting and failed creation.
void never_runs(void*)
{
    for (;;)
        vTaskDelay(0);
}

class StartUpMutex : public ::testing::TestWithParam<unsigned char> {
protected:
    void SetUp() override
    {
        // A task exists already, as when main creates its tasks before starting the scheduler.
        ASSERT_EQ(xTaskCreate(never_runs, reinterpret_cast<const signed char*>("t"), 32, nullptr, 1, &task_), pdPASS);
        mutex_ = xQueueCreateMutex(GetParam());
        ASSERT_NE(mutex_, nullptr);
    }

    xTaskHandle task_ = nullptr;
    xSemaphoreHandle mutex_ = nullptr;
};

}  // namespace

TEST_P(StartUpMutex, AFreeMutexIsTakenAndGivenAtOnce)
{
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex_), nullptr);
    EXPECT_EQ(xSemaphoreTake(mutex_, portMAX_DELAY), pdPASS);
    void* holder = xSemaphoreGetMutexHolder(mutex_);
    EXPECT_NE(holder, nullptr);
    EXPECT_NE(holder, task_) << "the start-up code holds it, not a task";
    EXPECT_EQ(xSemaphoreGive(mutex_), pdPASS);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex_), nullptr);
    EXPECT_EQ(xSemaphoreGive(mutex_), pdFAIL) << "a free mutex has no holder to give it";
    // The refused give must not have altered the mutex, so it can still be taken.
    EXPECT_EQ(xSemaphoreTake(mutex_, portMAX_DELAY), pdPASS) << "free again";
}

TEST_P(StartUpMutex, TakingAHeldMutexFailsAtOnceWhateverTheWait)
{
    ASSERT_EQ(xSemaphoreTake(mutex_, portMAX_DELAY), pdPASS);
    for (portTickType wait : {portTickType{0}, portTickType{10}, portMAX_DELAY}) {
        // Ten microseconds are 990 cycles at 99,000 per one-millisecond tick, so not even one tick
        // of waiting may pass.
        const uint64_t start = sim::now();
        EXPECT_EQ(xSemaphoreTake(mutex_, wait), pdFAIL) << wait;
        EXPECT_LT(sim::now() - start, sim::cycles_from_us(10)) << wait;
    }
    EXPECT_EQ(xSemaphoreGive(mutex_), pdPASS);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex_), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartUpMutex,
                         ::testing::Values(queueQUEUE_TYPE_MUTEX, queueQUEUE_TYPE_RECURSIVE_MUTEX));

TEST(StartUpRecursiveMutex, NestsThreeDeepAndIsFreeWhenTheCountIsBackToZero)
{
    xSemaphoreHandle m = xSemaphoreCreateRecursiveMutex();
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(xSemaphoreTakeRecursive(m, portMAX_DELAY), pdPASS) << i;
    // The count goes from 3 to 2 and then 1 here, so the holder stays set; the third give brings
    // it to 0 and clears the holder.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
        EXPECT_NE(xSemaphoreGetMutexHolder(m), nullptr) << "still held after give " << i + 1;
        // A plain take does not nest: it fails even for the code that already holds the mutex.
        EXPECT_EQ(xSemaphoreTake(m, 0), pdFAIL);
    }
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);
    EXPECT_EQ(xSemaphoreTake(m, portMAX_DELAY), pdPASS);
}

TEST(MutexCreate, ReturnsNullWhenTheHeapIsExhaustedOrTheKindIsNotAMutex)
{
    EXPECT_EQ(xQueueCreateMutex(queueQUEUE_TYPE_BASE), nullptr);
    EXPECT_EQ(xQueueCreateMutex(queueQUEUE_TYPE_COUNTING_SEMAPHORE), nullptr);
    std::vector<xSemaphoreHandle> made;
    // The mutexes are never deleted, so the loop ends on a full heap and the plain kind must fail
    // too.
    while (xSemaphoreHandle m = xSemaphoreCreateRecursiveMutex())
        made.push_back(m);
    EXPECT_GT(made.size(), 50u) << "a mutex is a small object";
    EXPECT_EQ(xSemaphoreCreateMutex(), nullptr);
}
