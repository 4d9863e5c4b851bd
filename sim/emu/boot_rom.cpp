/*
 * Gives the emulator a ROM of zero bytes with three self-branches, and runs IAP commands on the
 * flash model with tables in emulated memory. map() hands over the bytes_ buffer itself, not a
 * copy, so the BootRom must outlive the mapping.
 */
#include "sim/emu/boot_rom.h"

#include <string.h>

#include "sim/periph/flash.h"

namespace sim::emu {
namespace {

constexpr uint16_t kBranchToItself = 0xE7FE;  // b .
constexpr uint32_t kScratch = kSramBase + kSramSize - 32;  // the ROM's working words

// The caller's RAM: local and AHB SRAM (flash is no source of a programme).
class CallerRam final : public flash::Ram {
public:
    explicit CallerRam(Memory& memory) : memory_(memory) {}
    bool read(uint32_t address, uint8_t* out, uint32_t size) override
    {
        const uint8_t* at = memory_.in_sram(address) ? memory_.bytes(address, size) : nullptr;
        if (at)
            memcpy(out, at, size);
        return at != nullptr;
    }

private:
    Memory& memory_;
};

}  // namespace

bool BootRom::map(uc_engine* uc)
{
    // Offsets count from the ROM base: 0x1FFF1FF4 gives 0x1FF4, inside the 0x2000 bytes.
    for (uint32_t at : {kParkAddress, kIapAddress, kRomWaitAddress})
        memcpy(bytes_.data() + (at - kRomBase), &kBranchToItself, 2);
    return uc_mem_map_ptr(uc, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, bytes_.data()) == UC_ERR_OK;
}

BootRom::Call BootRom::serve(Memory& memory, uint32_t command, uint32_t result)
{
    Call call;
    uint32_t words[5];
    const uint8_t* in = memory.bytes(command, sizeof words);
    uint8_t* out = memory.in_sram(result) ? memory.bytes(result, sizeof words) : nullptr;
    if (!in || !out) {
        call.fault = !in ? "IAP call whose command table lies outside flash and SRAM"
                         : "IAP call whose result table lies outside SRAM";
        return call;
    }
    // Copied before the call, so a result table that overlaps the command table cannot change the
    // words used below.
    memcpy(words, in, sizeof words);
    uint32_t results[5];
    CallerRam ram(memory);
    call.cycles = flash::call(words, results, ram);
    memcpy(out, results, sizeof results);
    uint8_t* scratch = memory.bytes(kScratch, 32);
    memcpy(scratch, words, sizeof words);
    // The command takes 20 of the 32 bytes; the 12 left hold the first three result words.
    memcpy(scratch + sizeof words, results, 32 - sizeof words);
    return call;
}

}  // namespace sim::emu
