// Clock set-up of the LPC1768: 12 MHz crystal, PLL0 at 400 MHz, core at 100 MHz,
// every peripheral clock at 25 MHz.
#pragma once

#include <stdint.h>

extern "C" {

// Core clock in Hz; set once at start-up and never recomputed.
extern uint32_t SystemCoreClock;

// Called by the reset handler before the C library start-up and main.
void SystemInit(void);
}
