// Tasks and the preemptive scheduler.
//
// One ready list per priority, round-robin within a priority, and two delayed lists
// sorted by wake time: one for wake times before the tick count wraps, one for after.
// A yield is one PendSV: vTaskSwitchContext finds the top non-empty ready list (the
// idle task keeps priority 0 non-empty) and steps its index to the next task.
//
// The lists are only touched with the kernel's mask up, in a critical section or in
// the tick and switch handlers, which run at the kernel's own priority.
#include "FreeRTOS.h"
#include "kernel.h"
#include "list.h"
#include "portable.h"
#include "task.h"

extern "C" {
tskTCB* volatile pxCurrentTCB = NULL;
}

namespace {

xList g_ready[configMAX_PRIORITIES];
xList g_delayed_a;
xList g_delayed_b;
xList* g_delayed = &g_delayed_a;           // wake times at or after the tick count
xList* g_delayed_overflow = &g_delayed_b;  // wake times after the tick count wraps

volatile portTickType g_tick_count = 0;
portTickType g_next_unblock = portMAX_DELAY;  // head of g_delayed, or portMAX_DELAY
// Upper bound of the highest priority with a ready task.
volatile unsigned portBASE_TYPE g_top_ready = tskIDLE_PRIORITY;
volatile unsigned portBASE_TYPE g_task_count = 0;
volatile bool g_running = false;
bool g_lists_ready = false;

void init_lists()
{
    for (xList& list : g_ready)
        vListInitialise(&list);
    vListInitialise(&g_delayed_a);
    vListInitialise(&g_delayed_b);
    g_lists_ready = true;
}

void add_to_ready(tskTCB* tcb)
{
    if (tcb->uxPriority > g_top_ready)
        g_top_ready = tcb->uxPriority;
    vListInsertEnd(&g_ready[tcb->uxPriority], &tcb->xGenericListItem);
}

void update_next_unblock()
{
    g_next_unblock = list_is_empty(g_delayed) ? portMAX_DELAY : list_head(g_delayed)->xItemValue;
}

// Takes the running task off its ready list and onto the delayed list until `wake`.
void delay_current_until(portTickType wake)
{
    tskTCB* const tcb = pxCurrentTCB;
    vListRemove(&tcb->xGenericListItem);
    tcb->xGenericListItem.xItemValue = wake;
    if (wake < g_tick_count) {
        vListInsert(g_delayed_overflow, &tcb->xGenericListItem);
    } else {
        vListInsert(g_delayed, &tcb->xGenericListItem);
        if (wake < g_next_unblock)
            g_next_unblock = wake;
    }
}

void copy_name(signed char* to, const signed char* from)
{
    size_t n = 0;
    if (from != NULL)
        for (; n + 1 < configMAX_TASK_NAME_LEN && from[n] != 0; ++n)
            to[n] = from[n];
    to[n] = 0;
}

// A task record and its stack (the caller's buffer, or one from the heap); NULL, with
// nothing kept, when either does not fit.
tskTCB* allocate_task(unsigned short depth, portSTACK_TYPE* buffer)
{
    tskTCB* const tcb = static_cast<tskTCB*>(pvPortMalloc(sizeof(tskTCB)));
    if (tcb == NULL)
        return NULL;
    if (buffer == NULL)
        buffer = static_cast<portSTACK_TYPE*>(pvPortMalloc(size_t{depth} * sizeof(portSTACK_TYPE)));
    tcb->pxStack = buffer;
    if (buffer == NULL) {
        vPortFree(tcb);
        return NULL;
    }
    return tcb;
}

tskTCB* tcb_of(xTaskHandle handle) { return handle != NULL ? static_cast<tskTCB*>(handle) : pxCurrentTCB; }

}  // namespace

// ------------------------------------------------------------------ kernel-internal services

bool task_scheduler_running() { return g_running; }

void vTaskMarkSchedulerRunning()
{
    g_running = true;
    g_tick_count = 0;
    // The task after the first one in its ready list runs at the first switch.
    g_ready[pxCurrentTCB->uxPriority].pxIndex = &pxCurrentTCB->xGenericListItem;
}

void vTaskMarkSchedulerStopped() { g_running = false; }

bool xTaskIdleShouldYield() { return list_length(&g_ready[tskIDLE_PRIORITY]) > 1; }

void vTaskPlaceOnEventList(xList* event_list, portTickType ticks)
{
    tskTCB* const tcb = pxCurrentTCB;
    tcb->xEventListItem.xItemValue = configMAX_PRIORITIES - tcb->uxPriority;
    vListInsert(event_list, &tcb->xEventListItem);
    if (ticks == portMAX_DELAY) {
        vListRemove(&tcb->xGenericListItem);  // blocked without limit: in no state list
    } else {
        delay_current_until(g_tick_count + ticks);
    }
    portYIELD();
}

tskTCB* xTaskRemoveFromEventList(xList* event_list)
{
    tskTCB* const tcb = static_cast<tskTCB*>(list_head(event_list)->pvOwner);
    vListRemove(&tcb->xEventListItem);
    if (tcb->xGenericListItem.pvContainer != NULL)
        vListRemove(&tcb->xGenericListItem);  // a timed wait ends early
    add_to_ready(tcb);
    return tcb;
}

void vTaskPriorityInherit(tskTCB* holder, unsigned portBASE_TYPE priority)
{
    if (holder->uxPriority >= priority)
        return;
    if (list_contains(&g_ready[holder->uxPriority], &holder->xGenericListItem)) {
        vListRemove(&holder->xGenericListItem);
        holder->uxPriority = priority;
        add_to_ready(holder);
    } else {
        holder->uxPriority = priority;  // blocked: it takes the priority when it is ready again
    }
}

