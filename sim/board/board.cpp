#include "sim/board/board.h"

#include "sim/board/devices.h"
#include "sim/board/observation.h"
#include "sim/board/wifly_module.h"
#include "sim/periph/flash.h"
#include "sim/periph/gpio.h"
#include "sim/periph/gpio_interrupts.h"
#include "sim/periph/pin_connect.h"
#include "sim/periph/system_control.h"
#include "sim/periph/uart.h"
#include "sim/periph/watchdog.h"

namespace sim {

void install_board()
{
    // The chip's peripheral models.
    sc::install();
    pincon::install();
    gpio::install();
    gpioint::install();
    uart::install();
    wdt::install();
    flash::install();
    // The board's own wiring and what it shows, before any device drives a pad.
    board::install_observation();
    devices::install();
    wifly::install();  // the WiFly module on UART3 and the built-in mail relay
}

}  // namespace sim
