// Flash port of the board: the record store's sectors (from the linker script) through the
// boot ROM's IAP commands: prepare (50), copy RAM to flash (51), erase (52), blank check (53).
//
// While the ROM erases or programmes, nothing can be read from flash, and every vector and
// handler of the image lies in it: an interrupt taken then would fetch from flash. So each
// IAP call runs with every interrupt held off (PRIMASK), and the panel's interrupts wait up
// to a sector erase (about 100 ms) or a unit's programme (about 1 ms). The way out, should
// that wait be too long, is a vector table and handlers in SRAM. The ROM also takes the top
// 32 bytes of local SRAM, where the main stack begins, which only interrupt handlers use once
// the scheduler runs; so the store writes from tasks only, and their stacks leave the ROM its
// 128 bytes.
#include "flash_port.h"

#include "LPC17xx.h"
#include "flash_map.h"
#include "iap.h"
#include "system_LPC17xx.h"

namespace {

constexpr uint32_t kSectorBytes = 0x8000u;
// The 32 KiB sectors begin at sector 16, at 0x10000.
constexpr uint32_t kFirstLargeSector = 16u;
constexpr uint32_t kFirstLargeSectorAddress = 0x10000u;

// The chip's address of unit `unit` of the store's sector `sector`, and that sector's number.
uint32_t unitAddress(uint32_t sector, uint32_t unit)
{
    return flashStoreBegin() + sector * kSectorBytes + unit * FLASH_UNIT_BYTES;
}

uint32_t chipSector(uint32_t sector)
{
    return kFirstLargeSector + (flashStoreBegin() - kFirstLargeSectorAddress) / kSectorBytes + sector;
}

uint32_t cclkKhz() { return SystemCoreClock / 1000u; }

// One IAP command, with every interrupt held off; whether it succeeded.
bool romDid(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4)
{
    uint32_t command[5] = {code, p1, p2, p3, p4};
    uint32_t result[5] = {};
    __disable_irq();
    IAP_Call(command, result);
    __enable_irq();
    return result[0] == IAP_CMD_SUCCESS;
}

bool prepared(uint32_t chip) { return romDid(IAP_PREPARE_SECTORS, chip, chip, 0u, 0u); }

}  // namespace

uint32_t flashPortSectorCount(void)
{
    return (flashStoreEnd() - flashStoreBegin()) / kSectorBytes;
}

uint32_t flashPortSectorBytes(void) { return kSectorBytes; }

const uint8_t* flashPortUnit(uint32_t sector, uint32_t unit)
{
    return flashAt(unitAddress(sector, unit));
}

uint8_t flashPortErase(uint32_t sector)
{
    const uint32_t chip = chipSector(sector);
    return prepared(chip) && romDid(IAP_ERASE_SECTORS, chip, chip, cclkKhz(), 0u) &&
           romDid(IAP_BLANK_CHECK_SECTORS, chip, chip, 0u, 0u);
}

uint8_t flashPortProgram(uint32_t sector, uint32_t unit, const uint32_t* words)
{
    const uint32_t chip = chipSector(sector);
    return prepared(chip) && romDid(IAP_COPY_RAM_TO_FLASH, unitAddress(sector, unit),
                                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words)), FLASH_UNIT_BYTES,
                                    cclkKhz());
}
