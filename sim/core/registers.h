// Host side of the device header: register proxies over the simulated bus.
//
// Each block (LPC_SC, LPC_UART3, NVIC ...) is a window in one host arena with the
// chip's layout. A field's address inside its window gives the chip address, and
// every read or write of the field becomes a bus access at that address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/core/clock.h"

namespace sim {

uint32_t bus_read(uint32_t address, unsigned width);
void bus_write(uint32_t address, uint32_t value, unsigned width);
[[noreturn]] void fatal(const char* what, uint32_t address);
// A register proxy outside every window: the firmware reached a block that no model serves.
[[noreturn]] void unserved_register(uintptr_t field);

struct Window {
    uint32_t chip_base;
    uint32_t size;
    uint32_t arena_offset;
};

// The chip regions the firmware reaches, each with room for its register block; the
// GPIO ports come first, as the ones the tasks poll on every turn.
inline constexpr Window kWindows[] = {
    {0x2009C000u, 0x0A0, 0x0300},  // GPIO ports 0-4
    {0x400FC000u, 0x1D0, 0x0000},  // system control
    {0x4002C000u, 0x080, 0x0200},  // pin connect
    {0x40028080u, 0x040, 0x0280},  // GPIO interrupts
    {0x4000C000u, 0x060, 0x0400},  // UART0
    {0x40010000u, 0x060, 0x0480},  // UART1
    {0x40098000u, 0x060, 0x0500},  // UART2
    {0x4009C000u, 0x060, 0x0580},  // UART3
    {0xE000E010u, 0x010, 0x0600},  // SysTick
    {0xE000E100u, 0xE10, 0x0700},  // NVIC
    {0xE000ED00u, 0x040, 0x1600},  // SCB
    {0x40000000u, 0x014, 0x1640},  // watchdog
};
inline constexpr uint32_t kArenaSize = 0x1700;

alignas(64) extern unsigned char g_register_arena[kArenaSize];

constexpr uint32_t arena_offset_of(uint32_t chip_address)
{
    for (const Window& w : kWindows)
        if (chip_address - w.chip_base < w.size)
            return w.arena_offset + (chip_address - w.chip_base);
    return kArenaSize;  // not a register the host build reaches
}

inline uint32_t chip_address_of(const void* field)
{
    const auto at = reinterpret_cast<uintptr_t>(field);
    const auto offset = static_cast<uint32_t>(at - reinterpret_cast<uintptr_t>(g_register_arena));
    for (const Window& w : kWindows)
        if (offset - w.arena_offset < w.size)
            return w.chip_base + (offset - w.arena_offset);
    unserved_register(at);
}

// A block the host build has no window for lies at its chip address itself, which no host
// object takes: its fields are never touched, and a fault names the chip's address.
template <typename Block>
inline Block* block(uint32_t chip_base)
{
    const uint32_t offset = arena_offset_of(chip_base);
    if (offset == kArenaSize)
        return reinterpret_cast<Block*>(uintptr_t{chip_base});
    return reinterpret_cast<Block*>(g_register_arena + offset);
}

// A register field: reading converts through the bus, writing stores through it.
template <typename T>
struct Register {
    T layout_;  // never read: it only gives the field the chip's size

    operator T() const { return static_cast<T>(bus_read(chip_address_of(this), sizeof(T))); }
    Register& operator=(uint32_t value)
    {
        bus_write(chip_address_of(this), static_cast<T>(value), sizeof(T));
        return *this;
    }
    Register& operator=(const Register& other) { return *this = static_cast<T>(other); }
    Register& operator|=(uint32_t v) { return *this = static_cast<T>(*this) | v; }
    Register& operator&=(uint32_t v) { return *this = static_cast<T>(*this) & v; }
    Register& operator^=(uint32_t v) { return *this = static_cast<T>(*this) ^ v; }
};

}  // namespace sim
