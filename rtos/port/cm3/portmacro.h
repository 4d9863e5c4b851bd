// Kernel port for the LPC1768 (Cortex-M3): types and the port's macros.
// Critical sections raise BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY, so device
// interrupts at priority 0 are never held back; a yield pends PendSV.
#pragma once

#include "port_common.h"

// The idle task's loop needs nothing more on the chip.
#define portIDLE_WAIT()
