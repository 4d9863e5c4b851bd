// tests/flash/flash_work.cpp on the emulated engine: its board image, read by symbol.
#include <stdint.h>

#include <string>

#include "sim/core/machine.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"
#include "tests/flash/flash_work_engine.h"

namespace flash_work {
namespace {

sim::emu::ElfImage g_image;

// Needs boot() first, which loads g_image; an unknown symbol gives 0.
uint32_t address_of(const char* symbol)
{
    const auto found = g_image.find(symbol);
    return found ? found->address : 0;
}

}  // namespace

bool boot(std::string& error)
{
    // Loaded here for its symbols; boot_image takes the path itself to run the program.
    if (!g_image.load(CORVANE_FLASH_WORK_IMAGE, error))
        return false;
    sim::power_up();
    return sim::emu::boot_image(CORVANE_FLASH_WORK_IMAGE, {}, error);
}

uint32_t word(const char* symbol, uint32_t index)
{
    // 0xDEADDEAD stands in for a word that could not be read.
    return sim::emu::read_word(address_of(symbol) + 4 * index).value_or(0xDEADDEADu);
}

uint8_t byte(const char* symbol, uint32_t index)
{
    const uint32_t at = address_of(symbol) + index;
    // Memory is read by whole words: for an address ending in 2, the aligned word is shifted right
    // by 16.
    return static_cast<uint8_t>(sim::emu::read_word(at & ~3u).value_or(0) >> (8 * (at & 3u)));
}

std::optional<Masks> masks_since_last()
{
    const sim::emu::Statistics stats = sim::emu::statistics();
    // Restarted after the copy, so the next call covers only what follows this one.
    sim::emu::restart_mask_statistics();
    return Masks{stats.longest_primask.cycles, stats.longest_basepri.cycles};
}

}  // namespace flash_work
