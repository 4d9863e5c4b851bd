// The watchdog (LPC_WDT at 0x40000000, IRQ 0): WDMOD, WDTC, WDFEED, WDTV, WDCLKSEL.
//
// WDEN and WDRESET are set-only. The first feed (0xAA then 0x55) after WDEN starts the
// counter, every feed reloads it from WDTC (a value below 0xFF counts as 0xFF); it counts
// down once every four cycles of WDCLK (the internal RC oscillator, the watchdog's APB
// clock, or the RTC oscillator; WDLOCK keeps the choice). Any other access to the block
// between a feed's 0xAA and its 0x55 times the running watchdog out at once. A time-out sets
// WDTOF and either resets the chip (WDRESET) or sets WDINT, which drives IRQ 0 until a reset
// clears it; the counter then stays at 0 until the next feed. WDTOF survives the
// watchdog's own reset; a power-up or the RESET pin clears it, as does writing it with 0.
// WDTV reads the counter as it is (the chip's read lags it by a few WDCLK cycles).
#pragma once

#include <stdint.h>

namespace sim::wdt {

constexpr uint32_t kBase = 0x40000000u;
constexpr int kIrq = 0;

void install();

}  // namespace sim::wdt