bool xTaskPriorityDisinherit(tskTCB* holder)
{
    if (holder->uxPriority == holder->uxBasePriority)
        return false;
    const bool ready = list_contains(&g_ready[holder->uxPriority], &holder->xGenericListItem);
    if (ready)
        vListRemove(&holder->xGenericListItem);
    holder->uxPriority = holder->uxBasePriority;
    if (ready)
        add_to_ready(holder);
    return true;
}

// ------------------------------------------------------------------ API

extern "C" {

signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char* pcName,
                                        unsigned short usStackDepth, void* pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle* pxCreatedTask,
                                        portSTACK_TYPE* puxStackBuffer, const xMemoryRegion* /*xRegions*/)
{
    vPortAssertTaskCall("xTaskGenericCreate");
    if (uxPriority >= configMAX_PRIORITIES)
        uxPriority = configMAX_PRIORITIES - 1;

    signed portBASE_TYPE result = errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    bool preempt = false;
    portENTER_CRITICAL();
    {
        tskTCB* const tcb = allocate_task(usStackDepth, puxStackBuffer);
        if (tcb != NULL) {
            if (!g_lists_ready)
                init_lists();
            tcb->uxPriority = uxPriority;
            tcb->uxBasePriority = uxPriority;
            copy_name(tcb->pcTaskName, pcName);
            vListInitialiseItem(&tcb->xGenericListItem);
            vListInitialiseItem(&tcb->xEventListItem);
            tcb->xGenericListItem.pvOwner = tcb;
            tcb->xEventListItem.pvOwner = tcb;

            // The stack grows down from its last word, aligned for the exception frame.
            const uintptr_t last = reinterpret_cast<uintptr_t>(tcb->pxStack + usStackDepth - 1);
            portSTACK_TYPE* const top = reinterpret_cast<portSTACK_TYPE*>(
                last & ~static_cast<uintptr_t>(portBYTE_ALIGNMENT - 1));
            tcb->pxTopOfStack = pxPortInitialiseStack(top, pxTaskCode, pvParameters);

            g_task_count = g_task_count + 1;
            if (!g_running) {
                // The first task to run is the last one created at the highest priority.
                if (pxCurrentTCB == NULL || pxCurrentTCB->uxPriority <= uxPriority)
                    pxCurrentTCB = tcb;
            } else if (uxPriority > pxCurrentTCB->uxPriority) {
                preempt = true;
            }
            add_to_ready(tcb);
            if (pxCreatedTask != NULL)
                *pxCreatedTask = tcb;
            result = pdPASS;
        }
    }
    if (preempt)
        portYIELD();
    portEXIT_CRITICAL();
    return result;
}

void vTaskDelay(portTickType xTicksToDelay)
{
    vPortAssertTaskCall("vTaskDelay");
    if (!g_running)
        return;
    if (xTicksToDelay > 0) {
        portENTER_CRITICAL();
        delay_current_until(g_tick_count + xTicksToDelay);
        portYIELD();
        portEXIT_CRITICAL();
    } else {
        portYIELD();
    }
}

void vTaskYield(void)
{
    vPortAssertTaskCall("taskYIELD");
    portYIELD();
}

portTickType xTaskGetTickCount(void) { return g_tick_count; }

xTaskHandle xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

signed char* pcTaskGetTaskName(xTaskHandle xTaskToQuery) { return tcb_of(xTaskToQuery)->pcTaskName; }

unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle xTask)
{
    portENTER_CRITICAL();
    const unsigned portBASE_TYPE priority = tcb_of(xTask)->uxPriority;
    portEXIT_CRITICAL();
    return priority;
}

unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void) { return g_task_count; }

portBASE_TYPE xTaskGetSchedulerState(void) { return g_running ? taskSCHEDULER_RUNNING : taskSCHEDULER_NOT_STARTED; }

// ------------------------------------------------------------------ port → core

portBASE_TYPE xTaskIncrementTick(void)
{
    const portTickType tick = g_tick_count + 1;
    g_tick_count = tick;
    if (tick == 0) {
        // The wake times counted past the wrap are now the current ones.
        xList* const swap = g_delayed;
        g_delayed = g_delayed_overflow;
        g_delayed_overflow = swap;
        update_next_unblock();
    }

    portBASE_TYPE switch_needed = pdFALSE;
    const unsigned portBASE_TYPE running_priority = pxCurrentTCB->uxPriority;
    if (tick >= g_next_unblock) {
        while (!list_is_empty(g_delayed)) {
            xListItem* const head = list_head(g_delayed);
            if (head->xItemValue > tick)
                break;
            tskTCB* const tcb = static_cast<tskTCB*>(head->pvOwner);
            vListRemove(head);
            if (tcb->xEventListItem.pvContainer != NULL)
                vListRemove(&tcb->xEventListItem);  // a timed mutex wait ran out
            add_to_ready(tcb);
            if (tcb->uxPriority >= running_priority)
                switch_needed = pdTRUE;
        }
        update_next_unblock();
    }
#if configUSE_PREEMPTION == 1
    // Time slicing: the tasks of the running priority take turns at every tick.
    if (list_length(&g_ready[running_priority]) > 1)
        switch_needed = pdTRUE;
#endif
#if configUSE_TICK_HOOK == 1
    vApplicationTickHook();
#endif
    return switch_needed;
}

void vTaskSwitchContext(void)
{
    if (!g_running)
        return;
    unsigned portBASE_TYPE top = g_top_ready;
    while (list_is_empty(&g_ready[top]))
        --top;
    g_top_ready = top;
    pxCurrentTCB = static_cast<tskTCB*>(list_next_owner(&g_ready[top]));
}

}  // extern "C"
