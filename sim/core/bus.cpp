#include "sim/core/bus.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/registers.h"

namespace sim {

alignas(64) unsigned char g_register_arena[kArenaSize];

namespace {

struct Region {
    uint32_t base;
    uint32_t size;
    BusDevice* device;
};

struct Bus {
    std::vector<Region> regions;
    std::vector<BusAccess>* log = nullptr;
    // Region of each recently used address: the firmware polls a handful of registers.
    struct Recent {
        uint32_t address = 1;  // never a word address
        Region* region = nullptr;
    } recent[64];
};

// Devices attach at power-up, never during static initialisation, so a plain global
// does; it spares the hot path a guard check.
Bus g_bus;

Bus& bus() { return g_bus; }

// The innermost region holding the address (the SCB lies inside the NVIC's span up to
// STIR); null when no device serves it.
Region* region_of(uint32_t address)
{
    auto& recent = bus().recent[(address >> 2) & 63];
    if (recent.address == address)
        return recent.region;
    Region* found = nullptr;
    for (Region& r : bus().regions)
        if (address - r.base < r.size && (!found || r.size < found->size))
            found = &r;
    if (found)
        recent = {address, found};
    return found;
}

void no_device(uint32_t address, bool write)
{
    raise_fault(write ? "write to an address no model serves" : "read of an address no model serves", address);
}

}  // namespace

void fatal(const char* what, uint32_t address)
{
    fprintf(stderr, "corvane-sim: %s 0x%08X (t=%llu cycles)\n", what, static_cast<unsigned>(address),
            static_cast<unsigned long long>(g_clock.now));
    abort();
}

// The field's chip address: past its window's end inside the arena (the block is larger than
// what the board models of it), or the field's own address for a block with no window.
void unserved_register(uintptr_t field)
{
    const auto arena = reinterpret_cast<uintptr_t>(g_register_arena);
    uint32_t chip = static_cast<uint32_t>(field);
    if (field - arena < kArenaSize) {
        const auto offset = static_cast<uint32_t>(field - arena);
        const Window* below = nullptr;
        for (const Window& w : kWindows)
            if (w.arena_offset <= offset && (!below || w.arena_offset > below->arena_offset))
                below = &w;
        chip = below ? below->chip_base + (offset - below->arena_offset) : offset;
    }
    raise_fault("access to a register that no model serves", chip);
    abort();  // the native engine never resumes a faulted firmware context
}

void attach(uint32_t base, uint32_t size, BusDevice* device)
{
    bus().regions.push_back({base, size, device});
    for (auto& recent : bus().recent)
        recent = {};  // the vector may have moved
}

void record_bus(std::vector<BusAccess>* log) { bus().log = log; }

uint32_t access_read(uint32_t address, unsigned width)
{
    Region* r = region_of(address);
    if (!r) {
        no_device(address, false);
        return 0;
    }
    const uint32_t value = r->device->read(address - r->base, width);
    if (bus().log)
        bus().log->push_back({g_clock.now, address, value, static_cast<uint8_t>(width), false});
    return value;
}

void access_write(uint32_t address, uint32_t value, unsigned width)
{
    if (bus().log)
        bus().log->push_back({g_clock.now, address, value, static_cast<uint8_t>(width), true});
    Region* r = region_of(address);
    if (!r) {
        no_device(address, true);
        return;
    }
    r->device->write(address - r->base, value, width);
}

// The native build's register proxies: the access costs its cycles at a sim point.
uint32_t bus_read(uint32_t address, unsigned width)
{
    point(cost::kRegisterAccess);
    const uint32_t value = access_read(address, width);
    if (g_clock.now >= g_clock.due)
        service();  // the access raised or unmasked an interrupt: taken after this instruction
    return value;
}

void bus_write(uint32_t address, uint32_t value, unsigned width)
{
    point(cost::kRegisterAccess);
    access_write(address, value, width);
    if (g_clock.now >= g_clock.due)
        service();
}

}  // namespace sim
