// Kernel port for the simulated board: the same core, run on host contexts.
// Task switches happen at sim points where PendSV may run; critical sections raise
// the simulated BASEPRI exactly as the Cortex-M3 port does.
#pragma once

#include "port_common.h"

#ifdef __cplusplus
extern "C" {
#endif

void vPortIdleWait(void);

#ifdef __cplusplus
}
#endif

// One pass of the idle task's loop: a sim point, where virtual time moves.
#define portIDLE_WAIT() vPortIdleWait()
