// How register fields are reached in each build.
//
// Board: a field is a volatile integer at the chip's address.
// Host:  a field is a register proxy; each read or write is a call into the
//        simulated board's bus (see sim/core/registers.h).
#pragma once

#include <stdint.h>

#if defined(CORVANE_HOST)

#include "sim/core/cpu.h"
#include "sim/core/registers.h"

using reg32 = sim::Register<uint32_t>;
using reg32_ro = sim::Register<uint32_t>;
using reg32_wo = sim::Register<uint32_t>;
using reg8 = sim::Register<uint8_t>;

#define CORVANE_BLOCK(type, base) (sim::block<type>(base))

// One pass of a spin or delay loop: the place where virtual time moves.
inline void __NOP() { sim::point(sim::cost::kLoopPass); }

// PRIMASK: 1 masks every exception of configurable priority; what waits runs once it drops.
inline void __disable_irq() { sim::cpu::set_primask(true); }
inline void __enable_irq()
{
    sim::cpu::set_primask(false);
    sim::point(0);
}

#else

using reg32 = volatile uint32_t;
using reg32_ro = volatile const uint32_t;
using reg32_wo = volatile uint32_t;
using reg8 = volatile uint8_t;

#define CORVANE_BLOCK(type, base) (reinterpret_cast<type*>(base))

#include "cm3_core.h"

#endif
