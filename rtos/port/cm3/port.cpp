// Kernel port for the LPC1768 (Cortex-M3).
//
// Tasks run in thread mode on the process stack (PSP); handlers and the start-up code
// use the main stack. A task's saved context is the hardware exception frame (r0-r3,
// r12, lr, pc, xPSR) with r4-r11 below it, and pxTopOfStack points at r4.
// PendSV and SysTick run at the lowest priority (0xF8), so a switch never interrupts
// a device handler; the kernel's mask (BASEPRI 0x28) leaves priority 0 untouched.
#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "portable.h"
#include "task.h"

#define CORVANE_STR2(x) #x
#define CORVANE_STR(x) CORVANE_STR2(x)

namespace {

constexpr uint32_t kInitialXpsr = 0x01000000u;  // Thumb state
constexpr uint32_t kThumbBit = 1u;

// Kept up from the first critical section until the scheduler starts: main's
// critical sections then leave the mask raised, and the first task drops it.
unsigned long g_critical_nesting = 0xAAAAAAAAul;

// A task that returns from its entry function ends here.
void task_exit_error()
{
    portDISABLE_INTERRUPTS();
    for (;;)
        __NOP();
}

// The exception the core runs, 0 in thread mode.
uint32_t active_exception()
{
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1FFu;
}

// Resets the main stack to the vector table's initial value and starts the first
// task through SVC.
__attribute__((naked, noinline)) void start_first_task()
{
    __asm volatile(
        "   ldr r0, =0xE000ED08     \n"  // VTOR
        "   ldr r0, [r0]            \n"
        "   ldr r0, [r0]            \n"  // initial main stack pointer
        "   msr msp, r0             \n"
        "   cpsie i                 \n"
        "   dsb                     \n"
        "   isb                     \n"
        "   svc 0                   \n"
        "   nop                     \n"
        "   .ltorg                  \n");
}

}  // namespace

extern "C" {

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack, pdTASK_CODE pxCode, void* pvParameters)
{
    // The frame ends below the top word, so it starts 8-byte aligned.
    portSTACK_TYPE* sp = pxTopOfStack;
    *--sp = kInitialXpsr;
    *--sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pxCode)) & ~kThumbBit;  // pc
    *--sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_exit_error));      // lr
    sp -= 5;                                                                           // r12, r3, r2, r1
    *sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvParameters));            // r0
    sp -= 8;                                                                           // r11..r4
    return sp;
}

portBASE_TYPE xPortStartScheduler(void)
{
    SCB->SHP[10] = configKERNEL_INTERRUPT_PRIORITY;  // PendSV
    SCB->SHP[11] = configKERNEL_INTERRUPT_PRIORITY;  // SysTick
    SysTick->LOAD = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1ul;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    g_critical_nesting = 0;
    start_first_task();
    return 0;  // never reached
}

void vPortEndScheduler(void) {}

void vPortEnterCritical(void)
{
    __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    __DSB();
    __ISB();
    ++g_critical_nesting;
}

void vPortExitCritical(void)
{
    if (--g_critical_nesting == 0)
        __set_BASEPRI(0);
}

unsigned long ulPortSetInterruptMask(void)
{
    const unsigned long previous = __get_BASEPRI();
    __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    __DSB();
    __ISB();
    return previous;
}

void vPortClearInterruptMask(unsigned long previous) { __set_BASEPRI(previous); }

// A kernel call from an interrupt handler halts the board with every interrupt held off;
// the watchdog, fed by nothing now, restarts it. The simulator's emulated engine knows this
// function by its name and reports the call (`service`, in r0) and the handler.
[[gnu::noinline, noreturn]] void vPortKernelCallFromInterrupt(const char* service)
{
    (void)service;
    __disable_irq();
    for (;;)
        __NOP();
}

void vPortAssertTaskCall(const char* service)
{
    if (active_exception() != 0u)
        vPortKernelCallFromInterrupt(service);
}

void vPortYield(void)
{
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    __DSB();
    __ISB();
}

// Restores the first task: r4-r11 from its stack, the rest by the exception return.
__attribute__((naked)) void vPortSVCHandler(void)
{
    __asm volatile(
        "   ldr r3, 1f              \n"
        "   ldr r1, [r3]            \n"  // pxCurrentTCB
        "   ldr r0, [r1]            \n"  // its pxTopOfStack
        "   ldmia r0!, {r4-r11}     \n"
        "   msr psp, r0             \n"
        "   isb                     \n"
        "   mov r0, #0              \n"
        "   msr basepri, r0         \n"
        "   ldr r14, =0xFFFFFFFD    \n"  // thread mode, process stack
        "   bx r14                  \n"
        "   .ltorg                  \n"
        "   .align 2                \n"
        "1: .word pxCurrentTCB      \n");
}

__attribute__((naked)) void xPortPendSVHandler(void)
{
    __asm volatile(
        "   mrs r0, psp             \n"
        "   isb                     \n"
        "   ldr r3, 1f              \n"
        "   ldr r2, [r3]            \n"  // the task that was running
        "   stmdb r0!, {r4-r11}     \n"
        "   str r0, [r2]            \n"  // its pxTopOfStack
        "   stmdb sp!, {r3, r14}    \n"
        "   mov r0, #" CORVANE_STR(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n"
        "   msr basepri, r0         \n"
        "   dsb                     \n"
        "   isb                     \n"
        "   bl vTaskSwitchContext   \n"
        "   mov r0, #0              \n"
        "   msr basepri, r0         \n"
        "   ldmia sp!, {r3, r14}    \n"
        "   ldr r1, [r3]            \n"  // the task chosen to run
        "   ldr r0, [r1]            \n"
        "   ldmia r0!, {r4-r11}     \n"
        "   msr psp, r0             \n"
        "   isb                     \n"
        "   bx r14                  \n"
        "   .align 2                \n"
        "1: .word pxCurrentTCB      \n");
}

void xPortSysTickHandler(void)
{
    const unsigned long mask = ulPortSetInterruptMask();
    if (xTaskIncrementTick() != pdFALSE || configUSE_PREEMPTION == 1)
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    vPortClearInterruptMask(mask);
}

}  // extern "C"
