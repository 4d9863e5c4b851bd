// The chip's memories as the emulated engine maps them.
//
// Flash is plain memory of the emulator, read and fetched directly. Local SRAM and AHB
// SRAM are served through callbacks, whose stores cost a third of the emulator's own RAM
// stores in Unicorn 2.0.1; the emulator cannot fetch code through a callback, so the first
// fetch from a 1 KiB page of SRAM turns that page into plain executable memory over the
// same bytes (code runs from SRAM on this part; only that page's stores get slower). The
// pages between code pages stay one callback region each: a region per page would slow
// every access down.
#pragma once

#include <stdint.h>
#include <unicorn/unicorn.h>

#include <vector>

namespace sim::emu {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kSramBase = 0x10000000;
constexpr uint32_t kSramSize = 32 * 1024;
constexpr uint32_t kAhbSramBase = 0x2007C000;  // two 16 KiB banks
constexpr uint32_t kAhbSramSize = 32 * 1024;

class Memory {
public:
    // Maps flash over `flash` (kFlashSize bytes, owned by the caller) and both SRAMs, filled
    // with `fill`. False when the emulator refuses a mapping.
    bool map(uc_engine* uc, uint8_t* flash, uint8_t fill);

    // The bytes [address, address + size) when they lie in flash or in one SRAM, else null.
    uint8_t* bytes(uint32_t address, uint32_t size);
    const uint8_t* bytes(uint32_t address, uint32_t size) const;
    bool in_sram(uint32_t address) const;

    uint8_t* sram() { return banks_[0].bytes.data(); }

    // Both SRAMs as the supply's return leaves them: bytes drawn from `seed`.
    void fill_power_up(uint64_t seed);

    // A fetch from SRAM faulted because its page serves data only: the page becomes
    // executable, and the fetch can be tried again. False for any other address.
    bool open_for_code(uint32_t address);

    // Stores into [begin, end) of SRAM's data pages call `hit` with the guard's number (in
    // the order watched) and the address, after the store. Stores are already callbacks
    // here: a watch costs one comparison per guard and store.
    using GuardHit = void (*)(unsigned guard, uint32_t address);
    void set_guard_hit(GuardHit hit);
    void watch_stores(uint32_t begin, uint32_t end);
    void forget_watches();

private:
    struct Region {
        uint32_t base;
        uint32_t size;
    };
    struct Bank {
        uint32_t base = 0;
        std::vector<uint8_t> bytes;
        std::vector<Region> regions;  // as mapped now
        std::vector<uint32_t> code_pages;  // pages turned into plain memory, by number
        bool is_code(uint32_t offset) const;
    };
    bool map_bank(Bank& bank);

    uc_engine* uc_ = nullptr;
    uint8_t* flash_ = nullptr;
    Bank banks_[2];  // local SRAM, AHB SRAM
};

}  // namespace sim::emu
