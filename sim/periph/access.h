// Byte and half-word lanes of 32-bit registers: a narrow access at +1..+3 reaches
// part of the word at the aligned offset below it.
#pragma once

#include <stdint.h>

namespace sim::periph {

constexpr uint32_t lane_mask(uint32_t offset, unsigned width)
{
    const uint32_t bits = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
    return bits << (8 * (offset & 3u));
}

// The accessed lanes of `reg`, shifted down to bit 0.
constexpr uint32_t read_lanes(uint32_t reg, uint32_t offset, unsigned width)
{
    return (reg & lane_mask(offset, width)) >> (8 * (offset & 3u));
}

// `value` (as the access carries it, from bit 0) placed into its lanes.
constexpr uint32_t lanes_of(uint32_t value, uint32_t offset, unsigned width)
{
    return (value << (8 * (offset & 3u))) & lane_mask(offset, width);
}

// `reg` with the accessed lanes replaced by `value`.
constexpr uint32_t merge_lanes(uint32_t reg, uint32_t value, uint32_t offset, unsigned width)
{
    return (reg & ~lane_mask(offset, width)) | lanes_of(value, offset, width);
}

}  // namespace sim::periph
