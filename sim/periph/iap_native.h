// The boot ROM's IAP entry for the native build, reached through the firmware's platform/iap
// module. The command runs on the board's flash model (sim/periph/flash.h); the call then
// lasts as long as the ROM's would (an erase, a programme), time passing in it from event to
// event with interrupts taken as on the chip. An exception entered meanwhile faults while
// VTOR points into flash: natively every handler is the firmware's own code, so only
// interrupts held off (PRIMASK) or a table moved out of flash let the call run. A table out
// of flash is the firmware's own, an array of host function pointers among its variables;
// the exceptions of the call are taken through it, as the chip takes them, so the handlers
// the firmware bound there run (an empty entry is a fault).
//
// The firmware gives RAM addresses in 32-bit table words, as on the chip; natively they are
// the low half of host addresses, widened back against the firmware's variables and the
// calling task's stack. An address that lies in neither is not mapped, as it would not be.
#pragma once

#include <stdint.h>

namespace sim::iap {

void native_call(const uint32_t command[5], uint32_t result[5]);

}  // namespace sim::iap
