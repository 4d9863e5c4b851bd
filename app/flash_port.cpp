// Flash port of the board: the record store's sectors (from the linker script) through the
// boot ROM's IAP commands: prepare (50), copy RAM to flash (51), erase (52), blank check (53).
//
// While the ROM erases or programmes, nothing can be read from flash: a sector's erase takes
// about 100 ms, a unit's programme about 1 ms, and the panel's interrupts must not wait that
// long (a card's bits come 250 us apart, the module's bytes 170 us apart into a 16-byte FIFO).
// So for each IAP call the vector table lies in SRAM (platform/ram_vectors.h) and binds the
// handlers placed there: the card reader, the button, the UARTs, and this port's tick.
//
// The kernel's tick stays out of the call: its code lies in flash, and a context switch
// would give the processor to a task whose code lies there too. The port's tick, in SRAM,
// does the tick hook's work (the sensors' latch, the button's quiet count, the panel's tick
// count) and counts the tick; after the call the kernel takes the ticks it missed from the
// calling task, and the next task takes its turn as after any tick.
//
// The ROM also takes the top 32 bytes of local SRAM (the linker script keeps the main
// stack, which the handlers use, below them) and up to 128 bytes of the caller's stack. The
// store is called with the kernel's mask down, or before the scheduler starts, so the
// port's tick can run.
#include "flash_port.h"

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "flash_map.h"
#include "iap.h"
#include "portable.h"
#include "ram_code.h"
#include "ram_vectors.h"
#include "system_LPC17xx.h"
#include "task.h"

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

// Ticks that came during the current IAP call, counted by its tick alone.
volatile uint32_t ticksInCall = 0;

// SysTick while the ROM works.
CORVANE_RAM_CODE void tickInCall(void)
{
    ticksInCall = ticksInCall + 1u;
    vApplicationTickHook();
}

// The kernel's ticks that the call held back, each as the kernel's tick takes it, from this
// task: the tick hook does its work only in the SysTick exception, and for these ticks it
// did it then. Then, as after any tick, the next task of the running priority takes its turn.
void kernelCatchUp(uint32_t ticks)
{
    if (ticks == 0u)
        return;
    taskENTER_CRITICAL();
    for (uint32_t i = 0; i < ticks; ++i)
        (void)xTaskIncrementTick();
    taskEXIT_CRITICAL();
    taskYIELD();
}

// One IAP command, the panel's interrupts served from SRAM meanwhile; whether it succeeded.
bool romDid(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4)
{
    uint32_t command[5] = {code, p1, p2, p3, p4};
    uint32_t result[5] = {};
    ticksInCall = 0u;
    ramVectorsEnter(tickInCall);
    IAP_Call(command, result);
    ramVectorsLeave();
    kernelCatchUp(ticksInCall);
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
