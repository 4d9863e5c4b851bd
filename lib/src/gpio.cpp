/*
 * Sets up, reads and writes the LPC17xx's pins and arms their edge interrupts. A pad number holds
 * the pin in its low five bits and the port above them, so pad 62 is port 1, pin 30. The register
 * helpers take any port above 1 as port 2, so their callers check the port first. Configuration
 * covers ports 0 to 2, reading and writing ports 0 and 1, interrupts ports 0 and 2.
 */
#include "gpio.h"

#include "LPC17xx.h"

namespace {

constexpr uint32_t kFieldMask = 0x3u;
// Both bits set, so OR-ing it into a pull field needs no clearing first.
constexpr uint32_t kPullDown = 0x3u;

// The pin-select register holding the pin's two-bit function field (ports 0..2).
reg32& pin_select(uint32_t port, uint32_t pin)
{
    const bool upper = pin >= 16u;
    switch (port) {
    case 0: return upper ? LPC_PINCON->PINSEL1 : LPC_PINCON->PINSEL0;
    case 1: return upper ? LPC_PINCON->PINSEL3 : LPC_PINCON->PINSEL2;
    default: return upper ? LPC_PINCON->PINSEL5 : LPC_PINCON->PINSEL4;
    }
}

// The pin-mode register holding the pin's two-bit pull field (ports 0..2).
reg32& pin_mode(uint32_t port, uint32_t pin)
{
    const bool upper = pin >= 16u;
    switch (port) {
    case 0: return upper ? LPC_PINCON->PINMODE1 : LPC_PINCON->PINMODE0;
    case 1: return upper ? LPC_PINCON->PINMODE3 : LPC_PINCON->PINMODE2;
    default: return upper ? LPC_PINCON->PINMODE5 : LPC_PINCON->PINMODE4;
    }
}

LPC_GPIO_TypeDef* gpio_port(uint32_t port)
{
    switch (port) {
    case 0: return LPC_GPIO0;
    case 1: return LPC_GPIO1;
    default: return LPC_GPIO2;
    }
}

}  // namespace

gipo_error Gpio_config(uint8_t pad, gpio_mode_operation mode)
{
    if (mode != GPIO_IN && mode != GPIO_OUT)
        return GPIO_NON_ERROR;
    const uint32_t port = pad >> 5u;
    const uint32_t pin = pad & 0x1Fu;
    if (port > 2u)
        return GPIO_ERROR_NOT_SUPPORTED;

    // Sixteen two-bit fields share a register: pin 30 sits at bits 29:28 of the port's upper one.
    const uint32_t shift = 2u * (pin % 16u);
    pin_select(port, pin) &= ~(kFieldMask << shift);
    // Outputs on ports 0 and 1 keep their pull setting.
    if (mode == GPIO_IN || port == 2u)
        pin_mode(port, pin) |= kPullDown << shift;
    if (mode == GPIO_IN)
        gpio_port(port)->FIODIR &= ~(1u << pin);
    else
        gpio_port(port)->FIODIR |= 1u << pin;
    return GPIO_NON_ERROR;
}

uint8_t GPIO_getValue(uint8_t pad)
{
    const uint32_t port = pad >> 5u;
    const uint32_t pin = pad & 0x1Fu;
    if (port > 1u)
        return 1;
    return ((gpio_port(port)->FIOPIN >> pin) & 1u) != 0u ? 1 : 0;
}

void Gpio_set(uint8_t pad, uint8_t val)
{
    const uint32_t port = pad >> 5u;
    const uint32_t pin = pad & 0x1Fu;
    if (port > 1u)
        return;
    // FIOSET and FIOCLR act only on bits written as 1, so the port's other pins keep their level
    // without a read first.
    if (val == 0u)
        gpio_port(port)->FIOCLR = 1u << pin;
    else
        gpio_port(port)->FIOSET = 1u << pin;
}

void GPIOSetInterrupt(uint32_t pad, uint32_t mode)
{
    const uint32_t port = pad >> 5u;
    const uint32_t bit = 1u << (pad & 0x1Fu);
    // Edges add up: one call for each edge arms both, and nothing here disarms one.
    if (port == 0u && mode == GPIO_INTERRUPT_FE)
        LPC_GPIOINT->IO0IntEnF |= bit;
    else if (port == 0u && mode == GPIO_INTERRUPT_RE)
        LPC_GPIOINT->IO0IntEnR |= bit;
    else if (port == 2u && mode == GPIO_INTERRUPT_FE)
        LPC_GPIOINT->IO2IntEnF |= bit;
    else if (port == 2u && mode == GPIO_INTERRUPT_RE)
        LPC_GPIOINT->IO2IntEnR |= bit;
}
