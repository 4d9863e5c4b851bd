// Chip set-up shared by the peripheral model tests, through the device header.
#pragma once

#include <stdint.h>

#include "LPC17xx.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"

namespace chip {

inline void pll0_feed()
{
    LPC_SC->PLL0FEED = 0xAA;
    LPC_SC->PLL0FEED = 0x55;
}

// 12 MHz crystal, PLL0 at 400 MHz (M 100, N 6), CCLK 100 MHz, every PCLK 25 MHz.
inline void clocks_100mhz()
{
    sim::power_up();
    LPC_SC->SCS = 1u << 5;
    sim::run_for(sim::cycles_from_ms(1));
    LPC_SC->CCLKCFG = 3;
    LPC_SC->CLKSRCSEL = 1;
    LPC_SC->PLL0CFG = 0x00050063;
    pll0_feed();
    LPC_SC->PLL0CON = 1;
    pll0_feed();
    sim::run_for(sim::cycles_from_ms(1));
    LPC_SC->PLL0CON = 3;
    pll0_feed();
}

}  // namespace chip
