// What the task core offers the kernel's other modules (scheduler start, mutexes): the
// task control block and the blocking and priority services. The list services are
// called with the kernel's mask up (inside portENTER_CRITICAL).
#pragma once

#include "FreeRTOS.h"
#include "list.h"
#include "portable.h"

struct tskTaskControlBlock {
    volatile portSTACK_TYPE* pxTopOfStack;  // first member: the port's context switch uses it
    xListItem xGenericListItem;             // in a ready list or a delayed list
    xListItem xEventListItem;               // in a mutex's waiters
    unsigned portBASE_TYPE uxPriority;      // the running priority, raised by inheritance
    unsigned portBASE_TYPE uxBasePriority;  // the priority the task was created with
    portSTACK_TYPE* pxStack;                // lowest word of the stack
    signed char pcTaskName[configMAX_TASK_NAME_LEN];
};

// True once vTaskStartScheduler has handed the processor to the first task.
bool task_scheduler_running();

// Scheduler start and end (scheduler.cpp): the running flag, tick 0, the first turn.
void vTaskMarkSchedulerRunning();
void vTaskMarkSchedulerStopped();

// True when another task of the idle priority is ready besides the idle task.
bool xTaskIdleShouldYield();

// Blocks the running task on `event_list` (ordered by priority, FIFO among equals) for
// `ticks` ticks, without limit for portMAX_DELAY, and pends the switch away from it; the
// switch happens when the caller drops the mask.
void vTaskPlaceOnEventList(xList* event_list, portTickType ticks);

// Makes the first waiter of a non-empty `event_list` ready and returns it.
tskTCB* xTaskRemoveFromEventList(xList* event_list);

// The holder of a mutex runs at least at the priority of the tasks that wait for it.
void vTaskPriorityInherit(tskTCB* holder, unsigned portBASE_TYPE waiter_priority);

// The running task, releasing a mutex, drops back to its base priority; true if it was raised.
bool xTaskPriorityDisinherit(tskTCB* holder);
