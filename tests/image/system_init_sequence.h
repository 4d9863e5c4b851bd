// The clock set-up's register writes, in the order the LPC1768 needs them: the same
// sequence in the native build and on the board image.
#pragma once

#include <stdint.h>

#include <ostream>
#include <vector>

namespace system_init {

constexpr uint32_t kSc = 0x400FC000u;
constexpr uint32_t kFLASHCFG = kSc + 0x000;
constexpr uint32_t kPLL0CON = kSc + 0x080;
constexpr uint32_t kPLL0CFG = kSc + 0x084;
constexpr uint32_t kPLL0STAT = kSc + 0x088;
constexpr uint32_t kPLL0FEED = kSc + 0x08C;
constexpr uint32_t kPCONP = kSc + 0x0C4;
constexpr uint32_t kCCLKCFG = kSc + 0x104;
constexpr uint32_t kUSBCLKCFG = kSc + 0x108;
constexpr uint32_t kCLKSRCSEL = kSc + 0x10C;
constexpr uint32_t kSCS = kSc + 0x1A0;
constexpr uint32_t kPCLKSEL0 = kSc + 0x1A8;
constexpr uint32_t kPCLKSEL1 = kSc + 0x1AC;
constexpr uint32_t kCLKOUTCFG = kSc + 0x1C8;

struct Write {
    uint32_t address;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

inline void PrintTo(const Write& w, std::ostream* os)
{
    *os << "{SC+0x" << std::hex << (w.address - kSc) << " = 0x" << w.value << std::dec << "}";
}

// `flashcfg_before`: what FLASHCFG held when the set-up read it.
inline std::vector<Write> expected_writes(uint32_t flashcfg_before)
{
    return {
        {kSCS, 0x20},
        {kCCLKCFG, 3},
        {kPCLKSEL0, 0},
        {kPCLKSEL1, 0},
        {kCLKSRCSEL, 1},
        {kPLL0CFG, 0x00050063},
        {kPLL0FEED, 0xAA},
        {kPLL0FEED, 0x55},
        {kPLL0CON, 1},
        {kPLL0FEED, 0xAA},
        {kPLL0FEED, 0x55},
        {kPLL0CON, 3},
        {kPLL0FEED, 0xAA},
        {kPLL0FEED, 0x55},
        {kUSBCLKCFG, 0},
        {kPCONP, 0x042887DE},
        {kCLKOUTCFG, 0},
        {kFLASHCFG, (flashcfg_before & ~0xF000u) | 0x4000u},
    };
}

}  // namespace system_init
