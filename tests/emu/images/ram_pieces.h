// Position-independent code that test images copy from flash into SRAM and run there: a
// SysTick handler that counts, one that also reads flash, and a function. The copies go
// into g_ram_code; a vector table in SRAM can take the handlers.
#pragma once

#include <stdint.h>

#include "LPC17xx.h"

using Vector = void (*)(void);

extern "C" {
extern const uint8_t ram_sum_of_squares[];      // r0 = n: returns 1 + 4 + ... + n * n
extern const uint8_t ram_tick_handler[];        // counts g_ram_ticks
extern const uint8_t ram_tick_reading_flash[];  // reads the word at 0x100, then counts
extern volatile uint32_t g_ram_ticks;
extern Vector g_ram_vectors[kVectorTableWords];
}

// Copies the pieces into SRAM (once, before the other calls).
void copy_ram_code();
// The copy of `piece` in SRAM, as a Thumb address.
uintptr_t in_ram(const uint8_t* piece);
// A table in SRAM, the start-up's with SysTick taken by the copy of `tick_handler`; VTOR
// points at it from now on.
void use_ram_vectors(const uint8_t* tick_handler);
