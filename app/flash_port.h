// The record store's view of flash: the sectors the linker reserves for it, erased whole,
// programmed one 256-byte unit at a time, and read where they are mapped.
//
// The chip's rules hold behind this seam: an erased byte reads 0xFF, programming only
// clears bits, and each unit is programmed at most once between two erases of its sector.
// Erasing or programming takes the flash away from every reader until it is done (a
// sector's erase about 100 ms, a unit's programme about 1 ms). The board's implementation
// (flash_port.cpp) goes through the boot ROM; the store's tests serve the same functions
// from a model of the chip's flash.
#pragma once

#include <stdint.h>

// Bytes of the write unit: one programme writes exactly one of them.
#define FLASH_UNIT_BYTES 256u

// The store's sectors, numbered from 0, and the bytes of each (a multiple of the unit).
uint32_t flashPortSectorCount(void);
uint32_t flashPortSectorBytes(void);

// Where unit `unit` of sector `sector` can be read.
const uint8_t* flashPortUnit(uint32_t sector, uint32_t unit);

// Erases `sector` and checks that it reads blank; 1 when it does, 0 when the flash refused.
uint8_t flashPortErase(uint32_t sector);

// Programmes unit `unit` of `sector` from `words` (FLASH_UNIT_BYTES, word aligned, in RAM);
// 1 when the flash took it, 0 when it refused. It is the caller's to read it back.
uint8_t flashPortProgram(uint32_t sector, uint32_t unit, const uint32_t* words);
