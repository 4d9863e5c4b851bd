// Cortex-M3 core instructions and special registers, for the board build.
//
// Each helper is one instruction. The "memory" clobber keeps the compiler from moving
// memory accesses across a mask change, a barrier or a stack switch.
#pragma once

#include <stdint.h>

__attribute__((always_inline)) inline void __NOP(void) { __asm volatile("nop"); }
__attribute__((always_inline)) inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
__attribute__((always_inline)) inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
__attribute__((always_inline)) inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
__attribute__((always_inline)) inline void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }

// PRIMASK: 1 masks every exception of configurable priority.
__attribute__((always_inline)) inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
__attribute__((always_inline)) inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }

__attribute__((always_inline)) inline uint32_t __get_PRIMASK(void)
{
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}

__attribute__((always_inline)) inline void __set_PRIMASK(uint32_t value)
{
    __asm volatile("msr primask, %0" ::"r"(value) : "memory");
}

// BASEPRI: masks every exception whose priority value is the same or higher; 0 masks none.
__attribute__((always_inline)) inline uint32_t __get_BASEPRI(void)
{
    uint32_t value;
    __asm volatile("mrs %0, basepri" : "=r"(value));
    return value;
}

__attribute__((always_inline)) inline void __set_BASEPRI(uint32_t value)
{
    __asm volatile("msr basepri, %0" ::"r"(value) : "memory");
}

// Raises the mask only: a value that would lower it is ignored by the core.
__attribute__((always_inline)) inline void __set_BASEPRI_MAX(uint32_t value)
{
    __asm volatile("msr basepri_max, %0" ::"r"(value) : "memory");
}

// Process stack (tasks) and main stack (start-up and handlers).
__attribute__((always_inline)) inline uint32_t __get_PSP(void)
{
    uint32_t value;
    __asm volatile("mrs %0, psp" : "=r"(value));
    return value;
}

__attribute__((always_inline)) inline void __set_PSP(uint32_t top)
{
    __asm volatile("msr psp, %0" ::"r"(top) : "memory");
}

__attribute__((always_inline)) inline uint32_t __get_MSP(void)
{
    uint32_t value;
    __asm volatile("mrs %0, msp" : "=r"(value));
    return value;
}

__attribute__((always_inline)) inline void __set_MSP(uint32_t top)
{
    __asm volatile("msr msp, %0" ::"r"(top) : "memory");
}

// CONTROL: bit 1 selects the process stack in thread mode, bit 0 makes it unprivileged.
// A write must be followed by __ISB() before code relies on the new stack.
__attribute__((always_inline)) inline uint32_t __get_CONTROL(void)
{
    uint32_t value;
    __asm volatile("mrs %0, control" : "=r"(value));
    return value;
}

__attribute__((always_inline)) inline void __set_CONTROL(uint32_t value)
{
    __asm volatile("msr control, %0" ::"r"(value) : "memory");
}
