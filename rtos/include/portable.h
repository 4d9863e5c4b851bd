// What the portable core and a port offer each other.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

// Task control block: its first member is always the saved top of the task's stack,
// which the port's context switch reads and writes.
typedef struct tskTaskControlBlock tskTCB;
extern tskTCB* volatile pxCurrentTCB;

// Core → port.
portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack, pdTASK_CODE pxCode, void* pvParameters);
portBASE_TYPE xPortStartScheduler(void);
void vPortEndScheduler(void);

// Port → core.
void vTaskSwitchContext(void);
portBASE_TYPE xTaskIncrementTick(void);

// heap_2: first-fit from a static configTOTAL_HEAP_SIZE array, blocks sorted by size.
void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);
size_t xPortGetFreeHeapSize(void);

// Vector-table entries of the port.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

#ifdef __cplusplus
}
#endif
