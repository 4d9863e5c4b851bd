// A board image that runs code from SRAM, as this part allows. It copies two pieces of
// position-independent code from flash into SRAM (a SysTick handler and a function), builds
// an aligned vector table in SRAM whose SysTick entry is that handler, moves VTOR there,
// calls the function and lets SysTick run every millisecond. The test reads back what they
// did.
#include <stdint.h>
#include <string.h>

#include "LPC17xx.h"

using Vector = void (*)(void);

extern "C" {

extern const Vector g_pfnVectors[];  // the start-up's table in flash

// The code to copy, between its two labels; each piece reaches only its own literals.
extern const uint8_t ram_code_start[];
extern const uint8_t ram_sum_of_squares[];  // r0 = n: returns 1 + 4 + ... + n * n
extern const uint8_t ram_tick_handler[];    // counts g_ram_ticks
extern const uint8_t ram_code_end[];

volatile uint32_t g_ram_ticks;
volatile uint32_t g_ram_result;
uint32_t g_ram_code[32];  // where the code runs

// A table may lie anywhere in SRAM on a 1 KiB boundary.
alignas(1024) Vector g_ram_vectors[kVectorTableWords];

}  // extern "C"

asm(R"(
    .syntax unified
    .thumb
    .section .text.ram_code, "ax", %progbits
    .p2align 2
    .global ram_code_start, ram_sum_of_squares, ram_tick_handler, ram_code_end
ram_code_start:
ram_sum_of_squares:
    movs r1, #0
    movs r2, #1
1:  cmp r2, r0
    bhi 2f
    mul r3, r2, r2
    add r1, r3
    adds r2, #1
    b 1b
2:  mov r0, r1
    bx lr
ram_tick_handler:
    ldr r0, 3f
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .p2align 2
3:  .word g_ram_ticks
ram_code_end:
)");

namespace {

// The copy of `label` in SRAM, as a Thumb address.
uintptr_t in_ram(const uint8_t* label)
{
    return (reinterpret_cast<uintptr_t>(g_ram_code) + static_cast<uintptr_t>(label - ram_code_start)) | 1u;
}

}  // namespace

int main(void)
{
    memcpy(g_ram_code, ram_code_start, static_cast<size_t>(ram_code_end - ram_code_start));
    for (int i = 0; i < kVectorTableWords; ++i)
        g_ram_vectors[i] = g_pfnVectors[i];
    g_ram_vectors[16 + SysTick_IRQn] = reinterpret_cast<Vector>(in_ram(ram_tick_handler));
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_ram_vectors));

    g_ram_result = reinterpret_cast<uint32_t (*)(uint32_t)>(in_ram(ram_sum_of_squares))(100);

    SysTick->LOAD = 100'000 - 1;  // 1 ms at 100 MHz
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    for (;;)
        __NOP();
}
