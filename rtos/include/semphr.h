// Semaphores: the mutexes of the system, over the queue interface.
#pragma once

#include "queue.h"

// Passed only to fill the parameter: the send ignores it, and a give never waits.
#define semGIVE_BLOCK_TIME ((portTickType)0U)

#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)
#define xSemaphoreTake(xSemaphore, xBlockTime) \
    xQueueGenericReceive((xSemaphore), NULL, (xBlockTime), pdFALSE)
// Returns pdFAIL unless the caller is the holder. On a recursive mutex it releases at once
// whatever the depth, because give() clears the count.
#define xSemaphoreGive(xSemaphore) \
    xQueueGenericSend((xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(xMutex, xBlockTime) xQueueTakeMutexRecursive((xMutex), (xBlockTime))
#define xSemaphoreGiveRecursive(xMutex) xQueueGiveMutexRecursive((xMutex))
#define xSemaphoreGetMutexHolder(xSemaphore) xQueueGetMutexHolder((xSemaphore))
