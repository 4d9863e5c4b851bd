// The board's flash map: the store's sectors from the linker script, flash read in place.
#include "flash_map.h"

#include <stdint.h>

extern "C" {
// Reserved by platform/LPC1768.ld.
extern const uint8_t _record_store_start[];
extern const uint8_t _record_store_end[];
}

uint32_t flashStoreBegin(void) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_record_store_start)); }

uint32_t flashStoreEnd(void) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_record_store_end)); }

const uint8_t* flashAt(uint32_t address) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)); }
