// Where the firmware reads its flash, and the record store's sectors in it, in the chip's
// addresses (the ones IAP commands take). On the board flash is read where it is mapped;
// natively it is the simulated board's flash. The store's place is the linker script's.
#pragma once

#include <stdint.h>

uint32_t flashStoreBegin(void);
uint32_t flashStoreEnd(void);

// The byte at chip address `address` of flash.
const uint8_t* flashAt(uint32_t address);
