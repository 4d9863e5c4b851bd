// The vector table while the boot ROM erases or programmes flash.
//
// The chip cannot fetch a vector or a handler from flash then, so for the length of each
// IAP call VTOR points at a table in SRAM that binds the handlers placed in SRAM
// (platform/ram_code.h): the card reader's EINT0 and EINT1, the button's EINT2, the console's
// UART1 and the module's UART3, and a tick of the caller's. Every other enabled interrupt is held
// off in the NVIC for the call and taken after it. PendSV only notes its request: the
// caller keeps the processor for the whole call, since the task that would run next has its
// code in flash; the request is made again once the table in flash is back. Interrupts stay
// on throughout, each step one store, in an order that never lets an exception reach a
// handler in flash.
#pragma once

#include "LPC17xx.h"

using Vector = void (*)(void);

// Before an IAP call: VTOR at the table in SRAM, whose SysTick entry is `tick` (in SRAM).
void ramVectorsEnter(Vector tick);

// After it: VTOR at the table it found; the interrupts held off are enabled again (what came
// meanwhile is taken now), and a context switch requested meanwhile is requested again.
void ramVectorsLeave(void);
