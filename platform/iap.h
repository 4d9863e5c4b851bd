// In-application programming: the boot ROM's entry that prepares, erases, programmes,
// blank-checks and compares the flash and reads the part's identity.
//
// The chip's interface as it is: a command table (the code, then up to four parameters)
// and a result table (the status, then up to four results), both in RAM. Addresses in them
// are 32-bit words; CCLK is given in kHz. The call does not return before the ROM is done:
// an erase takes 100 ms a sector, a programme 1 ms per 256 bytes, and flash cannot be read
// meanwhile, vectors included (hold interrupts off around the call, or move the vector table
// and every handler that may run into RAM). The ROM also uses the top 32 bytes of local
// SRAM and up to 128 bytes of the caller's stack.
#pragma once

#include <stdint.h>

// The boot ROM's entry point (Thumb).
constexpr uint32_t IAP_LOCATION = 0x1FFF1FF1u;

enum IapCommand : uint32_t {
    IAP_PREPARE_SECTORS = 50,         // start sector, end sector
    IAP_COPY_RAM_TO_FLASH = 51,       // destination (256-byte boundary), source (word aligned), 256/512/1024/4096 bytes, CCLK kHz
    IAP_ERASE_SECTORS = 52,           // start sector, end sector, CCLK kHz
    IAP_BLANK_CHECK_SECTORS = 53,     // start sector, end sector: result 1 the offset, 2 the contents of the first non-blank word
    IAP_READ_PART_ID = 54,            // result 1: the part ID
    IAP_READ_BOOT_CODE_VERSION = 55,  // result 1: major in byte 1, minor in byte 0
    IAP_COMPARE = 56,                 // destination, source (word aligned), bytes (a multiple of 4): result 1 the first mismatch
    IAP_REINVOKE_ISP = 57,            // does not return
    IAP_READ_SERIAL_NUMBER = 58,      // results 1-4
};

enum IapStatus : uint32_t {
    IAP_CMD_SUCCESS = 0,
    IAP_INVALID_COMMAND = 1,
    IAP_SRC_ADDR_ERROR = 2,
    IAP_DST_ADDR_ERROR = 3,
    IAP_SRC_ADDR_NOT_MAPPED = 4,
    IAP_DST_ADDR_NOT_MAPPED = 5,
    IAP_COUNT_ERROR = 6,
    IAP_INVALID_SECTOR = 7,
    IAP_SECTOR_NOT_BLANK = 8,
    IAP_SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    IAP_COMPARE_ERROR = 10,
    IAP_BUSY = 11,
    IAP_PARAM_ERROR = 12,
    IAP_ADDR_ERROR = 13,
    IAP_ADDR_NOT_MAPPED = 14,
    IAP_CMD_LOCKED = 15,
    IAP_INVALID_CODE = 16,
    IAP_INVALID_BAUD_RATE = 17,
    IAP_INVALID_STOP_BIT = 18,
    IAP_CODE_READ_PROTECTION_ENABLED = 19,
};

// Calls the ROM with the two tables (five words each).
void IAP_Call(uint32_t command[5], uint32_t result[5]);
