// The reset cause from RSID's bits, and its reading at start-up, which clears what it read.
#include <gtest/gtest.h>

#include <string>

#include "LPC17xx.h"
#include "reset_cause.h"
#include "sim/core/machine.h"

namespace {

struct Bits {
    uint32_t rsid;
    const char* name;
};

// POR 0x1, EXTR 0x2, WDTR 0x4, BODR 0x8, SYSRESET 0x10, LOCKUP 0x20.
const Bits kBits[] = {
    {0x01, "encendido"},
    {0x09, "encendido"},  // a dip below the brown-out level that reached power-on
    {0x03, "encendido"},  // the RESET pin still held after power-on
    {0x02, "botón de reset"},
    {0x04, "watchdog"},
    {0x06, "watchdog"},  // a pin reset not yet cleared when the watchdog struck
    {0x08, "caída de tensión"},
    {0x10, "petición del programa"},
    {0x20, "bloqueo del procesador"},
    {0x00, "desconocida"},
    {0xC0, "desconocida"},  // reserved bits name nothing
};

TEST(ResetCause, EachCombinationOfBitsNamesOneCause)
{
    for (const Bits& bits : kBits)
        EXPECT_EQ(std::string(resetCauseName(resetCauseOf(bits.rsid))), bits.name) << "RSID 0x" << std::hex << bits.rsid;
}

TEST(ResetCause, TakingItClearsWhatItRead)
{
    sim::power_up();
    EXPECT_EQ(resetCauseTake(), RESET_POWER_ON);
    EXPECT_EQ(static_cast<uint32_t>(LPC_SC->RSID), 0u) << "the next start finds its own cause alone";
    EXPECT_EQ(resetCauseTake(), RESET_UNKNOWN);
}

}  // namespace
