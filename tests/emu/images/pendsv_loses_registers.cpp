// A board image whose task switch loses r4-r11: its own PendSV handler, taken through a
// vector table in SRAM, is the port's without the store and the load of r4-r11 (the stack
// keeps room for them). Two tasks that yield to each other then resume with each other's
// registers; the engine's context check must stop the run.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "task.h"

#define CORVANE_STR2(x) #x
#define CORVANE_STR(x) CORVANE_STR2(x)

using Vector = void (*)(void);

extern "C" {

extern const Vector g_pfnVectors[];  // the start-up's table in flash
alignas(1024) Vector g_switch_vectors[kVectorTableWords];

__attribute__((naked)) void pendsv_without_r4_r11(void)
{
    __asm volatile(
        "   mrs r0, psp             \n"
        "   isb                     \n"
        "   ldr r3, 1f              \n"
        "   ldr r2, [r3]            \n"
        "   subs r0, #32            \n"  // room for r4-r11, left as it was
        "   str r0, [r2]            \n"
        "   stmdb sp!, {r3, r14}    \n"
        "   mov r0, #" CORVANE_STR(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n"
        "   msr basepri, r0         \n"
        "   dsb                     \n"
        "   isb                     \n"
        "   bl vTaskSwitchContext   \n"
        "   mov r0, #0              \n"
        "   msr basepri, r0         \n"
        "   ldmia sp!, {r3, r14}    \n"
        "   ldr r1, [r3]            \n"
        "   ldr r0, [r1]            \n"
        "   adds r0, #32            \n"  // r4-r11 not loaded
        "   msr psp, r0             \n"
        "   isb                     \n"
        "   bx r14                  \n"
        "   .align 2                \n"
        "1: .word pxCurrentTCB      \n");
}

}  // extern "C"

namespace {

volatile uint32_t g_turns[2];

// Keeps a count in a callee-saved register across each yield.
void yielding_task(void* parameter)
{
    const auto index = reinterpret_cast<uintptr_t>(parameter);
    uint32_t count = 0;
    for (;;) {
        ++count;
        g_turns[index] = count;
        taskYIELD();
    }
}

}  // namespace

int main(void)
{
    for (int i = 0; i < kVectorTableWords; ++i)
        g_switch_vectors[i] = g_pfnVectors[i];
    g_switch_vectors[PendSV_IRQn + 16] = &pendsv_without_r4_r11;
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_switch_vectors));
    xTaskCreate(yielding_task, reinterpret_cast<const signed char*>("first"), 128, reinterpret_cast<void*>(0), 1,
                NULL);
    xTaskCreate(yielding_task, reinterpret_cast<const signed char*>("second"), 128, reinterpret_cast<void*>(1), 1,
                NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}
