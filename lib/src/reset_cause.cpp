#include "reset_cause.h"

#include <algorithm>
#include <iterator>

#include "LPC17xx.h"

namespace {

constexpr uint32_t kPor = 1u << 0;
constexpr uint32_t kExtr = 1u << 1;
constexpr uint32_t kWdtr = 1u << 2;
constexpr uint32_t kBodr = 1u << 3;
constexpr uint32_t kSysreset = 1u << 4;
constexpr uint32_t kLockup = 1u << 5;

// Each cause's bit, in the order of the causes: the first bit set names the cause.
const uint32_t kBitOf[] = {kPor, kWdtr, kLockup, kSysreset, kExtr, kBodr};
static_assert(sizeof kBitOf / sizeof kBitOf[0] == RESET_UNKNOWN, "a bit for every cause but the unknown one");

const char* const kNames[] = {
    "encendido", "watchdog", "bloqueo del procesador", "petición del programa",
    "botón de reset", "caída de tensión", "desconocida",
};
static_assert(sizeof kNames / sizeof kNames[0] == RESET_UNKNOWN + 1u, "a name for every cause");

}  // namespace

ResetCause resetCauseOf(uint32_t rsid)
{
    const uint32_t* const bit =
        std::find_if(std::begin(kBitOf), std::end(kBitOf), [rsid](uint32_t each) { return (rsid & each) != 0u; });
    return static_cast<ResetCause>(bit - std::begin(kBitOf));  // RESET_UNKNOWN when none is set
}

ResetCause resetCauseTake(void)
{
    const uint32_t rsid = LPC_SC->RSID;
    LPC_SC->RSID = rsid;
    return resetCauseOf(rsid);
}

const char* resetCauseName(ResetCause cause)
{
    return cause <= RESET_UNKNOWN ? kNames[cause] : kNames[RESET_UNKNOWN];
}
