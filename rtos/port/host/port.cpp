// Kernel port for the simulated board.
//
// Each task runs on a host context of its own (sim/core/context.h). The kernel's
// stack for the task is still taken from its heap, as on the board, and holds the
// pointer to that context at its top. PendSV, SysTick and BASEPRI are the simulated
// core's, so the kernel core decides every switch exactly as it does on the chip.
#include <string.h>

#include <string>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "portable.h"
#include "sim/core/clock.h"
#include "sim/core/context.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "task.h"

namespace {

// Host stacks are larger than the board's: host code and the sanitizers need more room.
constexpr size_t kHostTaskStackBytes = 512 * 1024;

// Kept up from the first critical section until the scheduler starts, as on the chip.
unsigned long g_critical_nesting = 0xAAAAAAAAul;

struct TaskStart {
    pdTASK_CODE code;
    void* parameters;
};

sim::Context* context_of(tskTCB* tcb)
{
    portSTACK_TYPE* top = *reinterpret_cast<portSTACK_TYPE* volatile*>(tcb);
    sim::Context* context = nullptr;
    memcpy(&context, top + 1, sizeof context);
    return context;
}

// Where the kernel's mask went up, for the stall watch's report: the critical section's caller.
uint64_t caller_site(const void* return_address) { return reinterpret_cast<uintptr_t>(return_address); }

void run_task(void* argument)
{
    // The task's first instruction follows the exception return of the switch that chose it.
    sim::cpu::return_to_new_context();
    sim::cpu::set_basepri(0);
    const TaskStart start = *static_cast<TaskStart*>(argument);
    start.code(start.parameters);
    sim::fatal("a task returned from its entry function", 0);
}

}  // namespace

extern "C" {

// The signature is the board port's, which writes the first frame through pxTopOfStack.
// cppcheck-suppress constParameter
portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack, pdTASK_CODE pxCode, void* pvParameters)
{
    sim::Context* context = sim::context_create(run_task, new TaskStart{pxCode, pvParameters}, kHostTaskStackBytes);
    // The context pointer takes the top words of the task's kernel stack, aligned as a
    // pointer so that the leak checker sees the context as reachable.
    const auto slot = (reinterpret_cast<uintptr_t>(pxTopOfStack - 1)) & ~uintptr_t{alignof(sim::Context*) - 1};
    auto* pointer_words = reinterpret_cast<portSTACK_TYPE*>(slot);
    memcpy(pointer_words, &context, sizeof context);
    return pointer_words - 1;
}

portBASE_TYPE xPortStartScheduler(void)
{
    // PendSV and SysTick at the lowest priority; a tick every configCPU_CLOCK_HZ / rate cycles.
    SCB->SHP[10] = configKERNEL_INTERRUPT_PRIORITY;
    SCB->SHP[11] = configKERNEL_INTERRUPT_PRIORITY;
    SysTick->LOAD = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1ul;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    g_critical_nesting = 0;
    sim::cpu::set_basepri(0);
    sim::context_switch(context_of(pxCurrentTCB));
    return 0;  // the reset context is never resumed
}

void vPortEndScheduler(void) {}

void vPortEnterCritical(void)
{
    sim::point(sim::cost::kKernelEntry);
    sim::cpu::set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY, caller_site(__builtin_return_address(0)));
    ++g_critical_nesting;
}

void vPortExitCritical(void)
{
    if (--g_critical_nesting == 0) {
        sim::cpu::set_basepri(0);
        sim::point(0);  // a PendSV held back by the mask runs now
    }
}

unsigned long ulPortSetInterruptMask(void)
{
    const unsigned long previous = sim::cpu::basepri();
    sim::cpu::set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY, caller_site(__builtin_return_address(0)));
    return previous;
}

void vPortClearInterruptMask(unsigned long previous)
{
    sim::cpu::set_basepri(static_cast<uint8_t>(previous));
    sim::point(0);
}

// Natively the engine's core tells which exception runs; the run stops at the call.
void vPortAssertTaskCall(const char* service)
{
    const int exception = sim::cpu::current_exception();
    if (exception != 0)
        sim::raise_fault(std::string("kernel call ") + service + " from interrupt handler " +
                         sim::cpu::handler_name(exception));
}

void vPortYield(void)
{
    sim::cpu::pend(sim::cpu::kPendSV);
    sim::point(sim::cost::kKernelEntry);
}

void vPortIdleWait(void) { sim::point(sim::cost::kLoopPass); }

void vPortSVCHandler(void) {}

void xPortPendSVHandler(void)
{
    // The choice of the next task holds no sim point, so no interrupt can fall inside it:
    // the board's handler raises the mask around it, here that would change nothing.
    sim::point(sim::cost::kContextSwitch);
    tskTCB* const previous = pxCurrentTCB;
    vTaskSwitchContext();
    if (pxCurrentTCB != previous)
        sim::context_switch(context_of(pxCurrentTCB));
}

void xPortSysTickHandler(void)
{
    const unsigned long mask = ulPortSetInterruptMask();
    if (xTaskIncrementTick() != pdFALSE || configUSE_PREEMPTION)
        sim::cpu::pend(sim::cpu::kPendSV);
    vPortClearInterruptMask(mask);
}

}  // extern "C"
