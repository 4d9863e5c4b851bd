#include "button.h"

#include <stdint.h>

#include "LPC17xx.h"
#include "ram_code.h"
#include "ticks.h"

namespace {

constexpr uint32_t kButtonPin = 1u << 12;  // P2.12
constexpr uint32_t kEint2Bit = 0x4u;

// Ticks of quiet a press needs: 51 ticks of 0.99 ms cover 50 ms, and one more because the
// quiet may have begun just before the first tick that counted it.
constexpr uint32_t kQuietTicks = TICKS_COVERING_MS(50u) + 1u;

// Written by the tick hook alone: the ticks at which it has seen the button up, with no
// edge since its previous look, in a row; it stops counting at kQuietTicks. It starts
// full, so the first press is taken, also during start-up, before the tick runs.
volatile uint32_t quietTicks = kQuietTicks;
// Written by the tick hook alone: the handler's edge count at the hook's last look.
volatile uint32_t edgesLooked = 0;
// Written by the handler alone: the EINT2 edges so far (wraps, compared for equality only).
volatile uint32_t edges = 0;

}  // namespace

volatile uint32_t buttonPresses = 0;

// The hook and the handler also run while flash is erased or programmed: in SRAM.
CORVANE_RAM_CODE void buttonTick(void)
{
    const uint32_t seen = edges;
    // FIOPIN reads the pin's level in its EINT2 function too.
    const bool up = (LPC_GPIO2->FIOPIN & kButtonPin) != 0u;
    const uint32_t quiet = quietTicks;
    if (seen != edgesLooked || !up) {
        // The count drops before the edges are marked as looked at: a handler that runs
        // in between finds the count short and does not take its edge.
        quietTicks = 0;
        edgesLooked = seen;
    } else if (quiet < kQuietTicks) {
        quietTicks = quiet + 1u;
    }
}

extern "C" {

CORVANE_RAM_CODE void EINT2_IRQHandler(void)
{
    NVIC_DisableIRQ(EINT2_IRQn);
    const uint32_t before = edges;
    edges = before + 1u;
    // P2.12's falling-edge status is sticky (nothing clears it): it says the pin has fallen
    // at some time, not that this edge is a press. A press is an edge that found the count
    // full and no other edge since the tick hook last looked.
    if ((LPC_GPIOINT->IO2IntStatF & kButtonPin) != 0u && before == edgesLooked && quietTicks >= kQuietTicks) {
        armed = armed == 1 ? 0 : 1;
        buttonPresses = buttonPresses + 1u;
    }
    // Cleared whatever the status: a flag left set would re-enter at once.
    LPC_SC->EXTINT &= kEint2Bit;
    NVIC_EnableIRQ(EINT2_IRQn);
}

}  // extern "C"
