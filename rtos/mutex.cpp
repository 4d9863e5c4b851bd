// Mutexes, plain and recursive, behind the queue interface that semphr.h uses.
//
// A give that frees a mutex hands it straight to its first waiter (highest priority,
// FIFO among equals), so a task that waited without limit always wakes as its holder.
// The holder runs at least at the priority of the task it keeps waiting.
//
// Before the scheduler runs there is no task: the start-up code is the caller, marked
// by g_startup_holder, and nothing blocks; a take of a held mutex fails at once.
#include "FreeRTOS.h"
#include "kernel.h"
#include "list.h"
#include "queue.h"
#include "task.h"

namespace {

struct Mutex {
    void* volatile holder;         // the holding task, g_startup_holder, or NULL when free
    unsigned portBASE_TYPE depth;  // the holder's recursive takes
    unsigned char type;
    xList waiters;
};

char g_startup_holder;

void* caller() { return task_scheduler_running() ? static_cast<void*>(pxCurrentTCB) : &g_startup_holder; }

bool held_by_task(const Mutex* m) { return m->holder != NULL && m->holder != &g_startup_holder; }

portBASE_TYPE take(Mutex* m, portTickType wait)
{
    portENTER_CRITICAL();
    void* const me = caller();
    if (m->holder == NULL) {
        m->holder = me;
        portEXIT_CRITICAL();
        return pdPASS;
    }
    if (wait == 0 || !task_scheduler_running()) {
        portEXIT_CRITICAL();
        return pdFAIL;
    }
    if (held_by_task(m))
        vTaskPriorityInherit(static_cast<tskTCB*>(m->holder), pxCurrentTCB->uxPriority);
    vTaskPlaceOnEventList(&m->waiters, wait);
    portEXIT_CRITICAL();  // the switch away happens here
    // Back again: handed the mutex by its last holder, or the wait ran out.
    return m->holder == me ? pdPASS : pdFAIL;
}

portBASE_TYPE give(Mutex* m)
{
    portENTER_CRITICAL();
    void* const me = caller();
    if (m->holder != me) {
        portEXIT_CRITICAL();
        return pdFAIL;
    }
    m->depth = 0;
    bool yield = held_by_task(m) && xTaskPriorityDisinherit(static_cast<tskTCB*>(me));
    if (list_is_empty(&m->waiters)) {
        m->holder = NULL;
    } else {
        tskTCB* const next = xTaskRemoveFromEventList(&m->waiters);
        m->holder = next;
        if (!list_is_empty(&m->waiters)) {  // the others now wait for the new holder
            const tskTCB* const first = static_cast<const tskTCB*>(list_head(&m->waiters)->pvOwner);
            vTaskPriorityInherit(next, first->uxPriority);
        }
        if (next->uxPriority > pxCurrentTCB->uxPriority)
            yield = true;
    }
    if (yield)
        portYIELD();
    portEXIT_CRITICAL();
    return pdPASS;
}

}  // namespace

extern "C" {

xQueueHandle xQueueCreateMutex(unsigned char ucQueueType)
{
    if (ucQueueType != queueQUEUE_TYPE_MUTEX && ucQueueType != queueQUEUE_TYPE_RECURSIVE_MUTEX)
        return NULL;
    Mutex* const m = static_cast<Mutex*>(pvPortMalloc(sizeof(Mutex)));
    if (m == NULL)
        return NULL;
    m->holder = NULL;
    m->depth = 0;
    m->type = ucQueueType;
    vListInitialise(&m->waiters);
    return m;
}

signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void* /*pvItemToQueue*/,
                                       portTickType /*xTicksToWait*/, portBASE_TYPE /*xCopyPosition*/)
{
    vPortAssertTaskCall("xQueueGenericSend");
    return give(static_cast<Mutex*>(xQueue));
}

signed portBASE_TYPE xQueueGenericReceive(xQueueHandle xQueue, void* /*pvBuffer*/, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking)
{
    vPortAssertTaskCall("xQueueGenericReceive");
    Mutex* const m = static_cast<Mutex*>(xQueue);
    if (xJustPeeking != pdFALSE)  // a look that takes nothing
        return m->holder == NULL ? pdPASS : pdFAIL;
    return take(m, xTicksToWait);
}

portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle xMutex, portTickType xBlockTime)
{
    vPortAssertTaskCall("xQueueTakeMutexRecursive");
    Mutex* const m = static_cast<Mutex*>(xMutex);
    // Only the holder itself can make holder equal to the caller, so no mask is needed here.
    if (m->holder == caller()) {
        ++m->depth;
        return pdPASS;
    }
    const portBASE_TYPE result = take(m, xBlockTime);
    if (result == pdPASS)
        m->depth = 1;
    return result;
}

portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle xMutex)
{
    vPortAssertTaskCall("xQueueGiveMutexRecursive");
    Mutex* const m = static_cast<Mutex*>(xMutex);
    if (m->holder != caller())
        return pdFAIL;
    if (m->depth > 1) {
        --m->depth;
        return pdPASS;
    }
    return give(m);
}

void* xQueueGetMutexHolder(xQueueHandle xSemaphore) { return static_cast<Mutex*>(xSemaphore)->holder; }

}  // extern "C"
