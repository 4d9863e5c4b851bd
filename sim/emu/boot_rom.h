// The boot ROM as the emulated engine serves it: its 8 KiB at 0x1FFF0000, where the engine
// parks the core between runs of the emulator, and its IAP entry at 0x1FFF1FF1, which the
// engine intercepts: the command runs on the board's flash model (sim/periph/flash.h) with
// the tables the caller gives in r0 and r1, and the core then waits in the ROM for as long as
// the ROM would (an erase, a programme), interrupts taken there as on the chip.
#pragma once

#include <stdint.h>
#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "sim/emu/memory.h"

namespace sim::emu {

constexpr uint32_t kRomBase = 0x1FFF0000;
constexpr uint32_t kRomSize = 0x2000;
// Where the engine parks the core to end a call of the emulator: the run stops when the PC
// gets there (the image never reaches it).
constexpr uint32_t kParkAddress = kRomBase;
constexpr uint32_t kIapAddress = 0x1FFF1FF0;  // the entry, without its Thumb bit
// Where the core waits while the ROM erases or programmes.
constexpr uint32_t kRomWaitAddress = 0x1FFF1FF4;

class BootRom {
public:
    bool map(uc_engine* uc);

    struct Call {
        uint64_t cycles = 0;  // how long the ROM stays in the call
        std::string fault;    // why the call cannot be served (a table outside RAM)
    };
    // One IAP call: reads the command table at `command`, writes the result table at
    // `result`, and leaves its working words in the top 32 bytes of local SRAM, as the ROM
    // does.
    Call serve(Memory& memory, uint32_t command, uint32_t result);

private:
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kRomSize, 0);
};

}  // namespace sim::emu
