// Clock set-up, run once from reset before any static constructor.
//
// Main oscillator (12 MHz) -> PLL0 (M = 100, N = 6: 2 * 100 * 12 / 6 = 400 MHz)
// -> CCLK = PLL0 / 4 = 100 MHz. Every PCLKSEL field at 00 gives CCLK / 4 = 25 MHz.
#include "system_LPC17xx.h"

#include "LPC17xx.h"

extern "C" {
uint32_t SystemCoreClock = 100000000u;
}

namespace {

constexpr uint32_t kScsOscEnable = 1u << 5;      // main oscillator on, 1-20 MHz range
constexpr uint32_t kScsOscReady = 1u << 6;
constexpr uint32_t kCclkDivideBy4 = 3u;          // CCLKSEL + 1 = 4
constexpr uint32_t kClockSourceMainOsc = 1u;
constexpr uint32_t kPll0Config = 0x00050063u;    // NSEL = 6 - 1, MSEL = 100 - 1
constexpr uint32_t kPll0Enable = 1u;
constexpr uint32_t kPll0EnableConnect = 3u;
constexpr uint32_t kPll0StatEnabled = 1u << 24;
constexpr uint32_t kPll0StatConnected = 1u << 25;
constexpr uint32_t kPll0StatLocked = 1u << 26;
// Powered: timers 0/1, UART0/1, PWM1, I2C0, SPI, RTC, SSP1, GPIO, I2C1, SSP0, I2C2.
// UART2 and UART3 stay off until their driver opens them.
constexpr uint32_t kPowerControl = 0x042887DEu;
constexpr uint32_t kFlashTimeMask = 0xFu << 12;
constexpr uint32_t kFlashTime5Clocks = 4u << 12;  // FLASHTIM + 1 clocks, right for 100 MHz

// A new PLL0CON or PLL0CFG value takes effect only after this pair, with no other
// system-control access in between.
void pll0_feed()
{
    LPC_SC->PLL0FEED = 0xAAu;
    LPC_SC->PLL0FEED = 0x55u;
}

}  // namespace

extern "C" void SystemInit(void)
{
    LPC_SC->SCS = kScsOscEnable;
    while ((LPC_SC->SCS & kScsOscReady) == 0u)
        __NOP();

    LPC_SC->CCLKCFG = kCclkDivideBy4;
    LPC_SC->PCLKSEL0 = 0u;
    LPC_SC->PCLKSEL1 = 0u;
    LPC_SC->CLKSRCSEL = kClockSourceMainOsc;

    LPC_SC->PLL0CFG = kPll0Config;
    pll0_feed();
    LPC_SC->PLL0CON = kPll0Enable;
    pll0_feed();
    while ((LPC_SC->PLL0STAT & kPll0StatLocked) == 0u)
        __NOP();

    LPC_SC->PLL0CON = kPll0EnableConnect;
    pll0_feed();
    while ((LPC_SC->PLL0STAT & (kPll0StatEnabled | kPll0StatConnected)) == 0u)
        __NOP();

    LPC_SC->USBCLKCFG = 0u;
    LPC_SC->PCONP = kPowerControl;
    LPC_SC->CLKOUTCFG = 0u;
    LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~kFlashTimeMask) | kFlashTime5Clocks;
}
