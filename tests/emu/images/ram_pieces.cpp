#include "ram_pieces.h"

#include <string.h>

extern "C" {

extern const Vector g_pfnVectors[];  // the start-up's table in flash
extern const uint8_t ram_code_start[];
extern const uint8_t ram_code_end[];

volatile uint32_t g_ram_ticks;
uint32_t g_ram_code[32];  // where the pieces run

// A table may lie anywhere in SRAM on a 1 KiB boundary.
alignas(1024) Vector g_ram_vectors[kVectorTableWords];

}  // extern "C"

// Each piece reaches only its own literals and the others by relative branches.
asm(R"(
    .syntax unified
    .thumb
    .section .text.ram_code, "ax", %progbits
    .p2align 2
    .global ram_code_start, ram_sum_of_squares, ram_tick_handler, ram_tick_reading_flash, ram_code_end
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
ram_tick_reading_flash:
    movs r0, #1
    lsls r0, r0, #8
    ldr r0, [r0]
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

void copy_ram_code() { memcpy(g_ram_code, ram_code_start, static_cast<size_t>(ram_code_end - ram_code_start)); }

uintptr_t in_ram(const uint8_t* piece)
{
    return (reinterpret_cast<uintptr_t>(g_ram_code) + static_cast<uintptr_t>(piece - ram_code_start)) | 1u;
}

void use_ram_vectors(const uint8_t* tick_handler)
{
    for (int i = 0; i < kVectorTableWords; ++i)
        g_ram_vectors[i] = g_pfnVectors[i];
    g_ram_vectors[16 + SysTick_IRQn] = reinterpret_cast<Vector>(in_ram(tick_handler));
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_ram_vectors));
}
