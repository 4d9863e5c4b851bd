// Kernel configuration of the panel.
#pragma once

#define configUSE_PREEMPTION 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 1
#define configUSE_MALLOC_FAILED_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configCPU_CLOCK_HZ ((unsigned long)99000000)
#define configTICK_RATE_HZ ((portTickType)1000)
#define configMAX_PRIORITIES ((unsigned portBASE_TYPE)5)
#define configMINIMAL_STACK_SIZE ((unsigned short)80)
// Three 1024-word task stacks with their records, the idle task and the start-up's mutexes.
#define configTOTAL_HEAP_SIZE ((size_t)(14 * 1024))
#define configMAX_TASK_NAME_LEN (12)
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1

#define INCLUDE_vTaskDelay 1
#define INCLUDE_vTaskSuspend 1

// Five priority bits: the kernel's own exceptions run at the lowest priority, and its
// critical sections mask only priorities 5..31, so device interrupts at 0 always run.
#define configPRIO_BITS 5
#define configKERNEL_INTERRUPT_PRIORITY (31 << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))
