// Queues, as far as the kernel offers them: the mutex kind that semphr.h builds on.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

#define queueSEND_TO_BACK (0)
#define queueSEND_TO_FRONT (1)

// xQueueCreateMutex accepts only the two mutex types and returns NULL for the other values, before
// it allocates anything.
#define queueQUEUE_TYPE_BASE ((unsigned char)0U)
#define queueQUEUE_TYPE_MUTEX ((unsigned char)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((unsigned char)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((unsigned char)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((unsigned char)4U)

xQueueHandle xQueueCreateMutex(unsigned char ucQueueType);
signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void* pvItemToQueue, portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition);
// With xJustPeeking non-zero the call only tests whether the mutex is free: it takes nothing and
// ignores xTicksToWait.
signed portBASE_TYPE xQueueGenericReceive(xQueueHandle xQueue, void* pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking);
portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle xMutex, portTickType xBlockTime);
// Takes are counted: after three takes the depth is 3, two gives lower it to 1, and the third
// releases the mutex.
portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle xMutex);
void* xQueueGetMutexHolder(xQueueHandle xSemaphore);

#ifdef __cplusplus
}
#endif
