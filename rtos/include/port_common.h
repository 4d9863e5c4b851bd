// What both kernel ports share: the port types and the macros over the port's
// critical-section, mask and yield functions (each port implements those functions).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Macros, not typedefs: the kernel interface writes `signed portBASE_TYPE`.
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE long
typedef uint32_t portTickType;

#define portMAX_DELAY ((portTickType)0xFFFFFFFFu)
#define portTICK_RATE_MS ((portTickType)(1000 / configTICK_RATE_HZ))
#define portBYTE_ALIGNMENT 8
#define portSTACK_GROWTH (-1)

void vPortEnterCritical(void);
void vPortExitCritical(void);
// Called first by each kernel service that may block or switch tasks: the kernel offers no
// such service to interrupt handlers, so called from one (not from the tick's own work) it
// stops the board, naming `service`. A task, or main before the scheduler, goes on at once.
void vPortAssertTaskCall(const char* service);
void vPortYield(void);
unsigned long ulPortSetInterruptMask(void);
void vPortClearInterruptMask(unsigned long previous);

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portDISABLE_INTERRUPTS() ((void)ulPortSetInterruptMask())
#define portENABLE_INTERRUPTS() vPortClearInterruptMask(0)
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortClearInterruptMask(x)
#define portYIELD() vPortYield()
#define portEND_SWITCHING_ISR(x) \
    do {                         \
        if (x)                   \
            vPortYield();        \
    } while (0)
#ifdef __cplusplus
}
#endif
