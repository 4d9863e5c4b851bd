// A board image for the kernel's mask: one task sends a line on UART1 inside a critical
// section (BASEPRI at the kernel's level) that lasts several ticks. The UART's interrupts
// must run inside it; the tick must wait for its end.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "task.h"
#include "uart.h"

namespace {

// 48 characters at 115200 baud: about 4 ms, four ticks.
uint8_t g_line[] = "a line sent with the kernel's mask up, 48 bytes\n";

void sender(void*)
{
    for (;;) {
        portENTER_CRITICAL();
        UART_Send(UART_PORT1, g_line, sizeof g_line - 1);
        portEXIT_CRITICAL();
        vTaskDelay(0);
    }
}

}  // namespace

int main(void)
{
    UART_init(UART_PORT1, 115200);
    xTaskCreate(sender, reinterpret_cast<const signed char*>("sender"), 256, NULL, 1, NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}
