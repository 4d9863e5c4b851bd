// System control block (LPC_SC): clocks, PLL0/PLL1, power control and the external
// interrupts EINT0..3 on P2.10..P2.13.
#pragma once

#include <stdint.h>

namespace sim::sc {

// Core clock the registers give now: the clock source, through PLL0 when it is
// enabled and connected, divided by CCLKCFG + 1.
double cclk_hz();
// Peripheral clock of UART0..3 from its PCLKSEL field.
double uart_pclk_hz(int uart);
// Peripheral clock of the watchdog (PCLKSEL0 bits 1:0).
double wdt_pclk_hz();
// Whether PCONP bit `bit` is set.
bool powered(int bit);

// The pad of EINTn (P2.10 + n) changed level.
void eint_pad_changed(int line, int level);
// The pin functions changed (PINSEL4): level-sensitive flags are evaluated again.
void eint_functions_changed();

void install();

}  // namespace sim::sc
