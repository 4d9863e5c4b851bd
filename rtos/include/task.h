// Tasks and the scheduler.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0U)

signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char* pcName,
                                        unsigned short usStackDepth, void* pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle* pxCreatedTask,
                                        portSTACK_TYPE* puxStackBuffer, const xMemoryRegion* xRegions);

#define xTaskCreate(pvTaskCode, pcName, usStackDepth, pvParameters, uxPriority, pxCreatedTask) \
    xTaskGenericCreate((pvTaskCode), (pcName), (usStackDepth), (pvParameters), (uxPriority), \
                       (pxCreatedTask), NULL, NULL)

// On the chip the port resets the main stack pointer before the first task runs, so nothing main
// keeps on its stack may be relied on afterwards.
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
void vTaskDelay(portTickType xTicksToDelay);
portTickType xTaskGetTickCount(void);
xTaskHandle xTaskGetCurrentTaskHandle(void);
signed char* pcTaskGetTaskName(xTaskHandle xTaskToQuery);
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle xTask);
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);

#define taskSCHEDULER_NOT_STARTED 0
#define taskSCHEDULER_RUNNING 1
portBASE_TYPE xTaskGetSchedulerState(void);

// A task's yield. Checked, unlike portYIELD, which the kernel's own services and a handler's
// portEND_SWITCHING_ISR use.
void vTaskYield(void);
#define taskYIELD() vTaskYield()
// These pairs nest by a count, and only the exit that brings it to 0 drops the mask. Before the
// scheduler starts the count is held far above 0, so the mask stays up after the exit.
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
// Not counted: the previous mask is discarded, and taskENABLE_INTERRUPTS drops the mask to 0 even
// inside a critical section.
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

// Application hooks, defined by the application.
void vApplicationStackOverflowHook(xTaskHandle* pxTask, signed char* pcTaskName);
// With configUSE_MALLOC_FAILED_HOOK at 1, pvPortMalloc calls this after leaving its critical
// section, also for a request of 0 bytes; if the hook returns, the caller gets NULL.
void vApplicationMallocFailedHook(void);
void vApplicationIdleHook(void);
void vApplicationTickHook(void);

#ifdef __cplusplus
}
#endif
