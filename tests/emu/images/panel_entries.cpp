// The entries that the vector table binds to the panel (its external interrupts) and the
// kernel to its tick hook, empty: a test image does none of the panel's work. They lie in
// SRAM as the panel's do, since they run while the board's flash port erases or programmes.
#include "ram_code.h"

extern "C" {
CORVANE_RAM_CODE void EINT0_IRQHandler(void) {}
CORVANE_RAM_CODE void EINT1_IRQHandler(void) {}
CORVANE_RAM_CODE void EINT2_IRQHandler(void) {}
CORVANE_RAM_CODE void vApplicationTickHook(void) {}
}
