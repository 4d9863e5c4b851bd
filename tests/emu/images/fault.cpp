// A board image that faults on purpose, one way per build (CORVANE_FAULT_<name>): the
// emulated engine must stop the run and name the function that did it.
#include <stdint.h>

#include "LPC17xx.h"

// Each fault in a function of its own, by a plain name the report can show.
extern "C" {

// TIMER0's counter: a register of the chip that no model of the board serves.
[[gnu::noinline, maybe_unused]] uint32_t read_unserved_register()
{
    return *reinterpret_cast<volatile uint32_t*>(0x40004008u);
}

// Nothing of the chip lives at 0x60000000.
[[gnu::noinline, maybe_unused]] uint32_t read_outside_memory()
{
    return *reinterpret_cast<volatile uint32_t*>(0x60000000u);
}

[[gnu::noinline, maybe_unused]] void execute_undefined_instruction() { __asm volatile("udf #0"); }

[[gnu::noinline, maybe_unused]] void jump_target() { __NOP(); }

// A branch to an even address: the Cortex-M3 runs Thumb code only.
[[gnu::noinline, maybe_unused]] void jump_without_thumb_bit()
{
    const auto address = reinterpret_cast<uintptr_t>(&jump_target) & ~uintptr_t{1};
    reinterpret_cast<void (*)()>(address)();
    __NOP();  // not a tail call: the return address stays in this function
}

// TIMER0's interrupt, enabled and pended: its vector is the default handler's endless loop.
[[gnu::noinline, maybe_unused]] void pend_unhandled_interrupt()
{
    NVIC->ISER[0] = 1u << TIMER0_IRQn;
    NVIC->ISPR[0] = 1u << TIMER0_IRQn;
    for (;;)
        __NOP();
}

}  // extern "C"

int main(void)
{
#if defined(CORVANE_FAULT_unserved_register)
    (void)read_unserved_register();
#elif defined(CORVANE_FAULT_outside_memory)
    (void)read_outside_memory();
#elif defined(CORVANE_FAULT_undefined_instruction)
    execute_undefined_instruction();
#elif defined(CORVANE_FAULT_no_thumb_bit)
    jump_without_thumb_bit();
#elif defined(CORVANE_FAULT_unhandled_interrupt)
    pend_unhandled_interrupt();
#endif
    for (;;)
        __NOP();
}
