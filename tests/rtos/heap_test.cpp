// The kernel heap and task creation before the scheduler, called from the test body.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "FreeRTOS.h"
#include "portable.h"
#include "semphr.h"
#include "task.h"

namespace {

// Checks the kernel heap and task creation from the test body, where no scheduler runs and the
// created tasks never execute. The heap tests compare the free size before and after a request, or
// free chosen blocks and see which address comes back. The task tests watch how creation spends
// that heap, picks the current task and cleans up after a failure. No test restores the heap or
// the task list, so the exact counts need a fresh kernel at each start.
void never_runs(void*)
{
    for (;;)
        vTaskDelay(0);
}

const signed char* name(const char* text) { return reinterpret_cast<const signed char*>(text); }

// Takes everything the heap still has, largest pieces first.
std::vector<void*> exhaust_heap()
{
    std::vector<void*> blocks;
    // Each size is repeated until it fails and then halved, so the loop ends when even a request
    // for 1 byte gets null.
    for (size_t size = configTOTAL_HEAP_SIZE; size > 0; size /= 2)
        while (void* p = pvPortMalloc(size))
            blocks.push_back(p);
    return blocks;
}

}  // namespace

TEST(Heap, BlocksAreAlignedAndCostTheirRoundedSizePlusOneHeader)
{
    const size_t sizes[] = {1, 7, 8, 9, 100, 4096};
    size_t header = 0;
    for (size_t size : sizes) {
        const size_t before = xPortGetFreeHeapSize();
        void* p = pvPortMalloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % portBYTE_ALIGNMENT, 0u) << size;
        // Rounds up to the alignment: with 8, a request of 9 gives (9 + 7) / 8 * 8 = 16, while 8
        // stays 8.
        const size_t rounded = (size + portBYTE_ALIGNMENT - 1) / portBYTE_ALIGNMENT * portBYTE_ALIGNMENT;
        const size_t cost = before - xPortGetFreeHeapSize();
        if (header == 0)
            header = cost - rounded;
        EXPECT_EQ(cost - rounded, header) << "the same header for a request of " << size;
    }
    EXPECT_GT(header, 0u);
    EXPECT_LE(header, 16u);
}

TEST(Heap, BestFitTakesTheSmallestFreeBlockThatFits)
{
    // The 8-byte blocks stay allocated between the three candidates, so the result does not depend
    // on how freed neighbours are treated.
    void* small = pvPortMalloc(64);
    void* sep1 = pvPortMalloc(8);
    void* large = pvPortMalloc(256);
    void* sep2 = pvPortMalloc(8);
    void* middle = pvPortMalloc(128);
    void* sep3 = pvPortMalloc(8);
    ASSERT_TRUE(small && sep1 && large && sep2 && middle && sep3);
    // Freed largest last: a list kept in the order of the frees would offer it first.
    vPortFree(middle);
    vPortFree(small);
    vPortFree(large);
    // 100 bytes fit the 128 and 256 blocks but not the 64, so the tightest is middle; then 40
    // takes the 64 and 200 the 256.
    EXPECT_EQ(pvPortMalloc(100), middle);
    EXPECT_EQ(pvPortMalloc(40), small);
    EXPECT_EQ(pvPortMalloc(200), large);
}

TEST(Heap, ARequestThatDoesNotFitReturnsNull)
{
    EXPECT_EQ(pvPortMalloc(0), nullptr);
    EXPECT_EQ(pvPortMalloc(configTOTAL_HEAP_SIZE), nullptr);
    // Adding a header to SIZE_MAX wraps round to a small number, which must not be served as a
    // small block.
    EXPECT_EQ(pvPortMalloc(SIZE_MAX), nullptr);
    const size_t free_bytes = xPortGetFreeHeapSize();
    EXPECT_EQ(pvPortMalloc(free_bytes), nullptr) << "the block header does not fit";
    const size_t header = 2 * sizeof(void*);  // a next pointer and a size
    EXPECT_NE(pvPortMalloc(free_bytes - header), nullptr) << "the whole heap as one block";
    EXPECT_EQ(pvPortMalloc(1), nullptr);
}

TEST(Heap, FreedBlocksAreReusedWholeButNotMerged)
{
    void* a = pvPortMalloc(2000);
    void* b = pvPortMalloc(2000);
    ASSERT_TRUE(a && b);
    // With the rest of the heap taken, only a and b can serve the requests below: 3000 is more
    // than either but less than both together.
    const std::vector<void*> rest = exhaust_heap();
    ASSERT_FALSE(rest.empty());
    vPortFree(a);
    vPortFree(b);
    EXPECT_EQ(pvPortMalloc(3000), nullptr) << "neighbours stay two blocks";
    void* again = pvPortMalloc(2000);
    EXPECT_TRUE(again == a || again == b);
}

