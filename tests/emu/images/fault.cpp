// A board image that faults on purpose, one way per build (CORVANE_FAULT_<name>): the
// emulated engine must stop the run and name the function that did it.
#include <stdint.h>

#include "LPC17xx.h"

using Vector = void (*)(void);

// CCR's trap bits.
constexpr uint32_t kCcrUnalignTrap = 1u << 3;
constexpr uint32_t kCcrDivideByZeroTrap = 1u << 4;

// Each fault in a function of its own, by a plain name the report can show.
extern "C" {

extern const Vector g_pfnVectors[];  // the start-up's table in flash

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

// Words to load from and store to at addresses that are not word-aligned.
alignas(8) volatile uint32_t g_words[4];

// LDRD two bytes into a word: the Cortex-M3 takes an UNALIGNED UsageFault at any unaligned
// address, whatever CCR holds.
[[gnu::noinline, maybe_unused]] uint32_t load_pair_unaligned()
{
    uint32_t low;
    uint32_t high;
    __asm volatile("ldrd %0, %1, [%2]" : "=r"(low), "=r"(high) : "r"(reinterpret_cast<uintptr_t>(g_words) + 2));
    return low + high;
}

// STM of two words through a base one byte into a word.
[[gnu::noinline, maybe_unused]] void store_multiple_unaligned()
{
    __asm volatile("movs r2, #1 \n movs r3, #2 \n stmia %0!, {r2, r3}"
                   :
                   : "l"(reinterpret_cast<uintptr_t>(g_words) + 1)
                   : "r2", "r3", "memory");
}

// With CCR.UNALIGN_TRP set, a plain word load faults too.
[[gnu::noinline, maybe_unused]] uint32_t load_word_unaligned_trapped()
{
    SCB->CCR = SCB->CCR | kCcrUnalignTrap;
    __DSB();
    __ISB();  // what follows runs with the new CCR
    uint32_t value;
    __asm volatile("ldr %0, [%1]" : "=r"(value) : "r"(reinterpret_cast<uintptr_t>(g_words) + 1));
    return value;
}

// With CCR.DIV_0_TRP set, a division by zero faults instead of giving 0.
[[gnu::noinline, maybe_unused]] uint32_t divide_by_zero_trapped(uint32_t divisor)
{
    SCB->CCR = SCB->CCR | kCcrDivideByZeroTrap;
    __DSB();
    __ISB();
    uint32_t quotient;
    __asm volatile("udiv %0, %1, %2" : "=r"(quotient) : "r"(100u), "r"(divisor));
    return quotient;
}

[[gnu::noinline, maybe_unused]] void tick_handler_without_thumb_bit() { __NOP(); }

// A vector table in SRAM whose SysTick entry lacks the Thumb bit: the core takes an
// INVSTATE UsageFault at the tick's entry.
alignas(1024) Vector g_even_vectors[kVectorTableWords];

[[gnu::noinline, maybe_unused]] void tick_through_even_vector()
{
    for (int i = 0; i < kVectorTableWords; ++i)
        g_even_vectors[i] = g_pfnVectors[i];
    const auto handler = reinterpret_cast<uintptr_t>(&tick_handler_without_thumb_bit) & ~uintptr_t{1};
    g_even_vectors[SysTick_IRQn + 16] = reinterpret_cast<Vector>(handler);
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_even_vectors));
    SysTick->LOAD = 100'000 - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    for (;;)
        __NOP();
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
#elif defined(CORVANE_FAULT_unaligned_ldrd)
    (void)load_pair_unaligned();
#elif defined(CORVANE_FAULT_unaligned_stm)
    store_multiple_unaligned();
#elif defined(CORVANE_FAULT_unaligned_trap)
    (void)load_word_unaligned_trapped();
#elif defined(CORVANE_FAULT_division_trap)
    (void)divide_by_zero_trapped(g_words[0] & 0u);
#elif defined(CORVANE_FAULT_even_vector)
    tick_through_even_vector();
#endif
    for (;;)
        __NOP();
}
