# The ways tests/emu/images/kernel_misuse.cpp misuses the kernel or the masks, shared by the
# lpc1768 build (the images) and the host build (native programs and both engines' tests):
# name | what the report must say | a function it must name.
set(CORVANE_MISUSE_WAYS
  "stall_masked_at_start|stall: every interrupt held off (PRIMASK) for 1.000000 s: PRIMASK up since|mask_forever"
  "stall_kernel_mask|stall: the kernel's tick has not run for 1.000000 s (SysTick last taken at|hold_kernel_mask"
  "stall_handler|inside EINT0_IRQHandler (EINT0), which has not returned|EINT0_IRQHandler"
  "call_delay|kernel call vTaskDelay from interrupt handler EINT0_IRQHandler|EINT0_IRQHandler"
  "call_take|kernel call xQueueGenericReceive from interrupt handler EINT0_IRQHandler|EINT0_IRQHandler"
  "call_yield|kernel call taskYIELD from interrupt handler EINT0_IRQHandler|EINT0_IRQHandler"
  "call_log_in_tick|kernel call xQueueTakeMutexRecursive from interrupt handler xPortSysTickHandler|xPortSysTickHandler")
