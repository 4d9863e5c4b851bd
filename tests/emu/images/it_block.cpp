// A board image for interrupts that fall inside IT blocks: one task runs, for ever, an IT
// block whose condition fails, cut in two by the end of a 1 KiB page (where the emulator
// ends its translated blocks, so the next block begins inside the IT block). The tick comes every
// millisecond; a handler that ran under the task's IT state, or a return that lost it,
// shows as a fault: a wrong result stops at the breakpoint, a skipped push in a handler
// returns to a word nobody stacked.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "task.h"

namespace {

volatile uint32_t g_slot;

void conditional_stores(void*)
{
    uint32_t executed = 0;
    const uint32_t one = 1;
    // The store is the last instruction before a 1 KiB boundary, where the emulator's
    // blocks end: the block after it begins inside the IT block.
    __asm volatile(
        "b 1f\n\t"
        ".p2align 10\n\t"
        ".space 1018\n\t"
        "1:\n\t"
        "cmp %[one], #0\n\t"
        "itt eq\n\t"
        "streq %[one], [%[slot]]\n\t"
        "moveq %[executed], #1\n\t"
        "cmp %[executed], #0\n\t"
        "beq 1b\n\t"
        "bkpt #0\n\t"
        : [executed] "+l"(executed)
        : [one] "l"(one), [slot] "l"(&g_slot)
        : "cc", "memory");
    for (;;)
        __NOP();
}

}  // namespace

int main(void)
{
    xTaskCreate(conditional_stores, reinterpret_cast<const signed char*>("it"), 128, NULL, 1, NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}
