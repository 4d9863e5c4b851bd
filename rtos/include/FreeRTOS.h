// The kernel's base header: configuration, port types and the handle types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "projdefs.h"
#include "portmacro.h"

#ifndef portIDLE_WAIT
#define portIDLE_WAIT()
#endif

typedef void* xTaskHandle;
typedef void* xQueueHandle;
typedef xQueueHandle xSemaphoreHandle;

typedef struct xMEMORY_REGION {
    void* pvBaseAddress;
    unsigned long ulLengthInBytes;
    unsigned long ulParameters;
} xMemoryRegion;
