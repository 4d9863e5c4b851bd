// Scheduler start and the idle task.
//
// A module of its own, so that the idle task is created through the kernel's public
// xTaskGenericCreate like every other task.
#include "FreeRTOS.h"
#include "kernel.h"
#include "portable.h"
#include "task.h"

namespace {

void idle_task(void*)
{
    for (;;) {
        portIDLE_WAIT();
        // Another task of the idle priority gets the processor without waiting for the tick.
        if (xTaskIdleShouldYield())
            portYIELD();
#if configUSE_IDLE_HOOK == 1
        vApplicationIdleHook();
#endif
    }
}

}  // namespace

extern "C" {

void vTaskStartScheduler(void)
{
    if (xTaskCreate(idle_task, reinterpret_cast<const signed char*>("IDLE"), configMINIMAL_STACK_SIZE, NULL,
                    tskIDLE_PRIORITY, NULL) != pdPASS)
        return;
    // Nothing may interrupt the start; the first task's context drops the mask.
    portDISABLE_INTERRUPTS();
    vTaskMarkSchedulerRunning();
    xPortStartScheduler();
}

void vTaskEndScheduler(void)
{
    portDISABLE_INTERRUPTS();
    vTaskMarkSchedulerStopped();
    vPortEndScheduler();
}

}  // extern "C"
