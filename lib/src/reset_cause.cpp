/*
 * Turns the reset-source register into one cause and its Spanish name, with the enum's order
 * serving as index into both tables and as priority when several bits are set.
 */
#include "reset_cause.h"

#include <algorithm>
#include <iterator>

#include "LPC17xx.h"

namespace {

// Each cause's bit, in the order of the causes: the first bit set names the cause.
const uint32_t kBitOf[] = {SC_RSID_POR_Msk,      SC_RSID_WDTR_Msk, SC_RSID_LOCKUP_Msk,
                           SC_RSID_SYSRESET_Msk, SC_RSID_EXTR_Msk, SC_RSID_BODR_Msk};
static_assert(sizeof kBitOf / sizeof kBitOf[0] == RESET_UNKNOWN, "a bit for every cause but the unknown one");

const char* const kNames[] = {
    "encendido", "watchdog", "bloqueo del procesador", "petición del programa",
    "botón de reset", "caída de tensión", "desconocida",
};
static_assert(sizeof kNames / sizeof kNames[0] == RESET_UNKNOWN + 1u, "a name for every cause");

}  // namespace

ResetCause resetCauseOf(uint32_t rsid)
{
    // With the WDTR and EXTR bits both set, the search stops at index 1, RESET_WATCHDOG.
    const uint32_t* const bit =
        std::find_if(std::begin(kBitOf), std::end(kBitOf), [rsid](uint32_t each) { return (rsid & each) != 0u; });
    return static_cast<ResetCause>(bit - std::begin(kBitOf));  // RESET_UNKNOWN when none is set
}

ResetCause resetCauseTake(void)
{
    const uint32_t rsid = LPC_SC->RSID;
    // RSID bits clear when written as 1, so writing the value back clears just those read.
    LPC_SC->RSID = rsid;
    return resetCauseOf(rsid);
}

const char* resetCauseName(ResetCause cause)
{
    // The uint8_t behind the enum can hold values past RESET_UNKNOWN; the check keeps them from
    // indexing past the table.
    return cause <= RESET_UNKNOWN ? kNames[cause] : kNames[RESET_UNKNOWN];
}
