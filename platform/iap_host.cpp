// The host build's IAP call: the simulated board's boot ROM, on the same flash model the
// emulated engine's ROM serves.
#include "iap.h"

#include "sim/periph/iap_native.h"

void IAP_Call(uint32_t command[5], uint32_t result[5]) { sim::iap::native_call(command, result); }
