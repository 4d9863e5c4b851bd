// Kernel port for the LPC1768 (Cortex-M3): types and the port's macros.
// Critical sections raise BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY, so device
// interrupts at priority 0 are never held back; a yield pends PendSV.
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
// The idle task's loop needs nothing more on the chip.
#define portIDLE_WAIT()

#ifdef __cplusplus
}
#endif
