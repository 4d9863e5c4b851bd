// The host build's flash map: the simulated board's flash, the store where the linker script
// puts it (the build reads its STORE region into CORVANE_STORE_ORIGIN and _LENGTH).
#include "flash_map.h"

#include "sim/periph/flash.h"

uint32_t flashStoreBegin(void) { return CORVANE_STORE_ORIGIN; }

uint32_t flashStoreEnd(void) { return CORVANE_STORE_ORIGIN + CORVANE_STORE_LENGTH; }

const uint8_t* flashAt(uint32_t address) { return sim::flash::bytes() + address; }