TEST(Heap, HoldsTheStartUpSetOfTasksAndMutexes)
{
    // What main and the kernel create: three 1024-word tasks, the idle task, two mutexes.
    EXPECT_EQ(xTaskCreate(never_runs, name("CheckPeripherals"), 1024, nullptr, 1, nullptr), pdPASS);
    EXPECT_EQ(xTaskCreate(never_runs, name("accessControl"), 1024, nullptr, 1, nullptr), pdPASS);
    EXPECT_EQ(xTaskCreate(never_runs, name("mail"), 1024, nullptr, 1, nullptr), pdPASS);
    EXPECT_NE(xSemaphoreCreateRecursiveMutex(), nullptr);
    EXPECT_NE(xSemaphoreCreateRecursiveMutex(), nullptr);
    EXPECT_EQ(xTaskCreate(never_runs, name("IDLE"), configMINIMAL_STACK_SIZE, nullptr, tskIDLE_PRIORITY, nullptr),
              pdPASS);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), 4u);
    // Three stacks of 1024 four-byte words are 3 * 4096 bytes; the task records and mutexes come
    // on top, so even less must be left.
    EXPECT_LT(xPortGetFreeHeapSize(), size_t{configTOTAL_HEAP_SIZE} - 3 * 4096);
    EXPECT_EQ(pvPortMalloc(xPortGetFreeHeapSize()), nullptr);
}

TEST(TaskCreate, FailsWithoutMemoryAndGivesBackWhatItTook)
{
    // Leave room for a task record and a small stack, not for a 1024-word stack.
    const size_t free_bytes = xPortGetFreeHeapSize();
    // About 1024 bytes remain: a 1024-word stack cannot fit, but the 32-word stack of the last
    // creation can.
    ASSERT_NE(pvPortMalloc(free_bytes - 1024), nullptr);
    const size_t before = xPortGetFreeHeapSize();
    EXPECT_EQ(xTaskCreate(never_runs, name("big"), 1024, nullptr, 1, nullptr), errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY);
    EXPECT_EQ(xPortGetFreeHeapSize(), before) << "the task record was freed";
    EXPECT_EQ(uxTaskGetNumberOfTasks(), 0u);
    xTaskHandle handle = nullptr;
    EXPECT_EQ(xTaskCreate(never_runs, name("small"), 32, nullptr, 1, &handle), pdPASS);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), 1u);
}

// Before the scheduler runs, a new task becomes current when its priority is at least the current
// one's: 1, then 3 takes over, 2 changes nothing, and the second 3 takes over again.
TEST(TaskCreate, TheFirstTaskToRunFollowsTheHighestPriorityCreated)
{
    xTaskHandle low = nullptr, high = nullptr, high2 = nullptr;
    ASSERT_EQ(xTaskCreate(never_runs, name("low"), 32, nullptr, 1, &low), pdPASS);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), low);
    ASSERT_EQ(xTaskCreate(never_runs, name("high"), 32, nullptr, 3, &high), pdPASS);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), high);
    ASSERT_EQ(xTaskCreate(never_runs, name("low2"), 32, nullptr, 2, nullptr), pdPASS);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), high);
    ASSERT_EQ(xTaskCreate(never_runs, name("high2"), 32, nullptr, 3, &high2), pdPASS);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), high2) << "the last created of the highest priority";
    EXPECT_EQ(uxTaskPriorityGet(low), 1u);
    EXPECT_EQ(uxTaskPriorityGet(high), 3u);
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
}

TEST(TaskCreate, NamesAreCutToTheirLimitWithATerminator)
{
    xTaskHandle handle = nullptr;
    ASSERT_EQ(xTaskCreate(never_runs, name("CheckPeripherals"), 32, nullptr, 1, &handle), pdPASS);
    // Eleven characters and the terminator are kept, twelve bytes in all.
    EXPECT_STREQ(reinterpret_cast<const char*>(pcTaskGetTaskName(handle)), "CheckPeriph");
    ASSERT_EQ(xTaskCreate(never_runs, name("IDLE"), 32, nullptr, 1, &handle), pdPASS);
    EXPECT_STREQ(reinterpret_cast<const char*>(pcTaskGetTaskName(handle)), "IDLE");
}

TEST(StartScheduler, ReturnsAtOnceWhenTheIdleTaskCannotBeCreated)
{
    ASSERT_EQ(xTaskCreate(never_runs, name("CheckPeripherals"), 1024, nullptr, 1, nullptr), pdPASS);
    ASSERT_EQ(xTaskCreate(never_runs, name("accessControl"), 1024, nullptr, 1, nullptr), pdPASS);
    // The returned pointers are dropped, not freed, so nothing is left for the idle task's record
    // and stack.
    exhaust_heap();
    vTaskStartScheduler();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), 2u) << "no idle task";
    EXPECT_EQ(xTaskGetTickCount(), 0u);
}

TEST(Tick, RequestsASwitchWhenTheRunningPriorityHasAnotherReadyTask)
{
    ASSERT_EQ(xTaskCreate(never_runs, name("one"), 32, nullptr, 1, nullptr), pdPASS);
    ASSERT_EQ(xTaskCreate(never_runs, name("low"), 32, nullptr, 0, nullptr), pdPASS);
    // The test calls the tick itself in place of the interrupt. The priority 0 task does not
    // count, as only tasks ready at the running priority share slices.
    EXPECT_EQ(xTaskIncrementTick(), pdFALSE) << "alone at its priority";
    ASSERT_EQ(xTaskCreate(never_runs, name("two"), 32, nullptr, 1, nullptr), pdPASS);
    EXPECT_EQ(xTaskIncrementTick(), pdTRUE) << "time slice";
    EXPECT_EQ(xTaskGetTickCount(), 2u);
}
