#include "sim/emu/memory.h"

#include <string.h>

#include <algorithm>

#include "sim/core/random.h"

namespace sim::emu {
namespace {

// The emulator's page: its MMIO and its plain memory are mapped at this granularity.
constexpr uint32_t kPageSize = 1024;

// The watched ranges as host bytes, for the store callback.
struct Watch {
    const uint8_t* begin;
    const uint8_t* end;
    uint32_t address;  // of `begin`
};
std::vector<Watch> g_watches;
Memory::GuardHit g_guard_hit = nullptr;

// Copies of a constant width compile to one load or store: the engine makes one per access
// of the image to SRAM, and a copy of a variable width is a library call.
template <typename Word>
uint32_t load(const uint8_t* at)
{
    Word word;
    memcpy(&word, at, sizeof word);
    return word;
}

template <typename Word>
void store(uint8_t* at, uint32_t value)
{
    const auto word = static_cast<Word>(value);
    memcpy(at, &word, sizeof word);
}

uint64_t sram_read(uc_engine*, uint64_t offset, unsigned size, void* base)
{
    const uint8_t* at = static_cast<uint8_t*>(base) + offset;
    return size == 4 ? load<uint32_t>(at) : size == 2 ? load<uint16_t>(at) : load<uint8_t>(at);
}

void sram_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base)
{
    const auto v = static_cast<uint32_t>(value);
    uint8_t* at = static_cast<uint8_t*>(base) + offset;
    if (size == 4)
        store<uint32_t>(at, v);
    else if (size == 2)
        store<uint16_t>(at, v);
    else
        store<uint8_t>(at, v);
    for (size_t i = 0; i < g_watches.size(); ++i)
        if (at >= g_watches[i].begin && at < g_watches[i].end)
            g_guard_hit(static_cast<unsigned>(i), g_watches[i].address + static_cast<uint32_t>(at - g_watches[i].begin));
}

}  // namespace

bool Memory::map(uc_engine* uc, uint8_t* flash, uint8_t fill)
{
    uc_ = uc;
    flash_ = flash;
    banks_[0] = {kSramBase, std::vector<uint8_t>(kSramSize, fill), {}, {}};
    banks_[1] = {kAhbSramBase, std::vector<uint8_t>(kAhbSramSize, fill), {}, {}};
    return uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) == UC_ERR_OK &&
           map_bank(banks_[0]) && map_bank(banks_[1]);
}

// A bank as runs of pages: data pages through the callbacks, code pages as plain memory.
// Few regions keep the emulator's lookups as fast as one.
bool Memory::map_bank(Bank& bank)
{
    const auto size = static_cast<uint32_t>(bank.bytes.size());
    uint32_t start = 0;
    while (start < size) {
        const bool code = bank.is_code(start);
        uint32_t end = start + kPageSize;
        while (end < size && bank.is_code(end) == code)
            end += kPageSize;
        uint8_t* at = bank.bytes.data() + start;
        const uc_err err = code ? uc_mem_map_ptr(uc_, bank.base + start, end - start, UC_PROT_ALL, at)
                                : uc_mmio_map(uc_, bank.base + start, end - start, sram_read, at, sram_write, at);
        if (err != UC_ERR_OK)
            return false;
        bank.regions.push_back({bank.base + start, end - start});
        start = end;
    }
    return true;
}

bool Memory::Bank::is_code(uint32_t offset) const
{
    return std::find(code_pages.begin(), code_pages.end(), offset / kPageSize) != code_pages.end();
}

uint8_t* Memory::bytes(uint32_t address, uint32_t size)
{
    return const_cast<uint8_t*>(static_cast<const Memory*>(this)->bytes(address, size));
}

const uint8_t* Memory::bytes(uint32_t address, uint32_t size) const
{
    if (address - kFlashBase < kFlashSize && size <= kFlashSize - (address - kFlashBase))
        return flash_ + (address - kFlashBase);
    for (const Bank& b : banks_) {
        const auto bank_size = static_cast<uint32_t>(b.bytes.size());
        if (address - b.base < bank_size && size <= bank_size - (address - b.base))
            return b.bytes.data() + (address - b.base);
    }
    return nullptr;
}

void Memory::fill_power_up(uint64_t seed)
{
    SplitMix64 random(seed);
    for (Bank& bank : banks_)
        for (size_t i = 0; i < bank.bytes.size(); i += 8) {
            const uint64_t bits = random.next();
            memcpy(bank.bytes.data() + i, &bits, 8);
        }
}

void Memory::set_guard_hit(GuardHit hit) { g_guard_hit = hit; }

void Memory::watch_stores(uint32_t begin, uint32_t end)
{
    const uint8_t* at = bytes(begin, end - begin);
    if (at && g_guard_hit)
        g_watches.push_back({at, at + (end - begin), begin});
    else
        g_watches.push_back({nullptr, nullptr, begin});  // keeps the numbering
}

void Memory::forget_watches() { g_watches.clear(); }

bool Memory::in_sram(uint32_t address) const
{
    return address - kSramBase < kSramSize || address - kAhbSramBase < kAhbSramSize;
}

bool Memory::open_for_code(uint32_t address)
{
    for (Bank& bank : banks_) {
        const uint32_t offset = address - bank.base;
        if (offset >= bank.bytes.size())
            continue;
        if (bank.is_code(offset))
            return false;  // already plain memory: the fault is another one
        for (const Region& r : bank.regions)
            if (uc_mem_unmap(uc_, r.base, r.size) != UC_ERR_OK)
                return false;
        bank.regions.clear();
        bank.code_pages.push_back(offset / kPageSize);
        return map_bank(bank);
    }
    return false;
}

}  // namespace sim::emu
