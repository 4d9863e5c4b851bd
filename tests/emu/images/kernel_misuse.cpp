// A firmware that misuses the kernel or the masks, one way per build (CORVANE_MISUSE_<way>),
// for both engines: built as a board image, and natively as the firmware of a corvane-sim.
// Each way must stop the run with a report that says what happened and names where.
//
// Stalls: every interrupt held off at start-up (`cpsid i` and nothing after), a task that
// keeps the kernel's mask up, a handler that never returns. Kernel calls from interrupt
// handlers: a delay, a mutex take and a yield in EINT0's handler, a log line in the tick hook.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "log.h"
#include "semphr.h"
#include "task.h"

namespace {

xSemaphoreHandle g_mutex = NULL;
volatile uint32_t g_misuse_now = 0;  // set by the task once the scheduler runs

void misuse_in_handler()
{
#if defined(CORVANE_MISUSE_stall_handler)
    for (;;)
        __NOP();
#elif defined(CORVANE_MISUSE_call_delay)
    vTaskDelay(1);
#elif defined(CORVANE_MISUSE_call_take)
    (void)xSemaphoreTake(g_mutex, portMAX_DELAY);
#elif defined(CORVANE_MISUSE_call_yield)
    taskYIELD();
#endif
}

}  // namespace

extern "C" {

// Names the reports show.
[[gnu::noinline]] void mask_forever()
{
    __disable_irq();
    for (;;)
        __NOP();
}

[[gnu::noinline]] void hold_kernel_mask()
{
    portENTER_CRITICAL();
    for (;;)
        __NOP();
}

void EINT0_IRQHandler(void) { misuse_in_handler(); }
void EINT1_IRQHandler(void) {}
void EINT2_IRQHandler(void) {}

void vApplicationTickHook(void)
{
#if defined(CORVANE_MISUSE_call_log_in_tick)
    if (g_misuse_now != 0u)
        (void)Log_print("a line from the tick");
#endif
}

}  // extern "C"

namespace {

void misuser(void*)
{
    vTaskDelay(10);
    g_misuse_now = 1u;
#if defined(CORVANE_MISUSE_stall_kernel_mask)
    hold_kernel_mask();
#endif
    NVIC_EnableIRQ(EINT0_IRQn);
    NVIC->ISPR[0] = 1u << EINT0_IRQn;
    for (;;)
        vTaskDelay(1);
}

}  // namespace

int main(void)
{
    (void)Log_start(SERIAL_PORT1, BAUD_115200);
#if defined(CORVANE_MISUSE_stall_masked_at_start)
    mask_forever();
#endif
    g_mutex = xSemaphoreCreateMutex();
    xTaskCreate(misuser, reinterpret_cast<const signed char*>("misuser"), 256, NULL, 1, NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}
