// Pad levels, in order of strength: the chip's GPIO output (an open-drain 1 lets go),
// an outside device's drive, the board's pull-up, the pin's own pull resistor; with
// no pull (or the repeater) a pad keeps its last level.
#include "sim/periph/pins.h"

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "sim/periph/gpio.h"
#include "sim/periph/gpio_interrupts.h"
#include "sim/periph/pads.h"
#include "sim/periph/pin_connect.h"
#include "sim/periph/system_control.h"

namespace sim::pins {
namespace {

constexpr int kPorts = 5;

constexpr int kPullUp = 0;
constexpr int kPullDown = 3;

struct Pad {
    int level = 1;  // every pad starts pulled up (PINMODE 00)
    bool driven = false;
    int drive = 0;
    bool board_pullup = false;
    bool contended = false;
};

struct Pads {
    Pad pad[kPorts][32];
    uint32_t levels[kPorts] = {~0u, ~0u, ~0u, ~0u, ~0u};  // the pads' levels as register bits
    std::vector<Observer> observers;
};

// Used from power-up on, never during static initialisation.
Pads g_pads;

Pads& pads() { return g_pads; }

bool valid(int port, int pin) { return port >= 0 && port < kPorts && pin >= 0 && pin < 32; }

int resolve(int port, int pin, Pad& pad)
{
    const bool chip_drives = pincon::function(port, pin) == 0 && gpio::is_output(port, pin) &&
                             !(pincon::open_drain(port, pin) && gpio::latch(port, pin) == 1);
    const bool contended = chip_drives && pad.driven && pad.drive != gpio::latch(port, pin);
    if (contended && !pad.contended)
        fprintf(stderr, "corvane-sim: P%d.%d driven from outside against the chip's output\n", port, pin);
    pad.contended = contended;
    if (chip_drives)
        return gpio::latch(port, pin);
    if (pad.driven)
        return pad.drive;
    if (pad.board_pullup)
        return 1;
    switch (pincon::mode(port, pin)) {
    case kPullUp: return 1;
    case kPullDown: return 0;
    default: return pad.level;
    }
}

void update(int port, int pin)
{
    Pad& pad = pads().pad[port][pin];
    const int level = resolve(port, pin, pad);
    if (level == pad.level)
        return;
    pad.level = level;
    pads().levels[port] = (pads().levels[port] & ~(1u << pin)) | (static_cast<uint32_t>(level) << pin);
    gpioint::pad_changed(port, pin, level);
    if (port == 2 && pin >= 10 && pin <= 13)
        sc::eint_pad_changed(pin - 10, level);
    // A copy: an observer may add another.
    const std::vector<Observer> observers = pads().observers;
    for (const Observer& o : observers)
        o(port, pin, level);
}

}  // namespace

void update_pins(int port, uint32_t mask)
{
    if (port < 0 || port >= kPorts)
        return;
    while (mask) {
        update(port, __builtin_ctz(mask));
        mask &= mask - 1;
    }
}

void update_port(int port) { update_pins(port, ~0u); }

uint32_t port_levels(int port) { return port >= 0 && port < kPorts ? pads().levels[port] : 0; }

bool contended(int port, int pin) { return valid(port, pin) && pads().pad[port][pin].contended; }

int level(int port, int pin) { return valid(port, pin) ? pads().pad[port][pin].level : 0; }

void drive(int port, int pin, int level)
{
    if (!valid(port, pin))
        return;
    Pad& pad = pads().pad[port][pin];
    pad.driven = true;
    pad.drive = level ? 1 : 0;
    update(port, pin);
}

void release(int port, int pin)
{
    if (!valid(port, pin))
        return;
    pads().pad[port][pin].driven = false;
    update(port, pin);
}

void set_board_pullup(int port, int pin, bool present)
{
    if (!valid(port, pin))
        return;
    pads().pad[port][pin].board_pullup = present;
    update(port, pin);
}

void observe(Observer observer) { pads().observers.push_back(std::move(observer)); }

}  // namespace sim::pins
