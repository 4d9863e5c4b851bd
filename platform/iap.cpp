// The board build's IAP call: a jump into the boot ROM's entry, r0 the command table and r1
// the result table.
#include "iap.h"

void IAP_Call(uint32_t command[5], uint32_t result[5])
{
    using RomEntry = void (*)(uint32_t*, uint32_t*);
    reinterpret_cast<RomEntry>(IAP_LOCATION)(command, result);
}
