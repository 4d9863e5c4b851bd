// Numbered GPIO pads: pad = port * 32 + pin (P1.30 is pad 62).
//
// Gpio_config serves ports 0 to 2. GPIO_getValue and Gpio_set serve ports 0 and 1
// only: a pad on port 2 answers as one on ports 3 to 7 (reads 1, writes ignored).
// The module keeps no state; everything lives in the pin-connect and GPIO registers.
#pragma once

#include <stdint.h>

#define GPIO_PORT0 0u
#define GPIO_PORT1 1u
#define GPIO_PORT2 2u
#define GPIO_PORT3 3u

#define GPIO_LOW 0u
#define GPIO_HIGH 1u

#define GPIO_INTERRUPT_FE 0u  // falling edge
#define GPIO_INTERRUPT_RE 1u  // rising edge

// Fixed underlying types: callers may pass any value and must get the documented answer.
typedef enum gpio_mode_operations : uint32_t {
    GPIO_OUT = 0,
    GPIO_IN = 1,
} gpio_mode_operation;

typedef enum gipo_errors : uint32_t {
    GPIO_NON_ERROR = 0,
    GPIO_ERROR_NOT_SUPPORTED = 1,
} gipo_error;

// Input: GPIO function, pull-down, direction in. Output: GPIO function, direction out
// (ports 0 and 1 keep their pull setting; port 2 gets the pull-down). Ports 3 to 7 are
// refused with GPIO_ERROR_NOT_SUPPORTED; an unknown mode writes nothing and answers
// GPIO_NON_ERROR. The open-drain setting is left to the pad's owner.
gipo_error Gpio_config(uint8_t pad, gpio_mode_operation mode);

// The pad's level, 1 or 0; 1 for a pad outside ports 0 and 1.
uint8_t GPIO_getValue(uint8_t pad);

// Drives the pad low for `val` 0, high otherwise (one store to FIOCLR or FIOSET). On an
// open-drain pad high releases the line. Pads outside ports 0 and 1 are ignored.
void Gpio_set(uint8_t pad, uint8_t val);

// Enables the edge interrupt `mode` (GPIO_INTERRUPT_FE or GPIO_INTERRUPT_RE) of a pad on
// port 0 or 2, the ports with GPIO interrupts; other pads and modes are ignored.
void GPIOSetInterrupt(uint32_t pad, uint32_t mode);
