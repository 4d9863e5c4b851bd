// A board image whose task recurses past the end of its stack (512 bytes): the engine must
// stop at the first store below the stack's bottom and name the task and the function.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "task.h"

extern "C" {

// Each level keeps a frame of its own; the sum after the call keeps it from being a loop.
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] uint32_t recurse_past_stack(uint32_t depth)
{
    volatile uint32_t frame[6];
    frame[0] = depth;
    if (depth == 0)
        return frame[0];
    return recurse_past_stack(depth - 1) + frame[0];
}

}  // extern "C"

namespace {

volatile uint32_t g_sum;

void deep(void*)
{
    for (;;) {
        g_sum = recurse_past_stack(1000);
        vTaskDelay(1);
    }
}

}  // namespace

int main(void)
{
    xTaskCreate(deep, reinterpret_cast<const signed char*>("deep"), 128, NULL, 1, NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}
